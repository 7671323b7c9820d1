// The cdrdao output interpreter used for disc-at-once copies: the kind of the
// first track and the copy's progress, while every line is passed on.
#pragma once

#include <optional>
#include <string>

#include "config/config.h"
#include "drive/cdrecord.h"
#include "drive/process.h"

namespace orv {

// A cdrdao run: program `cdrdaoPath`; callers add every argument.
class Cdrdao : public Process {
 public:
  enum class Progress { None = 0, Write = 1 };

  // `medium` (may be null) learns whether track 1 is a data track; it must
  // outlive the run.
  Cdrdao(const Config& config, MediumInfo* medium);

  LineRead readLine(int timeoutSeconds) override;
  // The rules of readLine for one line, for lines read elsewhere.
  void interpretLine(const std::string& line);

  // Kind of the last line read: a "Wrote ... MB" progress line or other.
  Progress progressKind() const { return progress_; }
  int writtenMB() const { return writtenMB_; }
  int totalMB() const { return totalMB_; }
  int buffer() const { return buffer_; }  // tool buffer fill in percent, 0..100 (100 when not reported)

 private:
  MediumInfo* medium_;
  Progress progress_ = Progress::None;
  int writtenMB_ = 0;
  int totalMB_ = 0;
  int buffer_ = 100;
};

}  // namespace orv
