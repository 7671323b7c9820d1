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
    ProgressPoint first, latest;
    std::optional<int64_t> left;
  } cases[] = {
      {{0, 1000}, {0.25, 31000}, 90},  // a quarter in 30 s: 90 s to go
      {{0.5, 0}, {0.75, 10000}, 10},   // the pace counts from the first report, not from 0
      {{0, 0}, {0.99, 99000}, 1},
      {{0, 0}, {0.999, 99900}, 0},                // rounded to whole seconds
      {{0.2, 1000}, {0.2, 60000}, std::nullopt},  // no progress since the first report
      {{0, 1000}, {1, 60000}, std::nullopt},      // done
      {{0, 1000}, {0.5, 1999}, std::nullopt},     // less than a second of pace
      {{0.5, 1000}, {0.4, 60000}, std::nullopt},  // a figure that went back
      {{0, 60000}, {0.5, 1000}, std::nullopt},    // a clock that went back
  };
  for (const Case& c : cases)
    EXPECT_EQ(secondsLeft(c.first, c.latest), c.left)
        << c.first.done << " at " << c.first.ms << " ms, " << c.latest.done << " at " << c.latest.ms << " ms";
}

// The drive's reports keep one estimate: the pace starts at a step's first
// report, a new step starts it afresh, and the estimate of an old step is
// not shown once a new one began.
TEST(JobViewTest, ReportsEstimateFromTheStepsPace) {
  DriveStatus d;
  d.state = DriveState::Writing;
  EXPECT_EQ(d.report(0.10, 5000), std::nullopt);  // the first report: no pace yet
  EXPECT_EQ(d.percent, 10);
  EXPECT_EQ(d.report(0.30, 25000), 70);  // 20 % in 20 s, 70 % to go
  EXPECT_EQ(d.percent, 30);
  EXPECT_EQ(d.secondsLeftNow(), 70);
  d.report(0.29, 26000);
  EXPECT_EQ(d.percent, 29) << "0.29 x 100 in floating point is just below 29";
  d.report(0.5, 45000);
  ASSERT_TRUE(d.secondsLeftNow());
  d.state = DriveState::Fixating;
  EXPECT_EQ(d.secondsLeftNow(), std::nullopt) << "the writing's estimate is no fixating time";
  EXPECT_EQ(d.report(0.5, 50000), std::nullopt) << "a new step starts its own pace";
  EXPECT_EQ(d.report(0.75, 60000), 10);
}

}  // namespace
}  // namespace orv
