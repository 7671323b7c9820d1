// Tests of the job table's cancel rule: a cancel and the decision on a
// disc's work are taken under one lock, so that a cancel answered
// kCancelled always ends the job as cancelled, and one that comes after the
// last disc was decided finds no job.
#include "queues/job_table.h"

#include <gtest/gtest.h>

#include <chrono>

namespace orv {
namespace {

using Result = JobTable::CancelResult;

// Adds the jobs 1 to `count`.
void addJobs(JobTable& table, int count) {
  for (int id = 1; id <= count; ++id) {
    JobEntry j;
    j.id = id;
    table.add(j);
  }
}

TEST(JobTableTest, CancelAndTheEndOfADiscsWorkDecideUnderOneLock) {
  JobTable table;
  addJobs(table, 4);
  const std::chrono::milliseconds grace(50);

  // At work (no tool runs): the cancel is accepted, the work's end reports
  // it, a second cancel is told so, and no further disc starts.
  ASSERT_TRUE(table.beginWork(1));
  EXPECT_EQ(table.cancel(1, grace), Result::kCancelled);
  EXPECT_TRUE(table.cancelled(1));
  EXPECT_EQ(table.cancel(1, grace), Result::kAlreadyCancelled);
  EXPECT_TRUE(table.endWork(1, false));
  EXPECT_FALSE(table.beginWork(1));

  // Between two discs: the next disc never starts.
  ASSERT_TRUE(table.beginWork(2));
  EXPECT_FALSE(table.endWork(2, false));
  EXPECT_EQ(table.cancel(2, grace), Result::kCancelled);
  EXPECT_FALSE(table.beginWork(2));

  // After the last disc (or a failure) was decided, a cancel comes too late.
  ASSERT_TRUE(table.beginWork(3));
  EXPECT_FALSE(table.endWork(3, true));
  EXPECT_EQ(table.cancel(3, grace), Result::kNoSuchJob);
  EXPECT_FALSE(table.cancelled(3));

  // A waiting job; then gone.
  EXPECT_EQ(table.cancel(4, grace), Result::kCancelled);
  EXPECT_FALSE(table.beginWork(4));
  table.remove(4);
  EXPECT_EQ(table.cancel(4, grace), Result::kNoSuchJob);
  EXPECT_EQ(table.cancel(7, grace), Result::kNoSuchJob);
}

// Whose job it is counts only while a cancel could still end it: a job
// whose last disc was decided is no job, and one being cancelled says so,
// to anyone (an anonymous owner has no key once its cancel went through).
TEST(JobTableTest, EndedOrEndingJobsAreToldSoBeforeWhoseTheyAre) {
  JobTable table;
  addJobs(table, 3);
  const std::chrono::milliseconds grace(10);
  const JobTable::MayCancel stranger = [](const JobEntry&) { return false; };
  ASSERT_TRUE(table.beginWork(1));
  EXPECT_FALSE(table.endWork(1, true));
  ASSERT_EQ(table.cancel(2, grace), Result::kCancelled);
  const struct {
    int id;
    Result result;
  } cases[] = {
      {1, Result::kNoSuchJob},         // finished
      {2, Result::kAlreadyCancelled},  // ending
      {3, Result::kNotYours},          // a cancel would end it
      {9, Result::kNoSuchJob},         // gone
  };
  for (const auto& c : cases) EXPECT_EQ(table.cancel(c.id, stranger, grace), c.result) << "job " << c.id;
  EXPECT_FALSE(table.cancelled(3));
  EXPECT_EQ(table.cancel(
                3, [](const JobEntry& j) { return j.id == 3; }, grace),
            Result::kCancelled);
}

// A cancel stops the tool group of a job at work, and only then.
TEST(JobTableTest, CancelStopsTheToolsOfAJobAtWorkOnly) {
  JobTable table;
  JobEntry a, b;
  a.id = 1;
  b.id = 2;
  table.add(a);
  table.add(b);
  JobEntry found;
  ASSERT_TRUE(table.find(1, &found) && found.tools);
  std::shared_ptr<ToolGroup> atWork = found.tools;
  ASSERT_TRUE(table.find(2, &found) && found.tools);
  std::shared_ptr<ToolGroup> waiting = found.tools;
  EXPECT_NE(atWork, waiting);

  ASSERT_TRUE(table.beginWork(1));
  EXPECT_EQ(table.cancel(1, std::chrono::milliseconds(10)), Result::kCancelled);
  EXPECT_TRUE(atWork->stopped());
  EXPECT_EQ(table.cancel(2, std::chrono::milliseconds(10)), Result::kCancelled);
  EXPECT_FALSE(waiting->stopped());
}

}  // namespace
}  // namespace orv
