// Decoding of command arguments as the client escapes them (backslash form
// for protocol levels 1-3, percent form for level 4 and above), and the
// cleaning of client texts that end up in files and directory names.
#pragma once

#include <string>
#include <string_view>

namespace orv {

// Levels 1-3: a backslash takes the next character literally, "\_" is a
// blank, a backslash at the end is dropped.
std::string decodeBackslash(std::string_view word);

// Level 4+: "%XX" and "%uXXXX" (hex digits of either case) give the code c:
// 1..127 that byte; above 127 its UTF-8 form when `useUTF8`, else the byte
// c when c <= 255 and "_" otherwise; 0 gives "_". A malformed escape gives
// "_" for the marker and the one character after it; a marker at the end is
// dropped. Every other character is taken as it is.
std::string decodePercent(std::string_view word, bool useUTF8);

// Chooses the form by protocol level.
inline std::string decodeArgument(std::string_view word, int protocol, bool useUTF8) {
  return protocol >= 4 ? decodePercent(word, useUTF8) : decodeBackslash(word);
}

// Control characters (codes 1-31 and 127) become "_", and so does every
// character of `alsoReplace`. Used for texts that reach a line-oriented
// file or a directory name, so that a decoded "%0A" can never add a line.
std::string cleanText(std::string_view text, std::string_view alsoReplace = {});

}  // namespace orv
