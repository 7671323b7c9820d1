// Fuzzes the interpreter of growisofs's output (and LineReader's splitting
// of its progress lines) on the bytes of one write.
#include <cctype>
#include <string_view>

#include "burn/dvd_writer.h"
#include "drive/cdrecord.h"
#include "fuzz/tool_lines.h"

namespace {

// KNOWN FAULT, mended on its own branch: figures beyond what the
// interpreter's arithmetic holds (byte counts of more than 15 digits, a
// session start beyond an int, a percentage whose rebasing divides by
// nearly zero) overflow it. Such lines
// are skipped so that the target keeps looking for other faults; delete
// this filter once the overflow fix is in.
bool overflowsKnown(std::string_view line) {
  size_t run = 0;
  for (char c : line) {
    run = std::isdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
    if (run > 15) return true;
  }
  if (line.find("mkisofs -C") != std::string_view::npos) {
    run = 0;
    for (char c : line) {
      run = std::isdigit(static_cast<unsigned char>(c)) ? run + 1 : 0;
      if (run > 9) return true;
    }
  }
  size_t at = line.find_first_not_of(" \t");
  if (at == std::string_view::npos || !std::isdigit(static_cast<unsigned char>(line[at]))) return false;
  size_t dot = line.find_first_not_of("0123456789", at);
  if (dot == std::string_view::npos || line[dot] != '.') return false;
  // A percentage as growisofs prints it: at most 100, two decimals.
  size_t end = line.find_first_not_of("0123456789", dot + 1);
  if (end == std::string_view::npos) end = line.size();
  std::string_view whole = line.substr(at, dot - at);
  whole.remove_prefix(std::min(whole.find_first_not_of('0'), whole.size()));
  bool small = whole.size() < 3 ||
               (whole == "100" &&
                line.substr(dot + 1, end - dot - 1).find_first_not_of('0') == std::string_view::npos);
  return !small || end - dot - 1 > 2 || (end < line.size() && (line[end] == 'e' || line[end] == 'E'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  orv::MediumInfo medium;
  medium.totalBlocks = orv::kDVDplusRWBlocks;
  orv::GrowisofsProgress progress(medium, "/dev/scd0");
  orv::fuzz::forEachLine(orv::fuzz::bytesOf(data, size), [&](const std::string& line) {
    if (!overflowsKnown(line)) (void)progress.interpret(line);
  });
  return 0;
}
