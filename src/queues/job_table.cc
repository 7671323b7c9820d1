// The table of jobs.
#include "queues/job_table.h"

#include <algorithm>

namespace orv {

void JobTable::add(const JobEntry& job) {
  MutexLock lock(mutex_);
  jobs_.push_back(job);
  if (!jobs_.back().tools) jobs_.back().tools = std::make_shared<ToolGroup>();
}

void JobTable::remove(int id) {
  MutexLock lock(mutex_);
  jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(), [id](const JobEntry& j) { return j.id == id; }),
              jobs_.end());
}

void JobTable::setDrive(int id, bool writer, int index) {
  MutexLock lock(mutex_);
  for (JobEntry& j : jobs_)
    if (j.id == id) (writer ? j.writer : j.reader) = index;
}

bool JobTable::find(int id, JobEntry* job) const {
  MutexLock lock(mutex_);
  for (const JobEntry& j : jobs_)
    if (j.id == id) {
      *job = j;
      return true;
    }
  return false;
}

JobTable::CancelResult JobTable::cancel(int id, std::chrono::milliseconds grace) {
  return cancel(
      id, [](const JobEntry&) { return true; }, grace);
}

JobTable::CancelResult JobTable::cancel(int id, const MayCancel& mayCancel, std::chrono::milliseconds grace) {
  std::shared_ptr<ToolGroup> stopping;
  {
    MutexLock lock(mutex_);
    auto j = std::find_if(jobs_.begin(), jobs_.end(), [id](const JobEntry& e) { return e.id == id; });
    if (j == jobs_.end() || j->finished) return CancelResult::kNoSuchJob;
    if (j->cancelled) return CancelResult::kAlreadyCancelled;
    if (!mayCancel(*j)) return CancelResult::kNotYours;
    j->cancelled = true;
    // Under the table's lock, so that the disc's work cannot end unseen in
    // between: endWork then reports the cancel.
    if (j->working && j->tools) {
      j->tools->terminate();
      stopping = j->tools;
    }
  }
  // The grace is waited for without the table's lock: other jobs go on.
  if (stopping) stopping->killAfter(grace);
  return CancelResult::kCancelled;
}

bool JobTable::beginWork(int id) {
  MutexLock lock(mutex_);
  for (JobEntry& j : jobs_)
    if (j.id == id) {
      if (j.cancelled) return false;
      j.working = true;
    }
  return true;
}

bool JobTable::endWork(int id, bool final) {
  MutexLock lock(mutex_);
  for (JobEntry& j : jobs_)
    if (j.id == id) {
      j.working = false;
      if (j.cancelled) return true;
      if (final) j.finished = true;
    }
  return false;
}

bool JobTable::cancelled(int id) const {
  MutexLock lock(mutex_);
  for (const JobEntry& j : jobs_)
    if (j.id == id) return j.cancelled;
  return false;
}

std::vector<JobEntry> JobTable::list() const {
  MutexLock lock(mutex_);
  std::vector<JobEntry> out = jobs_;
  std::sort(out.begin(), out.end(), [](const JobEntry& a, const JobEntry& b) { return a.id < b.id; });
  return out;
}

}  // namespace orv
