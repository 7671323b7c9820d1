// The table of jobs.
#include "queues/job_table.h"

#include <algorithm>

namespace orv {

void JobTable::add(const JobEntry& job) {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.push_back(job);
}

void JobTable::remove(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.erase(std::remove_if(jobs_.begin(), jobs_.end(), [id](const JobEntry& j) { return j.id == id; }),
              jobs_.end());
}

void JobTable::setDrive(int id, bool writer, int index) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (JobEntry& j : jobs_)
    if (j.id == id) (writer ? j.writer : j.reader) = index;
}

bool JobTable::find(int id, JobEntry* job) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const JobEntry& j : jobs_)
    if (j.id == id) {
      *job = j;
      return true;
    }
  return false;
}

JobTable::CancelResult JobTable::cancel(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (JobEntry& j : jobs_)
    if (j.id == id) {
      if (j.working) return CancelResult::kWorking;
      j.cancelled = true;
      return CancelResult::kCancelled;
    }
  return CancelResult::kNoSuchJob;
}

bool JobTable::beginWork(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (JobEntry& j : jobs_)
    if (j.id == id) {
      if (j.cancelled) return false;
      j.working = true;
    }
  return true;
}

void JobTable::endWork(int id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (JobEntry& j : jobs_)
    if (j.id == id) j.working = false;
}

bool JobTable::cancelled(int id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const JobEntry& j : jobs_)
    if (j.id == id) return j.cancelled;
  return false;
}

std::vector<JobEntry> JobTable::list() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<JobEntry> out = jobs_;
  std::sort(out.begin(), out.end(), [](const JobEntry& a, const JobEntry& b) { return a.id < b.id; });
  return out;
}

}  // namespace orv
