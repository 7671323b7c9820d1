// Tests of the service queues, the drive tables and the writer reservation.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testutil.h"
#include "queues/drive_queues.h"
#include "queues/fake_job_context.h"
#include "queues/service_queue.h"

namespace orv {
namespace {

using testing::FakeJobContext;
using testutil::errorOf;
using Lines = std::vector<std::string>;

WaitTiming fastTiming() {
  WaitTiming t;
  t.servicePollMs = 0;
  t.discPollMs = 0;
  t.imagePollMs = 0;
  return t;
}

TEST(ServiceQueueTest, EntersInOrderLeavesFirstMatchAndRefusesWhenFull) {
  ServiceQueue q(3);
  q.enter(5);
  q.enter(7);
  q.enter(5);
  EXPECT_EQ(errorOf([&] { q.enter(9); }), "too many users at the same time");
  EXPECT_EQ(q.entries(), (std::vector<int>{5, 7, 5}));
  EXPECT_EQ(q.position(7), 1);
  EXPECT_EQ(q.position(9), 3);  // absent: the count
  q.leave(5);
  EXPECT_EQ(q.entries(), (std::vector<int>{7, 5}));
  q.leave(42);
  EXPECT_EQ(q.size(), 2);
}

// Connections 1..4 queue for one writer; each poll of the last one lets the
// head leave, so it climbs from rank 3 to the head.
TEST(WaitForServiceTest, HintsEachImprovedRankAndProceeds) {
  ServiceQueue q(10);
  for (int c = 1; c <= 4; ++c) q.enter(c);
  FakeJobContext ctx(4);
  ctx.onPoll = [&](int) {
    q.leave(q.entries().front());
    return false;
  };
  EXPECT_EQ(waitForService(ctx, q, 0, fastTiming()), 0);
  EXPECT_EQ(ctx.lines, (Lines{"HINT rank 3", "HINT rank 2", "HINT rank 1"}));
  EXPECT_EQ(ctx.polls, 3);
}

TEST(WaitForServiceTest, NoHintWhileTheRankStaysAndNoneWhenAdmittedAtOnce) {
  ServiceQueue q(10);
  for (int c = 1; c <= 3; ++c) q.enter(c);
  FakeJobContext ctx(3);
  ctx.onPoll = [&](int n) {
    if (n % 2 == 0) q.leave(q.entries().front());  // the head leaves on every second poll
    return false;
  };
  EXPECT_EQ(waitForService(ctx, q, 0, fastTiming()), 0);
  EXPECT_EQ(ctx.lines, (Lines{"HINT rank 2", "HINT rank 1"}));
  EXPECT_EQ(ctx.polls, 4);

  FakeJobContext second(3);  // already at the head: neither hint nor poll
  EXPECT_EQ(waitForService(second, q, 0, fastTiming()), 0);
  EXPECT_TRUE(second.lines.empty());
  EXPECT_EQ(second.polls, 0);
}

TEST(WaitForServiceTest, ClientInputCancelsAndQuietConnectionCannotCancel) {
  ServiceQueue q(10);
  q.enter(1);
  q.enter(2);
  FakeJobContext ctx(2);
  ctx.onPoll = [](int n) { return n == 2; };
  EXPECT_EQ(waitForService(ctx, q, 0, fastTiming()), 1);
  EXPECT_EQ(ctx.lines, (Lines{"HINT rank 1"}));
  EXPECT_EQ(ctx.polls, 2);

  // Quiet: the wait sleeps instead of watching the client, so it ends only
  // when the head leaves. The head leaves from another thread.
  FakeJobContext quiet(2);
  quiet.setQuiet();
  quiet.onPoll = [](int) { return true; };
  WaitTiming t = fastTiming();
  t.servicePollMs = 1;
  std::thread head([&] { q.leave(1); });
  EXPECT_EQ(waitForService(quiet, q, 0, t), 0);
  head.join();
  EXPECT_EQ(quiet.polls, 0);
}

TEST(WaitForServiceTest, PollsWithTheConfiguredInterval) {
  ServiceQueue q(10);
  q.enter(1);
  q.enter(2);
  FakeJobContext ctx(2);
  ctx.onPoll = [](int) { return true; };
  WaitTiming t = fastTiming();
  t.servicePollMs = 7;
  waitForService(ctx, q, 0, t);
  EXPECT_EQ(ctx.lastPollMs, 7);
}

TEST(DriveQueuesTest, WritersAreTakenInOrderAndFreedForTheNext) {
  DriveQueues dq(10, 2, 1);
  dq.timing() = fastTiming();
  FakeJobContext a(1), b(2), c(3);
  dq.writerQueue().enter(1);
  dq.writerQueue().enter(2);
  dq.writerQueue().enter(3);
  EXPECT_EQ(dq.waitForWriter(a), 0);
  EXPECT_EQ(dq.waitForWriter(b), 1);
  EXPECT_EQ(dq.writerStatus()[1].state.load(), DriveState::Reserved);
  // The third waits until the first job frees its writer and leaves.
  c.onPoll = [&](int) {
    dq.writerStatus().setFree(0);
    dq.writerQueue().leave(1);
    return false;
  };
  EXPECT_EQ(dq.waitForWriter(c), 0);
  EXPECT_EQ(c.lines, (Lines{"HINT rank 1"}));

  FakeJobContext r(4);
  dq.readerQueue().enter(5);
  dq.readerQueue().enter(4);
  r.onPoll = [](int) { return true; };
  EXPECT_EQ(errorOf([&] { dq.waitForReader(r); }), "waiting for reader cancelled");
  dq.writerQueue().enter(4);
  EXPECT_EQ(errorOf([&] { dq.waitForWriter(r); }), "waiting for writer cancelled");
}

TEST(DriveStatusTableTest, CreatingImageOnlyWhileNotComplete) {
  DriveStatusTable t(2);
  EXPECT_FALSE(t.creatingImage());
  t[1].state = DriveState::CreatingImage;
  t[1].percent = 99;
  EXPECT_TRUE(t.creatingImage());
  t[1].percent = 100;
  EXPECT_FALSE(t.creatingImage());
  EXPECT_EQ(DriveStatusTable(12).drives(), DriveStatusTable::kMaxDrives);
}

// A writer whose disc appears after a number of probes.
class FakeTray : public WriterTray {
 public:
  explicit FakeTray(int emptyProbes) : emptyProbes_(emptyProbes) {}
  void eject() override { events.push_back("eject"); }
  void load() override { events.push_back("load"); }
  bool noDisc(bool ejectEmpty) override {
    events.push_back(ejectEmpty ? "probe+eject" : "probe");
    return probes_++ < emptyProbes_;
  }
  std::vector<std::string> events;

 private:
  int emptyProbes_;
  int probes_ = 0;
};

class ReservationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dq_.timing() = fastTiming();
    dq_.timing().clock = [this] { return now_; };
    settings_.noticeFile = dir_.file("waitForCD");
    settings_.writerType = "ACME CDW-42 1.0";
  }
  void writeNotice(const std::string& text) { std::ofstream(settings_.noticeFile) << text; }

  testutil::TempDir dir_;
  std::time_t now_ = 1000;
  DriveQueues dq_{10, 2, 0};
  ReservationSettings settings_;
};

TEST_F(ReservationTest, NoticeLinesHaveTheirFirstPlaceholdersFilled) {
  writeNotice(
      "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n"
      "again $writerNo and %d and %d\n"
      "\n"
      "last line without newline");
  FakeJobContext ctx(1);
  dq_.sendReservationMessage(ctx, 0, settings_);
  EXPECT_EQ(ctx.lines, (Lines{"INFO The CD-writer No. 1 (ACME CDW-42 1.0) was reserved for 10 minutes.",
                              "INFO again 1 and 10 and %d", "INFO ", "INFO last line without newline"}));

  writeNotice("$writerNo $writerNo\n" + std::string(1500, 'x') + "\n");
  FakeJobContext second(1);
  dq_.sendReservationMessage(second, 1, settings_);
  ASSERT_EQ(second.lines.size(), 3u);
  EXPECT_EQ(second.lines[0], "INFO 2 $writerNo");
  EXPECT_EQ(second.lines[1].size(), 5 + 1023u);  // a long line arrives in pieces
  EXPECT_EQ(second.lines[2], "INFO " + std::string(1500 - 1023, 'x'));

  std::filesystem::remove(settings_.noticeFile);
  FakeJobContext third(1);
  dq_.sendReservationMessage(third, 0, settings_);
  EXPECT_EQ(third.lines, (Lines{"INFO Please insert a CD-R(W)!"}));
}

TEST_F(ReservationTest, WaitsForTheDiscAndMarksTheWriter) {
  writeNotice("insert\n");
  settings_.ejectOnReservation = true;
  FakeJobContext ctx(3);
  FakeTray tray(2);
  dq_.reserveWriter(ctx, 1, tray, settings_);
  EXPECT_EQ(ctx.lines, (Lines{"INFO insert", "HINT writer reserved", "HINT CD detected"}));
  EXPECT_EQ(tray.events, (Lines{"eject", "probe+eject", "probe+eject", "probe+eject"}));
  EXPECT_EQ(ctx.polls, 2);
  EXPECT_EQ(ctx.mediumResets, 1);
  const DriveStatus& d = dq_.writerStatus()[1];
  EXPECT_EQ(d.state.load(), DriveState::Reserved);
  EXPECT_EQ(d.deadline.load(), 1000 + 600);
  EXPECT_EQ(d.ownerConnection.load(), 3);
  EXPECT_EQ(dq_.writerStatus().ownerText(1), "alice@10.0.0.1");
}

TEST_F(ReservationTest, CancelAndTimeoutCloseTheTray) {
  FakeJobContext ctx(1);
  ctx.onPoll = [](int n) { return n == 2; };
  FakeTray tray(100);
  EXPECT_EQ(errorOf([&] { dq_.reserveWriter(ctx, 0, tray, settings_); }), "reservation cancelled");
  EXPECT_EQ(tray.events.back(), "load");
  EXPECT_EQ(ctx.polls, 2);

  // waitForCD 10: the deadline is 600 s after the reservation.
  FakeJobContext late(1);
  late.onPoll = [this](int) {
    now_ += 100;
    return false;
  };
  FakeTray empty(100);
  EXPECT_EQ(errorOf([&] { dq_.reserveWriter(late, 0, empty, settings_); }), "reservation timeout");
  EXPECT_EQ(late.polls, 7);  // times 1100 .. 1700; 1700 is past 1600
  EXPECT_EQ(empty.events.back(), "load");
  EXPECT_EQ(late.mediumResets, 0);
}

TEST_F(ReservationTest, OfflineAnswersAtOnceAndThenStaysQuiet) {
  writeNotice("insert\n");
  FakeJobContext ctx(1);
  ctx.offline = true;
  ctx.onPoll = [](int) { return true; };  // would cancel, but offline never watches the client
  FakeTray tray(3);
  dq_.reserveWriter(ctx, 0, tray, settings_);
  EXPECT_EQ(ctx.lines, (Lines{"INFO insert", "OK burning offline"}));
  EXPECT_TRUE(ctx.quiet());
  EXPECT_EQ(ctx.polls, 0);
  EXPECT_EQ(tray.events.size(), 4u);
}

}  // namespace
}  // namespace orv
