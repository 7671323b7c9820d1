// Fuzzes the interpreter of growisofs's output (and LineReader's splitting
// of its progress lines) on the bytes of one write.
#include <string_view>

#include "burn/dvd_writer.h"
#include "drive/cdrecord.h"
#include "fuzz/tool_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::MediumInfo medium;
  medium.totalBlocks = orv::kDVDplusRWBlocks;
  orv::GrowisofsProgress progress(medium, "/dev/scd0");
  orv::fuzz::forEachLine(orv::fuzz::bytesOf(data, size),
                         [&](const std::string& line) { (void)progress.interpret(line); });
  return 0;
}
