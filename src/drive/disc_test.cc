// Disc inspection: noDisc against the virtual drive's unit-test faults, the
// multisession figures from fixture output, and the tray runs.
#include "drive/disc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/exception.h"
#include "base/testutil.h"
#include "drive/vdrive_fixture.h"

namespace orv {
namespace {

using testutil::TempDir;
using testutil::VirtualDrive;

// A writer of the virtual drive with its tools, and a record of the waits.
struct VirtualWriter {
  // One writer and one reader: TrayTest reads the writer's state as drive 0 and the reader's as
  // drive 1, matching the targets in "0,0,0" and "0,1,0" below.
  VirtualDrive vd{{"--writers", "1", "--readers", "1"}};
  Config config;
  MediumInfo medium;
  std::vector<int> sleeps;
  VirtualWriter() {
    vd.configure(config);
    config.CDwriters = {"0,0,0"};
    config.CDROMs = {"0,1,0"};
  }
  DiscCalls calls() {
    DiscHooks hooks;
    // The hook records the wait instead of sleeping, so the twenty two-second waits of the "never
    // ready" case cost no time. It captures `this`: the VirtualWriter must stay in place and
    // outlive the DiscCalls made from it.
    hooks.sleep = [this](int ms) { sleeps.push_back(ms); };
    return DiscCalls(config, 0, medium, hooks);
  }
};

TEST(NoDiscTest, VirtualDriveFaults) {
  if (!testutil::vdriveBuilt()) GTEST_SKIP() << "the virtual drive is not built";
  struct Case {
    const char* name;
    const char* medium;  // nullptr: empty tray
    const char* fault;   // vdrive fault kind, or nullptr
    int count;
    bool eject;
    bool noDisc;
    // The expected value of lastTries. "spinning up" fails three probes and succeeds on the
    // fourth; "never ready" has 25 faults queued, more than kMaxTries, so the last of its 20
    // probes still fails.
    int tries;
    // The waits in ms, in order. A missing medium costs one wait of 1000, a drive becoming ready
    // 2000 after each failed probe, the twentieth included.
    std::vector<int> sleeps;
    const char* trayAfter;
  } cases[] = {
      {"disc", "CD-R", nullptr, 0, true, false, 1, {}, "closed"},
      {"empty, eject", nullptr, nullptr, 0, true, true, 2, {1000}, "open"},
      {"empty, no eject", nullptr, nullptr, 0, false, true, 2, {1000}, "closed"},
      {"spinning up", "CD-R", "notready", 3, true, false, 4, {2000, 2000, 2000}, "closed"},
      {"never ready", "CD-R", "notready", 25, true, true, 20, std::vector<int>(20, 2000), "closed"},
      {"no medium once", "CD-R", "nomedium", 1, true, false, 2, {1000}, "closed"},
  };
  for (const Case& c : cases) {
    // Each case gets its own drive, since leftover faults or an opened tray would change the tries
    // of the next one.
    VirtualWriter w;
    if (c.medium) {
      ASSERT_EQ(w.vd.control({"insert", "0", c.medium}), 0) << c.name;
    }
    if (c.fault) {
      ASSERT_EQ(w.vd.control({"fault", "0", c.fault, std::to_string(c.count)}), 0) << c.name;
    }
    DiscCalls calls = w.calls();
    EXPECT_EQ(calls.noDisc(c.eject), c.noDisc) << c.name;
    EXPECT_EQ(calls.lastTries(), c.tries) << c.name;
    EXPECT_EQ(w.sleeps, c.sleeps) << c.name;
    EXPECT_EQ(w.vd.field(0, "tray"), c.trayAfter) << c.name;
  }
}

TEST(TrayTest, EjectAndLoad) {
  if (!testutil::vdriveBuilt()) GTEST_SKIP() << "the virtual drive is not built";
  VirtualWriter w;
  DiscCalls calls = w.calls();
  calls.ejectWriter();
  EXPECT_EQ(w.vd.field(0, "tray"), "open");
  calls.loadWriter();
  EXPECT_EQ(w.vd.field(0, "tray"), "closed");
  // The number is an index into CDROMs, not a target: reader 0 is "0,1,0", so the tray of drive 1
  // opens. Index 1 has no entry and throws.
  ejectReader(w.config, 0);
  EXPECT_EQ(w.vd.field(1, "tray"), "open");
  EXPECT_THROW(ejectReader(w.config, 1), Exception);
}

TEST(ReadATIPTest, FillsTheMediumInfo) {
  if (!testutil::vdriveBuilt()) GTEST_SKIP() << "the virtual drive is not built";
  VirtualWriter w;
  ASSERT_EQ(w.vd.control({"insert", "0", "CD-RW"}), 0);
  w.calls().readATIP();
  EXPECT_TRUE(w.medium.erasable);
  EXPECT_NE(w.medium.manufacturerIndex, -2);
}

TEST(ReadMsinfoTest, SessionStartsAndHint) {
  struct Case {
    const char* output;
    int last, next;
    // The figures are sector counts doubled, at 2 KB a sector: 11702 becomes 23404 and 18802
    // becomes 37604.
    const char* hint;  // nullptr: fails with "invalid session offset"
    const char* end = "exit 0";
  } cases[] = {
      {"0,11702\n", 0, 11702, "msinfo 0 23404"},
      {"12000,18802\nmore\n", 12000, 18802, "msinfo 24000 37604"},
      // A blank disc: cdrecord fails, and there is no session.
      {"cdrecord: Cannot read session offset\n", 0, 0, "msinfo 0 0", "exit 255"},
      {"", 0, 0, "msinfo 0 0"},
      {"20000,11702\n", 20000, 11702, nullptr},
      // A killed run tells nothing, whatever it printed: the starts stay unknown.
      {"", -1, -1, nullptr, "kill -9 $$"},
      {"0,11702\n", -1, -1, nullptr, "kill -9 $$"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string tool = dir.file("cdrecord");
    // The output becomes printf's format inside single quotes, so a row must hold no percent sign
    // or apostrophe. `end` then decides how the run finishes; "kill -9 $$" makes the shell kill
    // itself after printing, which gives a death by signal with or without output.
    testutil::writeScript(tool, std::string("#!/bin/sh\nprintf '") + c.output + "'\n" + c.end + "\n");
    Config config;
    config.findItem("cdrecordPath")->set(tool);
    config.CDwriters = {"0,0,0"};
    MediumInfo medium;
    std::vector<std::string> hints, logs;
    DiscHooks hooks;
    hooks.hint = [&](std::string_view h) { hints.emplace_back(h); };
    hooks.nextSubprocessLogPath = [&] {
      logs.push_back(dir.file("run.log"));
      return logs.back();
    };
    DiscCalls calls(config, 0, medium, hooks);
    if (c.hint) {
      calls.readMsinfo();
      EXPECT_EQ(hints, std::vector<std::string>{c.hint}) << c.output;
    } else {
      try {
        calls.readMsinfo();
        ADD_FAILURE() << "no error for " << c.output;
      } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "invalid session offset");
      }
      // The hint may go out only once the figures have passed the checks.
      EXPECT_TRUE(hints.empty());
    }
    // Checked for failing rows too: "20000,11702" is stored before it is rejected, while a killed
    // run leaves both starts at -1.
    EXPECT_EQ(medium.lastSessionStart, c.last) << c.output;
    EXPECT_EQ(medium.nextSessionStart, c.next) << c.output;
    EXPECT_EQ(logs.size(), 1u) << "the run takes the connection's next tool log";
  }
}

}  // namespace
}  // namespace orv
