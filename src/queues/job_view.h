// Where each job stands, computed in one place for every view of the jobs
// (the listJobs command, the status page and /status.json), so that they
// never disagree: its state, the drive it holds, its rank in the queue it
// waits in and its progress.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "queues/drive_queues.h"
#include "queues/drive_status.h"
#include "queues/job_table.h"

namespace orv {

struct JobView {
  JobEntry job;
  // "waiting" while the job holds no writer; otherwise the word of its
  // writer's state ("reserved", "writing", ...; driveStateWord).
  std::string state = "waiting";
  // The drive shown for it: "writer1", "reader2", or "-" for none. A copy
  // that holds its reader and waits for a writer shows the reader.
  std::string drive = "-";
  // What it waits for: "writer", "reader", or empty when it holds a writer.
  std::string waitingFor;
  int rank = 0;     // positions to go (1 = next) in the queue it waits in; 0 none
  int percent = 0;  // progress of the writer's current step
  int64_t phaseSince = 0;  // when the writer's current step began; 0 waiting
  // The writer's estimate of its step's time left (DriveStatus::secondsLeftNow).
  std::optional<int64_t> secondsLeft;
  int64_t discBytes = 0;  // the writer's DriveStatus::discBytes

  bool waiting() const { return waitingFor.size() > 0; }
};

// The word for a drive's state: "free", "reserved", "blanking", "imaging",
// "writing", "fixating", "verifying", "reading".
const char* driveStateWord(DriveState state);

// Positions to go in `queue` before one of its `drives` drives is free
// (1 = next), as the "rank N" hints count them; 0 when not in the queue.
int rankIn(const ServiceQueue& queue, int connection, int drives);

// Every job of `queues`, oldest ID first. Reads the tables without waiting
// for a job: a view may show a job in the middle of a change.
std::vector<JobView> viewJobs(DriveQueues& queues);

// The IDs of the jobs waiting for a writer (`forWriter`) or a reader, in
// queue order (the next first), out of `jobs` as viewJobs gives them.
std::vector<int> waitingJobIds(DriveQueues& queues, const std::vector<JobView>& jobs, bool forWriter);

}  // namespace orv
