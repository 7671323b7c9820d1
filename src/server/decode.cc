// Argument decoding of the client protocol and cleaning of client texts.
#include "server/decode.h"

#include "base/string.h"

namespace orv {

namespace {

void appendCode(std::string& out, unsigned code, bool useUTF8) {
  if (code == 0) {
    out += '_';
  } else if (code <= 127) {
    out += static_cast<char>(code);
  } else if (useUTF8) {
    if (code <= 0x7FF) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  } else if (code <= 255) {
    out += static_cast<char>(code);
  } else {
    out += '_';
  }
}

}  // namespace

std::string decodeBackslash(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i >= word.size()) break;  // a trailing backslash is dropped
    out += word[i] == '_' ? ' ' : word[i];
  }
  return out;
}

std::string decodePercent(std::string_view word, bool useUTF8) {
  std::string out;
  out.reserve(word.size());
  size_t i = 0;
  while (i < word.size()) {
    char c = word[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    // The marker is "%" or "%u" (also "%U"), followed by 2 or 4 hex digits.
    size_t digits = 2;
    size_t start = i + 1;
    if (start < word.size() && (word[start] == 'u' || word[start] == 'U')) {
      digits = 4;
      ++start;
    }
    if (start >= word.size()) break;  // a marker at the end is dropped
    unsigned code = 0;
    bool good = start + digits <= word.size();
    for (size_t k = 0; good && k < digits; ++k) {
      int v = hexDigitValue(word[start + k]);
      if (v < 0) good = false;
      code = code * 16 + static_cast<unsigned>(v);
    }
    if (!good) {
      out += '_';  // stands for the marker and the one character after it
      i = start + 1;
      continue;
    }
    appendCode(out, code, useUTF8);
    i = start + digits;
  }
  return out;
}

std::string cleanText(std::string_view text, std::string_view alsoReplace) {
  std::string out(text);
  for (char& c : out) {
    auto u = static_cast<unsigned char>(c);
    if ((u >= 1 && u <= 31) || u == 127 || alsoReplace.find(c) != std::string_view::npos) c = '_';
  }
  return out;
}

}  // namespace orv
