// Drive status tables.
#include "queues/drive_status.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace orv {

std::optional<int64_t> secondsLeft(ProgressPoint first, ProgressPoint latest) {
  // The negated comparisons also turn away NaN. What passes has progressed over at least one
  // second, so the rate below is positive.
  if (!(latest.done < 1) || !(latest.done > first.done) || latest.ms - first.ms < 1000) return std::nullopt;
  // The mean rate per millisecond since the first point. From 0.2 at 0 ms to 0.6 at 4000 ms it is
  // 0.0001, so the remaining 0.4 takes 4000 ms, returned as 4.
  const double rate = (latest.done - first.done) / static_cast<double>(latest.ms - first.ms);
  return static_cast<int64_t>(std::llround((1 - latest.done) / rate / 1000));
}

int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::optional<int64_t> DriveStatus::report(double done, int64_t nowMs) {
  // Must come before the clamp, which would let NaN through because its comparisons are all false.
  if (std::isnan(done)) done = 0;
  done = std::clamp(done, 0.0, 1.0);
  const int64_t step = state.step();
  std::optional<int64_t> left;
  // The first report of a step becomes the starting point for its pace and gives no estimate, so
  // time spent in an earlier step does not count.
  if (paceStep_.load() != step) {
    paceStep_ = step;
    paceDone_ = done;
    paceMs_ = nowMs;
  } else {
    left = secondsLeft({paceDone_.load(), paceMs_.load()}, {done, nowMs});
  }
  // The estimate before the percent: a reader that sees this percent sees
  // the estimate made with it.
  left_ = left.value_or(-1);
  leftStep_ = step;
  // The small addend makes up for binary rounding: 0.29 * 100 comes out just below 29 and would be
  // floored to 28.
  percent = static_cast<int>(std::floor(done * 100 + 1e-9));
  return left;
}

std::optional<int64_t> DriveStatus::secondsLeftNow() const {
  const int64_t left = left_.load();
  if (left < 0 || leftStep_.load() != state.step()) return std::nullopt;
  return left;
}

DriveStatusTable::DriveStatusTable(int drives) : drives_(std::clamp(drives, 0, kMaxDrives)) {}

int DriveStatusTable::takeFree() {
  // Finding and reserving happen under one lock, so two callers cannot take the same drive.
  MutexLock lock(mutex_);
  for (int i = 0; i < drives_; ++i) {
    DriveStatus& d = entries_[static_cast<size_t>(i)];
    if (d.state.load() == DriveState::Free) {
      d.state = DriveState::Reserved;
      return i;
    }
  }
  return -1;
}

void DriveStatusTable::setFree(int i) {
  if (i < 0 || i >= drives_) return;
  MutexLock lock(mutex_);
  DriveStatus& d = entries_[static_cast<size_t>(i)];
  d.ownerConnection = -1;
  d.percent = 0;
  d.deadline = 0;
  d.buffer = 100;
  d.discBytes = 0;
  ownerTexts_[static_cast<size_t>(i)].clear();
  // Set last, so that a reader who sees Free without the lock finds the other fields already
  // reset.
  d.state = DriveState::Free;
}

void DriveStatusTable::setOwner(int i, int connection, std::string text) {
  if (i < 0 || i >= drives_) return;
  MutexLock lock(mutex_);
  entries_[static_cast<size_t>(i)].ownerConnection = connection;
  ownerTexts_[static_cast<size_t>(i)] = std::move(text);
}

std::string DriveStatusTable::ownerText(int i) const {
  if (i < 0 || i >= drives_) return {};
  MutexLock lock(mutex_);
  return ownerTexts_[static_cast<size_t>(i)];
}

bool DriveStatusTable::creatingImage() const {
  for (int i = 0; i < drives_; ++i) {
    const DriveStatus& d = entries_[static_cast<size_t>(i)];
    if (d.state.load() == DriveState::CreatingImage && d.percent.load() <= 99) return true;
  }
  return false;
}

}  // namespace orv
