// The integer readers.
#include "base/number.h"

namespace orv {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits at the start of `text` (at least one) into a magnitude; false on
// overflow of uint64_t's range beyond what int64_t can hold.
bool readMagnitude(std::string_view text, size_t& i, uint64_t& value) {
  const size_t start = i;
  value = 0;
  constexpr uint64_t kLimit = static_cast<uint64_t>(INT64_MAX) + 1;  // |INT64_MIN|
  for (; i < text.size() && isDigit(text[i]); ++i) {
    uint64_t d = static_cast<uint64_t>(text[i] - '0');
    if (value > (kLimit - d) / 10) return false;
    value = value * 10 + d;
  }
  return i > start;
}

std::optional<int64_t> signedValue(bool negative, uint64_t magnitude) {
  if (negative) {
    if (magnitude == static_cast<uint64_t>(INT64_MAX) + 1) return INT64_MIN;
    return -static_cast<int64_t>(magnitude);
  }
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

}  // namespace

std::optional<int64_t> readInteger(std::string_view& text, int64_t min, int64_t max) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  uint64_t magnitude = 0;
  if (!readMagnitude(text, i, magnitude)) return std::nullopt;
  std::optional<int64_t> v = signedValue(negative, magnitude);
  if (!v || *v < min || *v > max) return std::nullopt;
  text.remove_prefix(i);
  return v;
}

std::optional<int64_t> integerOf(std::string_view text, int64_t min, int64_t max) {
  std::optional<int64_t> v = readInteger(text, min, max);
  if (!v || !text.empty()) return std::nullopt;
  return v;
}

std::optional<int64_t> parseDecimal(std::string_view text, bool allowSign) {
  bool negative = false;
  if (allowSign && !text.empty() && text[0] == '-') {
    negative = true;
    text.remove_prefix(1);
  }
  size_t i = 0;
  uint64_t magnitude = 0;
  if (!readMagnitude(text, i, magnitude) || i != text.size()) return std::nullopt;
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;  // -2^63 too
  return signedValue(negative, magnitude);
}

std::optional<unsigned> parseOctal(std::string_view text) {
  if (text.empty() || text.size() > 10) return std::nullopt;
  unsigned v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '7') return std::nullopt;
    v = v * 8 + static_cast<unsigned>(ch - '0');
  }
  return v;
}

void saturatingAdd(std::atomic<int64_t>& counter, int64_t n) {
  int64_t seen = counter.load(std::memory_order_relaxed);
  while (!counter.compare_exchange_weak(seen, saturatingAdd(seen, n), std::memory_order_relaxed)) {
  }
}

}  // namespace orv
