// Tests of the configuration holder: a snapshot never changes under its
// reader while a re-check builds and publishes the next one, and callers
// that arrive while a check runs share its result.
#include "config/config_holder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace orv {
namespace {

TEST(ConfigHolderTest, ReadersKeepTheirSnapshotWhileACheckPublishesTheNext) {
  Config initial("/nonexistent/config");
  initial.logDir = "/old";
  ConfigHolder holder(std::move(initial));
  ConfigHolder::Snapshot reader = holder.snapshot();

  std::atomic<bool> stop{false};
  std::atomic<int> seen{0};
  // Readers of the published object while checks rewrite their copies (TSan
  // sees any write to what they read).
  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        ConfigHolder::Snapshot s = holder.snapshot();
        if (!s->logDir.empty() && !s->configHtml().empty()) ++seen;
      }
    });
  }
  // Each check waits (a bounded time) until the readers have read again, so
  // that reading and rewriting overlap.
  auto readersMoved = [&] {
    int from = seen.load();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (seen.load() < from + 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  };
  for (int round = 1; round <= 20; ++round) {
    ConfigHolder::Snapshot next = holder.recheck([&](Config& c) {
      readersMoved();
      c.logDir = "/new" + std::to_string(round);
      c.findItem("portNo")->set(round);
    });
    EXPECT_EQ(next->logDir, "/new" + std::to_string(round));
    EXPECT_EQ(holder.snapshot(), next);
  }
  stop = true;
  for (std::thread& t : readers) t.join();

  // The first snapshot is untouched: the checks worked on copies.
  EXPECT_EQ(reader->logDir, "/old");
  EXPECT_NE(reader->getActiveInt("portNo"), 20);
  EXPECT_EQ(holder.snapshot()->getActiveInt("portNo"), 20);
  EXPECT_EQ(holder.generation(), 20u);
  EXPECT_GT(seen.load(), 0);
}

TEST(ConfigHolderTest, CallersArrivingDuringACheckShareItsResult) {
  ConfigHolder holder(Config("/nonexistent/config"));
  constexpr int kCallers = 8;
  std::atomic<int> entered{0}, checks{0}, published{0};
  std::vector<ConfigHolder::Snapshot> results(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      ++entered;
      results[static_cast<size_t>(i)] = holder.recheck(
          [&](Config& c) {
            int n = ++checks;
            // The first check lasts until every caller has come (and a
            // little longer, for them to reach the wait).
            if (n == 1) {
              while (entered.load() < kCallers) std::this_thread::yield();
              std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            c.logDir = "/check" + std::to_string(n);
          },
          [&](const Config&) { ++published; });
    });
  }
  for (std::thread& t : callers) t.join();

  // Far fewer checks than callers (one, unless a caller was held up before
  // it reached the wait), each published once, and no caller without a result.
  EXPECT_LT(checks.load(), kCallers);
  EXPECT_EQ(published.load(), checks.load());
  EXPECT_EQ(holder.generation(), static_cast<uint64_t>(checks.load()));
  int sharedFirst = 0;
  for (const ConfigHolder::Snapshot& r : results) {
    ASSERT_TRUE(r);
    if (r->logDir == "/check1") ++sharedFirst;
  }
  EXPECT_GE(sharedFirst, 2);
}

}  // namespace
}  // namespace orv
