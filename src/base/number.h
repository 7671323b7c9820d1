// Number words: the one home of the integer readers that commands, files and
// tool output use, and of the saturating sum of the counts they yield. Each
// says exactly which texts it takes, since a peer's or a tool's text
// reaches them.
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace orv {

// Reads an integer at the start of `text` as strtol (and "%d") read one:
// white space, an optional "+" or "-", decimal digits. On success `text` is
// advanced past the digits; nullopt, with `text` unchanged, when no digit
// follows or the value is outside [min, max].
std::optional<int64_t> readInteger(std::string_view& text, int64_t min = INT64_MIN, int64_t max = INT64_MAX);
// The whole of `text` as readInteger reads it; nullopt when anything follows.
std::optional<int64_t> integerOf(std::string_view text, int64_t min = INT64_MIN, int64_t max = INT64_MAX);

// The whole of `text` as a strict decimal word: digits only, after one "-"
// when `allowSign`; no blanks, no "+". Nullopt for anything else or a value
// outside int64_t.
std::optional<int64_t> parseDecimal(std::string_view text, bool allowSign);
// The whole of `text` as an octal word of 1 to 10 digits "0".."7".
std::optional<unsigned> parseOctal(std::string_view text);

// a + b for the sums of counts that peers send (bytes, sizes, file
// counts): at the bounds of T the sum stays there instead of overflowing,
// so that no count a peer names can wrap a total.
template <std::integral T>
constexpr T saturatingAdd(T a, T b) {
  T sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b < 0 ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
}
// The same on a counter that several threads add to.
void saturatingAdd(std::atomic<int64_t>& counter, int64_t n);

}  // namespace orv
