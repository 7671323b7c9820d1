// Fuzzes the decoding of protocol arguments at both levels (backslash form
// for protocol levels 1-3, percent form from level 4) and the cleaning of
// decoded texts that reach files and directory names.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "server/decode.h"

namespace {

// A decoded and cleaned text must never be able to cut a name short
// (NUL), add a line or add a path component.
void checkClean(std::string_view text) {
  std::string clean = orv::cleanText(text, "/");
  for (char c : clean) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || c == '/') std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The command reader cuts a line at its first NUL, CR or LF, so the
  // decoder never sees one of them raw; a NUL can only come from an escape.
  std::string_view word = orv::fuzz::bytesOf(data, size);
  word = word.substr(0, word.find_first_of(std::string_view("\n\r\0", 3)));
  checkClean(orv::decodeArgument(word, 3, false));
  checkClean(orv::decodeArgument(word, 4, false));
  checkClean(orv::decodeArgument(word, 4, true));
  return 0;
}
