// The running tools of one job, so that another thread (a cancelJob of
// another connection) can stop them: SIGTERM, then SIGKILL after a grace.
// A job's thread installs its group with a ToolGroup::Scope around the work
// on a disc; every Process that thread starts meanwhile is a member of the
// group from its start until it is reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <vector>

#include "base/thread_annotations.h"

namespace orv {

class ToolGroup {
 public:
  // How long a stopped tool may take to end on SIGTERM before SIGKILL.
  static constexpr std::chrono::milliseconds kGrace{2000};

  // While a Scope lives, the Processes its thread starts join `group`
  // (none when null). Scopes nest; each restores the one before.
  class Scope {
   public:
    explicit Scope(std::shared_ptr<ToolGroup> group);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

   private:
    std::shared_ptr<ToolGroup> previous_;
  };
  // The group of the calling thread's current Scope, or null.
  static std::shared_ptr<ToolGroup> current();

  // Stops the group for good: SIGTERM to every member now; a tool that
  // joins later is refused or killed at once. Returns at once.
  void terminate();
  // After terminate: waits up to `grace` for the members to be reaped, then
  // sends SIGKILL to those still there. Returns when all are gone or killed.
  void killAfter(std::chrono::milliseconds grace = kGrace);
  bool stopped() const;
  // The members not yet reaped.
  size_t members() const;

  // --- for Process ---
  // Before a start: throws "job cancelled" once the group is stopped.
  void checkNotStopped() const;
  // The started child `pid` is a member; when the group was stopped in the
  // meantime it is killed (SIGKILL) at once.
  void join(pid_t pid);
  // The child `pid` has ended and is about to be reaped: from now on no
  // signal of the group reaches that pid (which the system may reuse).
  void leave(pid_t pid);

 private:
  // Guards members_ and stopped_; signals are sent only under it, and a
  // member leaves under it before it is reaped. Lock order: the JobTable's
  // mutex, then this one, then the log's.
  mutable Mutex mutex_;
  CondVar left_;  // a member left
  std::vector<pid_t> members_ GUARDED_BY(mutex_);
  bool stopped_ GUARDED_BY(mutex_) = false;
};

}  // namespace orv
