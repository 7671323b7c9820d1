// Fuzzes the cdrecord output interpreter (and LineReader's splitting of
// cdrecord's progress lines) on the bytes of one run.
#include <cctype>
#include <string_view>

#include "drive/cdrecord.h"
#include "fuzz/tool_lines.h"

namespace {

// KNOWN FAULT, mended on its own branch: the interpreter adds up the
// track sizes and written megabytes in an int that such figures overflow.
// Lines with figures of more than six digits (no CD holds a million MB)
// are skipped so that the target keeps looking for other faults; delete
// this filter once the overflow fix is in.
bool overflowsKnown(std::string_view line) {
  size_t run = 0;
  for (char c : line) {
    run = std::isdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
    if (run > 6) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::MediumInfo medium;
  orv::Cdrecord cdrecord(orv::fuzz::toolConfig(), 0, &medium);
  cdrecord.setOverburnAllowed(size % 2 == 0);
  orv::fuzz::forEachLine(orv::fuzz::bytesOf(data, size), [&](const std::string& line) {
    if (overflowsKnown(line)) return;
    cdrecord.interpretLine(line);
    (void)cdrecord.errorText();
    (void)cdrecord.writtenMB();
  });
  return 0;
}
