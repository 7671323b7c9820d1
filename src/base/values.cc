// The Boolean and integer parsers of setting values.
#include "base/values.h"

#include <string>

#include "base/exception.h"
#include "base/string.h"

namespace orv {

bool parseBoolean(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
  while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
  std::string_view word = text.substr(b, e - b);
  for (std::string_view t : {"1", "on", "true"})
    if (equalsIgnoreCase(word, t)) return true;
  for (std::string_view f : {"0", "off", "false"})
    if (equalsIgnoreCase(word, f)) return false;
  throw Exception("invalid boolean");
}

int32_t parseInteger(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  // Wrapping arithmetic, as the value has no overflow check; unsigned keeps it defined.
  uint32_t value = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') throw Exception("invalid integer <" + std::string(text) + ">");
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

}  // namespace orv
