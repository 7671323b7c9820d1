// Reads cdrdao's table of contents lines and its "Wrote ... MB" progress.
#include "drive/cdrdao.h"

#include <algorithm>
#include <climits>
#include <cstdio>

namespace orv {

Cdrdao::Cdrdao(const Config& config, MediumInfo* medium)
    : Process(config, config.cdrdaoPath), medium_(medium) {}

LineRead Cdrdao::readLine(int timeoutSeconds) {
  LineRead line = Process::readLine(timeoutSeconds);
  if (line) interpretLine(*line);
  return line;
}

void Cdrdao::interpretLine(const std::string& line) {
  progress_ = Progress::None;
  long long track = 0, mode = 0;
  if (sscanf(line.c_str(), "%lld DATA %lld", &track, &mode) == 2) {
    if (track == 1 && medium_) medium_->dataFirstTrack = true;
    return;
  }
  // Read in 64 bits: a line with a figure beyond int, or a size below 0,
  // is no progress line.
  long long written = 0, total = 0, buffer = 0;
  int count = sscanf(line.c_str(), "Wrote %lld of %lld MB (Buffer %lld", &written, &total, &buffer);
  if (count < 2 || written < 0 || written > INT_MAX || total < 0 || total > INT_MAX) return;
  writtenMB_ = static_cast<int>(written);
  totalMB_ = static_cast<int>(total);
  buffer_ = count >= 3 ? static_cast<int>(std::clamp(buffer, 0LL, 100LL)) : 100;
  progress_ = Progress::Write;
}

}  // namespace orv
