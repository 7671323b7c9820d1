// The wait over several running tools at once: which of them has a line to
// read. The on-the-fly burn follows cdrecord and the mkisofs that feeds it.
#pragma once

#include <vector>

#include "drive/process.h"

namespace orv {

// Processes whose line readers are watched together. The set refers to
// processes it does not own; each must outlive its membership.
class ProcessSet {
 public:
  void add(Process& p) { members_.push_back(&p); }
  // `p` is no longer watched (its output ended).
  void remove(Process& p);
  bool contains(const Process& p) const;
  bool empty() const { return members_.empty(); }

  // The members that have a line to read (buffered, or their descriptor is
  // readable or at its end, or they have no descriptor left), in the order
  // they were added. When none has one already, waits for one, without
  // limit or for at most `timeoutMs` milliseconds (then none is returned).
  // Throws "poll failed: <why>".
  std::vector<Process*> waitReady(int timeoutMs = -1);

 private:
  std::vector<Process*> members_;
};

}  // namespace orv
