// Number words: the one home of the integer readers that commands, files and
// tool output use. Each says exactly which texts it takes, since a peer's
// or a tool's text reaches them.
#pragma once

#include <cstdint>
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

}  // namespace orv
