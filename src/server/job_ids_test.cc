// The job ID counter: kept in logDir across restarts, unique under
// concurrent use, and never failing a job when the directory is unusable.
#include "server/job_ids.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>
#include <vector>

#include "base/testutil.h"

namespace orv {
namespace {

using testutil::writeText;

TEST(JobIDTest, CountsOnFromTheStoredNumberAndStoresEachNewOne) {
  testutil::TempDir dir;
  // A counter left by an earlier run of the server.
  writeText(dir.file("jobID"), "41000\n");
  EXPECT_EQ(nextJobID(dir.path()), 41001);
  EXPECT_EQ(nextJobID(dir.path()), 41002);
  EXPECT_EQ(testutil::readText(dir.file("jobID")), "41002\n");
  EXPECT_FALSE(std::filesystem::exists(dir.file("jobID.new"))) << "the temporary file is renamed";
}

TEST(JobIDTest, ConcurrentJobsGetDistinctConsecutiveIDs) {
  testutil::TempDir dir;
  constexpr int kThreads = 6, kEach = 25;
  std::vector<std::vector<int>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) ids[t].push_back(nextJobID(dir.path()));
    });
  for (std::thread& t : threads) t.join();
  std::set<int> all;
  for (const std::vector<int>& v : ids) all.insert(v.begin(), v.end());
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*all.rbegin() - *all.begin(), kThreads * kEach - 1);
  EXPECT_EQ(testutil::readText(dir.file("jobID")), std::to_string(*all.rbegin()) + "\n");
}

TEST(JobIDTest, DamagedOrUnusableCounterStillGivesNewIDs) {
  testutil::TempDir dir;
  const int before = nextJobID(dir.path());
  // A damaged counter (or a lower one, from another directory) never hands
  // out a number this process gave before.
  for (const char* text : {"garbage\n", "-5\n", "99999999999999\n", "3\n"}) {
    writeText(dir.file("jobID"), text);
    EXPECT_GT(nextJobID(dir.path()), before) << text;
  }
  const int last = nextJobID(dir.path() + "/missing");
  EXPECT_GT(last, before);
  EXPECT_GT(nextJobID(dir.path() + "/missing"), last);
}

}  // namespace
}  // namespace orv
