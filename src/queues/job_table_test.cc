// Tests of the job table's cancel rule: a cancel is accepted only while the
// job is not at work on a disc, and a job told so never starts one.
#include "queues/job_table.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(JobTableTest, CancelAndWorkExcludeEachOther) {
  JobTable table;
  JobEntry a;
  a.id = 1;
  table.add(a);
  JobEntry b;
  b.id = 2;
  table.add(b);

  // At work: the cancel is refused and changes nothing.
  ASSERT_TRUE(table.beginWork(1));
  EXPECT_EQ(table.cancel(1), JobTable::CancelResult::kWorking);
  EXPECT_FALSE(table.cancelled(1));
  // Between two discs a cancel is accepted, and the next disc never starts.
  table.endWork(1);
  EXPECT_EQ(table.cancel(1), JobTable::CancelResult::kCancelled);
  EXPECT_TRUE(table.cancelled(1));
  EXPECT_FALSE(table.beginWork(1));

  EXPECT_EQ(table.cancel(2), JobTable::CancelResult::kCancelled);
  EXPECT_FALSE(table.beginWork(2));
  table.remove(2);
  EXPECT_EQ(table.cancel(2), JobTable::CancelResult::kNoSuchJob);
  EXPECT_EQ(table.cancel(7), JobTable::CancelResult::kNoSuchJob);
}

}  // namespace
}  // namespace orv
