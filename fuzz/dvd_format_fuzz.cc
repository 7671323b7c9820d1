// Fuzzes the reading of dvd+rw-format's progress lines (and LineReader's
// splitting of its redrawn "* formatting" line).
#include "burn/dvd_writer.h"
#include "fuzz/tool_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::fuzz::forEachLine(orv::fuzz::bytesOf(data, size),
                         [](const std::string& line) { (void)orv::formattingPercent(line); });
  return 0;
}
