// The drive status tables: one entry per writer or reader, in which a
// connection takes a free drive and publishes what it does with it for the
// status page.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>

#include "base/thread_annotations.h"

namespace orv {

// The numbers are fixed: the status page maps them to its texts.
enum class DriveState : int {
  Free = 0,
  Reserved = 1,
  Blanking = 2,
  CreatingImage = 3,
  Writing = 4,
  Fixating = 5,
  Verifying = 6,
  Reading = 7,
};

// A drive's state with the time its current step began: every assignment
// starts a step (the burn steps set the percent to 0 with it), so that the
// status page can tell how long the step has run and estimate the rest.
// Reads and writes like the atomic it replaces.
class DriveStateField {
 public:
  DriveStateField& operator=(DriveState state) {
    since_.store(static_cast<int64_t>(std::time(nullptr)));
    step_.fetch_add(1);
    state_.store(state);
    return *this;
  }
  DriveState load() const { return state_.load(); }
  operator DriveState() const { return state_.load(); }
  // When the current state was set, seconds since the epoch; 0 never set.
  int64_t since() const { return since_.load(); }
  // Counts the assignments: a new number is a new step.
  int64_t step() const { return step_.load(); }

 private:
  std::atomic<DriveState> state_{DriveState::Free};
  std::atomic<int64_t> since_{0};
  std::atomic<int64_t> step_{0};
};

// A step's progress at one moment: the part done (0 to 1) and when, in
// milliseconds of a steady clock.
struct ProgressPoint {
  double done = 0;
  int64_t ms = 0;
};

// The one estimate of a step's time left, which pelorin, the status page
// and /status.json all show: the seconds the rest takes at the pace from
// the step's first progress report (`first`) to its latest (`latest`).
// None while that tells nothing: no progress since the first report, less
// than a second between them, or the step done. The pace starts at the
// first report, so that what comes before the tool reports (lead-in, the
// grace time, a wait for the image) does not count as slow progress.
std::optional<int64_t> secondsLeft(ProgressPoint first, ProgressPoint latest);

// Milliseconds of the steady clock that the progress reports use.
int64_t steadyMs();

// One drive. The connection that owns the drive writes the fields without
// the table's mutex; the status page reads them at any time, so each field
// is atomic and a reader may see an entry in the middle of a change.
struct DriveStatus {
  std::atomic<int> buffer{100};  // writing tool's buffer fill, percent
  DriveStateField state;
  std::atomic<int> percent{0};   // progress of the current step
  std::atomic<int64_t> deadline{0};  // end of a writer reservation, seconds
  std::atomic<int> ownerConnection{-1};  // connection number, -1 none
  // The bytes the disc at work gets, as the writing tool's capacity report
  // (its fit check) gives them; 0 while not known. Set by the writing steps,
  // cleared when the drive is freed.
  std::atomic<int64_t> discBytes{0};

  // A progress report of the current step, `done` of it (0 to 1) at `nowMs`
  // (steadyMs): sets the percent and the time left, which it returns. The
  // first report of a step starts its pace.
  std::optional<int64_t> report(double done, int64_t nowMs = steadyMs());
  // The time left as the step's latest report estimated it; none when it
  // gave none, or when a new step began since.
  std::optional<int64_t> secondsLeftNow() const;

 private:
  // Written by the drive's owner only (one thread at a time, handed on
  // through the table's mutex); atomic for the readers of secondsLeftNow.
  std::atomic<int64_t> paceStep_{-1};  // the step the pace belongs to
  std::atomic<double> paceDone_{0};    // its first report
  std::atomic<int64_t> paceMs_{0};
  std::atomic<int64_t> left_{-1};      // the latest estimate, -1 none
  std::atomic<int64_t> leftStep_{-1};  // the step it belongs to
};

class DriveStatusTable {
 public:
  static constexpr int kMaxDrives = 10;

  // A table of `drives` entries (cut to kMaxDrives), all free.
  explicit DriveStatusTable(int drives);
  DriveStatusTable(const DriveStatusTable&) = delete;
  DriveStatusTable& operator=(const DriveStatusTable&) = delete;

  int drives() const { return drives_; }
  DriveStatus& operator[](int i) { return entries_.at(static_cast<size_t>(i)); }
  const DriveStatus& operator[](int i) const { return entries_.at(static_cast<size_t>(i)); }

  // Under the mutex: the first Free entry becomes Reserved; its index, or -1
  // when every drive is taken.
  int takeFree();
  // The drive is no longer used: Free, no owner, percent 0, deadline 0.
  void setFree(int i);
  // Records the owner of a reserved writer (connection number and its
  // "user@host" text for the status page).
  void setOwner(int i, int connection, std::string text);
  // The owner's text, empty when the drive has no owner.
  std::string ownerText(int i) const;
  // True while some drive is creating an image that is not complete yet.
  bool creatingImage() const;

 private:
  const int drives_;
  std::array<DriveStatus, kMaxDrives> entries_;
  mutable Mutex mutex_;  // taking a free entry; the owner texts
  std::array<std::string, kMaxDrives> ownerTexts_ GUARDED_BY(mutex_);
};

}  // namespace orv
