// Marker replacement and HTML escaping.
#include "web/page_text.h"

#include "base/log.h"

namespace orv {

void replaceAll(std::string& text, std::string_view marker, std::string_view replacement) {
  if (marker.empty()) return;
  bool tracing = log().traceEnabled("HTTPServer");  // asked once, not per marker
  if (tracing) log().trace("HTTPServer", "replace %d", static_cast<int>(text.size()));
  size_t pos = 0;
  while ((pos = text.find(marker, pos)) != std::string::npos) {
    text.replace(pos, marker.size(), replacement);
    pos += replacement.size();
    if (tracing) log().trace("HTTPServer", "replace2 %d", static_cast<int>(text.size()));
  }
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace orv
