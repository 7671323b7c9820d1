// Canonical request paths and the document-root check.
#include "web/request_path.h"

#include "base/string.h"
#include "base/sys.h"

namespace orv {

std::optional<std::string> normalizeRequestPath(std::string_view uri) {
  if (uri.empty() || uri.front() != '/') return std::nullopt;
  std::string decoded;
  decoded.reserve(uri.size());
  for (size_t i = 0; i < uri.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(uri[i]);
    if (c == '%') {
      int high = i + 1 < uri.size() ? hexDigitValue(uri[i + 1]) : -1;
      int low = i + 2 < uri.size() ? hexDigitValue(uri[i + 2]) : -1;
      if (high < 0 || low < 0) return std::nullopt;
      c = static_cast<unsigned char>(high * 16 + low);
      i += 2;
    }
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    decoded.push_back(static_cast<char>(c));
  }
  if (decoded.find("..") != std::string::npos) return std::nullopt;

  std::string path;
  for (size_t at = 0; at < decoded.size();) {
    size_t end = decoded.find('/', at);
    if (end == std::string::npos) end = decoded.size();
    std::string_view segment(decoded.data() + at, end - at);
    if (!segment.empty() && segment != ".") {
      path += '/';
      path += segment;
    }
    at = end + 1;
  }
  if (path.empty()) path = "/";
  return path;
}

bool isRefusedPath(std::string_view path) {
  if (path.find("..") != std::string_view::npos || !startsWith(path, "/")) return true;
  for (std::string_view name : {"/accounts", "/export", "/messages"}) {
    if (startsWithIgnoreCase(path, name)) return true;
  }
  return startsWithIgnoreCase(path, "/config") && path != "/config.html";
}

std::optional<std::string> resolveBelowRoot(const std::string& root, const std::string& path) {
  std::optional<std::string> realRoot = realPath(root);
  std::optional<std::string> real = realPath(path);
  if (!realRoot || !real) return std::nullopt;
  if (!isWithin(*real, *realRoot)) return std::nullopt;
  // The real path as seen from the root.
  std::string below = *realRoot == "/" ? *real : real->substr(realRoot->size());
  if (below.empty()) below = "/";
  if (isRefusedPath(below)) return std::nullopt;
  return real;
}

}  // namespace orv
