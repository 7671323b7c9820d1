// The drive status tables: one entry per writer or reader, in which a
// connection takes a free drive and publishes what it does with it for the
// status page.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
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
    state_.store(state);
    return *this;
  }
  DriveState load() const { return state_.load(); }
  operator DriveState() const { return state_.load(); }
  // When the current state was set, seconds since the epoch; 0 never set.
  int64_t since() const { return since_.load(); }

 private:
  std::atomic<DriveState> state_{DriveState::Free};
  std::atomic<int64_t> since_{0};
};

// One drive. The connection that owns the drive writes the fields without
// the table's mutex; the status page reads them at any time, so each field
// is atomic and a reader may see an entry in the middle of a change.
struct DriveStatus {
  std::atomic<int> buffer{100};  // writing tool's buffer fill, percent
  DriveStateField state;
  std::atomic<int> percent{0};   // progress of the current step
  std::atomic<int64_t> deadline{0};  // end of a writer reservation, seconds
  std::atomic<int> ownerConnection{-1};  // connection number, -1 none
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
