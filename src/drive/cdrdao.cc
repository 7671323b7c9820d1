// Reads cdrdao's table of contents lines and its "Wrote ... MB" progress.
#include "drive/cdrdao.h"

#include <cstdio>

namespace orv {

Cdrdao::Cdrdao(const Config& config, MediumInfo* medium)
    : Process(config, config.cdrdaoPath), medium_(medium) {}

std::optional<std::string> Cdrdao::readLine(int timeoutSeconds) {
  std::optional<std::string> line = Process::readLine(timeoutSeconds);
  if (line) interpretLine(*line);
  return line;
}

void Cdrdao::interpretLine(const std::string& line) {
  progress_ = Progress::None;
  int track = 0, mode = 0;
  if (sscanf(line.c_str(), "%d DATA %d", &track, &mode) == 2) {
    if (track == 1 && medium_) medium_->dataFirstTrack = true;
    return;
  }
  int written = 0, total = 0, buffer = 0;
  int count = sscanf(line.c_str(), "Wrote %d of %d MB (Buffer %d", &written, &total, &buffer);
  if (count >= 2) {
    writtenMB_ = written;
    totalMB_ = total;
    buffer_ = count >= 3 ? buffer : 100;
    progress_ = Progress::Write;
  }
}

}  // namespace orv
