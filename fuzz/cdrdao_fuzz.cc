// Fuzzes the cdrdao output interpreter (and LineReader's splitting of
// cdrdao's progress lines) on the bytes of one copy.
#include "drive/cdrdao.h"
#include "fuzz/tool_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::MediumInfo medium;
  orv::Cdrdao cdrdao(orv::fuzz::toolConfig(), &medium);
  orv::fuzz::forEachLine(orv::fuzz::bytesOf(data, size),
                         [&](const std::string& line) { cdrdao.interpretLine(line); });
  return 0;
}
