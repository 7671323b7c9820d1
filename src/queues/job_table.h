// The jobs on the drives (burnSession, burnCopy, blank) from the moment
// they have an ID until they end, for the listJobs command: who started
// them, and which drives they hold. The drive queues and status tables
// tell where each stands.
#pragma once

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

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
};

class JobTable {
 public:
  void add(const JobEntry& job);
  void remove(int id);
  // The job now holds writer or reader `index`.
  void setDrive(int id, bool writer, int index);
  // The job `id`; false when there is none (it has ended).
  bool find(int id, JobEntry* job) const;
  // Asks job `id` to end. A job at work on a disc is not stopped: the
  // answer is kWorking and nothing changes.
  enum class CancelResult { kNoSuchJob, kWorking, kCancelled };
  CancelResult cancel(int id);
  // Job `id` starts work on a disc: false when it was cancelled before (it
  // must end instead); until endWork, cancel answers kWorking. Checked and
  // set under one lock, so that no cancel is accepted for a disc that is
  // then written all the same.
  bool beginWork(int id);
  void endWork(int id);
  bool cancelled(int id) const;
  // All jobs, oldest ID first.
  std::vector<JobEntry> list() const;

 private:
  mutable std::mutex mutex_;  // guards jobs_
  std::vector<JobEntry> jobs_;
};

}  // namespace orv
