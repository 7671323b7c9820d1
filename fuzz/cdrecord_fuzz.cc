// Fuzzes the cdrecord output interpreter (and LineReader's splitting of
// cdrecord's progress lines) on the bytes of one run.
#include <string_view>

#include "drive/cdrecord.h"
#include "fuzz/tool_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::MediumInfo medium;
  orv::Cdrecord cdrecord(orv::fuzz::toolConfig(), 0, &medium);
  cdrecord.setOverburnAllowed(size % 2 == 0);
  orv::fuzz::forEachLine(orv::fuzz::bytesOf(data, size), [&](const std::string& line) {
    cdrecord.interpretLine(line);
    (void)cdrecord.errorText();
    (void)cdrecord.writtenMB();
  });
  return 0;
}
