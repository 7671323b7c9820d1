// The discs of this daemon's life and before it: the totals of discs and
// megabytes written (now and, from the "sessions" history file, before
// this start) and the last ten discs, fed by the usage records. Shared by
// the connection threads that add discs and the pages that show them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.h"

namespace orv {

class DiscHistory {
 public:
  static constexpr int kKept = 10;

  // One disc as it was added (the user already replaced by "anonymous"
  // when users were not to be shown).
  struct Disc {
    int number = 0;
    std::string date, time, user;
    int64_t bytes = 0;
    std::string result;
  };
  // A disc of the last ten and whether its user is shown (false: `user` is
  // "anonymous" in place of the real one).
  struct Entry {
    Disc disc;
    bool userShown = false;
  };
  struct Totals {
    int discsNow = 0, discsBefore = 0;
    int64_t mbNow = 0, mbBefore = 0;
    int discNumber = 0;
  };

  DiscHistory() = default;
  DiscHistory(const DiscHistory&) = delete;
  DiscHistory& operator=(const DiscHistory&) = delete;

  // Counts one disc ("OK" in the result counts it as written) and keeps it
  // among the last ten. The sums stop at the largest value.
  void add(std::string_view date, std::string_view time, std::string_view user, int64_t bytes,
           std::string_view result, bool showUser) EXCLUDES(mutex_);
  // Reads the history file at `path` (nothing when it cannot be opened):
  // every line "date time user ... bytes ... result" becomes a disc, and the
  // totals so far become the "before" figures. A line whose sixth token is
  // not a decimal byte count that fits in 64 bits is skipped.
  void load(const std::string& path, bool showUsers) EXCLUDES(mutex_);

  Totals totals() const EXCLUDES(mutex_);
  // The last discs, newest first.
  std::vector<Entry> last() const EXCLUDES(mutex_);

 private:
  mutable Mutex mutex_;
  Totals totals_ GUARDED_BY(mutex_);
  // A ring; the newest at (discNumber - 1) % kKept.
  std::array<Entry, kKept> entries_ GUARDED_BY(mutex_);
};

}  // namespace orv
