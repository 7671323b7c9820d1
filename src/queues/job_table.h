// The jobs on the drives (burnSession, burnCopy, blank) from the moment
// they have an ID until they end, for the listJobs command: who started
// them, and which drives they hold. The drive queues and status tables
// tell where each stands.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/thread_annotations.h"
#include "base/tool_group.h"

namespace orv {

struct JobEntry {
  int id = 0;
  int connection = -1;
  std::string user;  // the user ID ("unknown" when not logged in)
  std::string kind;  // the command word: "burnSession", "burnCopy", "blank"
  std::time_t since = 0;
  bool loggedIn = false;  // started after a checked login
  int writer = -1, reader = -1;  // the drives held, -1 none
  bool cancelled = false;        // cancelJob asked the job to end
  bool working = false;          // writing, copying or blanking a disc now
  // An anonymous job's cancel key (32 hex digits; empty for a logged-in
  // job): cancelJob ID KEY from any connection may cancel the job. A
  // secret: never logged, listed or shown on a page.
  std::string cancelKey;
  bool finished = false;         // its last disc is decided: too late to cancel
  // The tools of the disc at work join it; add() makes one when none is given.
  std::shared_ptr<ToolGroup> tools;
};

class JobTable {
 public:
  void add(const JobEntry& job);
  void remove(int id);
  // The job now holds writer or reader `index`.
  void setDrive(int id, bool writer, int index);
  // The job `id`; false when there is none (it has ended).
  bool find(int id, JobEntry* job) const;
  // Asks job `id` to end. A job at work on a disc has its tools stopped:
  // SIGTERM, and SIGKILL to those still running after `grace` (the call
  // waits that long at most, without the table's lock); it ends with "job
  // cancelled" and its disc counts as cancelled. A waiting job ends at its
  // next check. One call per job is answered kCancelled; later ones
  // kAlreadyCancelled while the job is still ending; kNoSuchJob for a job
  // that has ended or whose last disc was already decided (finished).
  enum class CancelResult { kNoSuchJob, kAlreadyCancelled, kNotYours, kCancelled };
  CancelResult cancel(int id, std::chrono::milliseconds grace = ToolGroup::kGrace);
  // The same for a caller that `mayCancel` (called under the table's lock)
  // admits or not: kNotYours only for a job that a cancel could still end,
  // so that a job that has ended or is ending is told as such to anyone,
  // its owner included when it cannot prove it any more.
  using MayCancel = std::function<bool(const JobEntry&)>;
  CancelResult cancel(int id, const MayCancel& mayCancel,
                      std::chrono::milliseconds grace = ToolGroup::kGrace);
  // Job `id` starts work on a disc: false when it was cancelled before (it
  // must end instead). Checked and set under one lock with cancel.
  bool beginWork(int id);
  // The work on the disc has ended: true when the job was cancelled
  // meanwhile, and the disc then counts as cancelled whatever its tools
  // said. With `final` (the job's last disc, or a failure that ends it) a
  // job not cancelled by now is finished: later cancels answer kNoSuchJob.
  // So a cancel answered kCancelled always ends the job as cancelled.
  bool endWork(int id, bool final);
  bool cancelled(int id) const;
  // All jobs, oldest ID first.
  std::vector<JobEntry> list() const;

 private:
  // Guards jobs_. Lock order: this mutex, then a job's ToolGroup mutex,
  // then the log's.
  mutable Mutex mutex_;
  std::vector<JobEntry> jobs_ GUARDED_BY(mutex_);
};

}  // namespace orv
