// Tests of the job views that listJobs and the status documents share:
// where a job stands by the drives it holds and the queues it is in, the
// order of the waiting IDs, and the estimate of a step's time left.
#include "queues/job_view.h"

#include <gtest/gtest.h>

#include <ctime>

namespace orv {
namespace {

JobEntry entry(int id, int connection, const char* kind) {
  JobEntry j;
  j.id = id;
  j.connection = connection;
  j.user = "u" + std::to_string(id);
  j.kind = kind;
  return j;
}

TEST(JobViewTest, StateDriveAndRankByWhatTheJobHolds) {
  DriveQueues queues(10, 1, 1);
  // Job 1 holds the writer at work; job 2 (a copy) holds the reader and
  // waits for the writer; job 3 (a copy) waits for a reader; job 4 waits
  // for the writer behind job 2.
  queues.writerQueue().enter(101);
  queues.writerQueue().enter(102);
  queues.writerQueue().enter(104);
  queues.readerQueue().enter(102);
  queues.readerQueue().enter(103);
  for (JobEntry j : {entry(1, 101, "burnSession"), entry(2, 102, "burnCopy"), entry(3, 103, "burnCopy"),
                     entry(4, 104, "blank")})
    queues.jobs().add(j);
  queues.jobs().setDrive(1, true, queues.writerStatus().takeFree());
  queues.jobs().setDrive(2, false, queues.readerStatus().takeFree());
  const std::time_t before = std::time(nullptr);
  queues.writerStatus()[0].state = DriveState::Writing;
  queues.writerStatus()[0].percent = 40;

  std::vector<JobView> v = viewJobs(queues);
  ASSERT_EQ(v.size(), 4u);
  struct Want {
    const char* state;
    const char* drive;
    const char* waitingFor;
    int rank, percent;
  } want[] = {
      {"writing", "writer1", "", 0, 40},
      {"waiting", "reader1", "writer", 1, 0},
      {"waiting", "-", "reader", 1, 0},
      {"waiting", "-", "writer", 2, 0},
  };
  for (size_t i = 0; i < v.size(); ++i) {
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(v[i].job.id, static_cast<int>(i + 1));
    EXPECT_EQ(v[i].state, want[i].state);
    EXPECT_EQ(v[i].drive, want[i].drive);
    EXPECT_EQ(v[i].waitingFor, want[i].waitingFor);
    EXPECT_EQ(v[i].rank, want[i].rank);
    EXPECT_EQ(v[i].percent, want[i].percent);
  }
  EXPECT_GE(v[0].phaseSince, before);
  EXPECT_EQ(waitingJobIds(queues, v, true), (std::vector<int>{2, 4}));
  EXPECT_EQ(waitingJobIds(queues, v, false), (std::vector<int>{3}));

  // Between two steps the writer it holds reads Free: still reserved for it.
  queues.writerStatus()[0].state = DriveState::Free;
  EXPECT_EQ(viewJobs(queues)[0].state, "reserved");
}

TEST(JobViewTest, SecondsLeftOnlyWhenThePaceTellsIt) {
  struct Case {
    int percent;
    int64_t since, now;
    std::optional<int64_t> left;
  } cases[] = {
      {25, 1000, 1030, 90},          // a quarter in 30 s: 90 s to go
      {50, 1000, 1100, 100},
      {99, 1000, 1099, 1},
      {0, 1000, 1100, std::nullopt},    // no progress yet
      {100, 1000, 1100, std::nullopt},  // done
      {-5, 1000, 1100, std::nullopt},
      {40, 0, 1100, std::nullopt},      // never started
      {40, 1100, 1100, std::nullopt},   // no time passed
      {40, 1200, 1100, std::nullopt},   // a clock that went back
  };
  for (const Case& c : cases)
    EXPECT_EQ(secondsLeft(c.percent, c.since, c.now), c.left) << c.percent << "% since " << c.since << " at " << c.now;
}

}  // namespace
}  // namespace orv
