// The Boolean and integer parsers of setting values.
#include "base/values.h"

#include <algorithm>
#include <optional>
#include <string>

#include "base/exception.h"
#include "base/number.h"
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
  size_t start = text.find_first_not_of(' ');
  std::string_view digits = start == std::string_view::npos ? std::string_view() : text.substr(start);
  const bool negative = !digits.empty() && digits.front() == '-';
  if (negative) digits.remove_prefix(1);
  // The value is the digits modulo 2^32, as it always was: a value outside
  // int32_t wraps instead of being refused. parseDecimal reads the digits in
  // runs that fit int64_t, so that a run of any length wraps the same way.
  constexpr size_t kRun = 18;
  uint32_t value = 0;
  while (!digits.empty()) {
    const size_t n = std::min(digits.size(), kRun);
    std::optional<int64_t> run = parseDecimal(digits.substr(0, n), false);
    if (!run) throw Exception("invalid integer <" + std::string(text) + ">");
    uint64_t scale = 1;
    for (size_t k = 0; k < n; ++k) scale *= 10;
    value = static_cast<uint32_t>(value * scale + static_cast<uint64_t>(*run));
    digits.remove_prefix(n);
  }
  if (negative) value = 0u - value;
  return static_cast<int32_t>(value);
}

}  // namespace orv
