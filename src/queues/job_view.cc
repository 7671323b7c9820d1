// The job views shared by listJobs and the status documents.
#include "queues/job_view.h"

#include <algorithm>
#include <cstdio>

namespace orv {

const char* driveStateWord(DriveState state) {
  switch (state) {
    case DriveState::Free:
      return "free";
    case DriveState::Reserved:
      return "reserved";
    case DriveState::Blanking:
      return "blanking";
    case DriveState::CreatingImage:
      return "imaging";
    case DriveState::Writing:
      return "writing";
    case DriveState::Fixating:
      return "fixating";
    case DriveState::Verifying:
      return "verifying";
    case DriveState::Reading:
      return "reading";
  }
  return "reserved";
}

int rankIn(const ServiceQueue& queue, int connection, int drives) {
  const int position = queue.position(connection);
  if (position >= queue.size()) return 0;
  return std::max(position - drives + 1, 0);
}

namespace {

std::string driveName(const char* kind, int index) {
  char name[32];
  std::snprintf(name, sizeof name, "%s%d", kind, index + 1);
  return name;
}

}  // namespace

std::vector<JobView> viewJobs(DriveQueues& queues) {
  std::vector<JobView> out;
  for (const JobEntry& job : queues.jobs().list()) {
    JobView v;
    v.job = job;
    if (job.writer >= 0 && job.writer < queues.writerStatus().drives()) {
      const DriveStatus& d = queues.writerStatus()[job.writer];
      const DriveState state = d.state.load();
      // A job holds its writer from the moment it takes it: a writer it
      // holds that reads Free is between two steps, reserved for it.
      v.state = state == DriveState::Free ? "reserved" : driveStateWord(state);
      v.percent = d.percent.load();
      v.phaseSince = d.state.since();
      v.secondsLeft = d.secondsLeftNow();
      v.discBytes = d.discBytes.load();
      v.drive = driveName("writer", job.writer);
    } else {
      // A copy waits for a reader first, then holding it for a writer.
      const bool forReader = job.kind == "burnCopy" && job.reader < 0;
      v.waitingFor = forReader ? "reader" : "writer";
      if (job.reader >= 0) v.drive = driveName("reader", job.reader);
      v.rank = forReader ? rankIn(queues.readerQueue(), job.connection, queues.readerStatus().drives())
                         : rankIn(queues.writerQueue(), job.connection, queues.writerStatus().drives());
    }
    out.push_back(std::move(v));
  }
  return out;
}

std::vector<int> waitingJobIds(DriveQueues& queues, const std::vector<JobView>& jobs, bool forWriter) {
  const char* what = forWriter ? "writer" : "reader";
  std::vector<int> ids;
  for (int connection : (forWriter ? queues.writerQueue() : queues.readerQueue()).entries()) {
    for (const JobView& v : jobs)
      if (v.job.connection == connection && v.waitingFor == what) {
        ids.push_back(v.job.id);
        break;
      }
  }
  return ids;
}

}  // namespace orv
