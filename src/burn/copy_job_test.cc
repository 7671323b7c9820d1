// The blank and copy jobs against the virtual drive: the hints and final
// reply, the disc records, the copy compared with its master, a failed
// cdrdao copy, the wait for the master, and both drives released on every path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/testutil.h"
#include "burn/burn_job.h"
#include "queues/fake_job_context.h"
#include "config/config.h"
#include "drive/process.h"
#include "drive/vdrive_fixture.h"

namespace orv {
namespace {

using testutil::errorOf;
using testutil::TempDir;
using testutil::VirtualDrive;

std::string orvcheckPath() { return testutil::buildDir() + "/bin/Orvcheck"; }

// The connection: records the discs, and plays the user who puts the
// master into the reader when asked to.
class CopyContext : public testing::FakeJobContext {
 public:
  CopyContext() : FakeJobContext(7) {}
  void info(std::string_view text) override {
    FakeJobContext::info(text);
    if (onInfo) onInfo(std::string(text));
  }
  void recordDisc(const DiscOutcome& disc) override {
    records.push_back(std::string(1, static_cast<char>(disc.kind)) + " " + disc.result);
  }
  bool has(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  std::function<void(const std::string&)> onInfo;
  std::vector<std::string> records;
};

// One writer and one reader of the virtual drive, without autoloader.
struct Drives {
  VirtualDrive vd{{"--writers", "1", "--readers", "1", "--autoload", "none"}};
  Config config;
  DriveInventory drives;
  DriveQueues queues{4, 1, 1};
  CopyContext ctx;
  BurnOptions options;
  MediumInfo medium;
  TempDir dir;

  Drives() {
    vd.configure(config);
    config.CDwriters = {"0,0,0"};
    config.CDROMs = {"0,1,0"};
    drives.writers = {WriterInfo{vd.state() + "/dev/scd0"}};
    drives.readers = {ReaderInfo{"", vd.state() + "/dev/scd1"}};
    config.verifyPath = orvcheckPath();
    config.waitForCD = 1;
    config.ejectOnDone = false;
    config.ejectOnReservation = false;  // the discs are in place already
    queues.timing().servicePollMs = 10;
    queues.timing().discPollMs = 10;
    options.reset(4);
  }
  BurnJobSetup setup() { return BurnJobSetup{config, drives, queues, ctx, options, medium}; }

  // A pressed master in the reader, made from a small tree.
  std::string pressMaster() {
    std::string tree = dir.file("tree");
    testutil::writeScript(dir.file("make"), "#!/bin/sh\nmkdir -p '" + tree + "/d' && echo hello > '" + tree +
                                                "/a.txt' && head -c 300000 /dev/urandom > '" + tree +
                                                "/d/b.bin' && mkisofs -quiet -R -o '" +
                                                dir.file("master.iso") + "' '" + tree + "'\n");
    Process p(config, dir.file("make"));
    EXPECT_EQ(p.run(), 0);
    EXPECT_EQ(vd.control({"insert", "1", "CD-ROM", "--image", dir.file("master.iso")}), 0);
    return dir.file("master.iso");
  }

  // Both drives free and no entry of the connection left in a queue.
  void expectReleased(const std::string& name) {
    EXPECT_EQ(queues.writerStatus()[0].state.load(), DriveState::Free) << name;
    EXPECT_EQ(queues.readerStatus()[0].state.load(), DriveState::Free) << name;
    EXPECT_EQ(queues.writerQueue().size(), 0) << name;
    EXPECT_EQ(queues.readerQueue().size(), 0) << name;
  }
};

TEST(BlankJobTest, KindsMediaAndRelease) {
  if (!testutil::vdriveBuilt()) GTEST_SKIP() << "the virtual drive is not built";
  struct Case {
    const char* line;
    const char* medium;
    const char* error;  // "(no error)" for success; "*" for any error
  } cases[] = {
      {"blank all", "CD-RW", "(no error)"},
      {"blank fast", "CD-RW", "(no error)"},
      {"blank fast", "CD-R", "*"},                         // a CD-R cannot be blanked: the drive's refusal
      {"blank", "CD-RW", "blank [all | fast | session]"},  // "help" only lists the kinds
  };
  for (const Case& c : cases) {
    Drives d;
    ASSERT_EQ(d.vd.control({"insert", "0", c.medium}), 0);
    BurnJob job(d.setup());
    std::string error = errorOf([&] { job.blankDisc(c.line); });
    if (std::string(c.error) == "(no error)") {
      EXPECT_EQ(error, c.error) << c.line;
      EXPECT_TRUE(d.ctx.has("HINT cdrecord started")) << c.line;
      ASSERT_GE(d.ctx.lines.size(), 2u) << c.line;
      EXPECT_EQ(d.ctx.lines[d.ctx.lines.size() - 2], "HINT percentDone 100.000000") << c.line;
      EXPECT_EQ(d.ctx.lines.back(), "OK cdrecord success") << c.line;
    } else {
      if (*c.error == '*')
        EXPECT_NE(error, "(no error)") << c.line << " " << c.medium;
      else
        EXPECT_EQ(error, c.error) << c.line;
      EXPECT_FALSE(d.ctx.has("OK cdrecord success")) << c.line;
    }
    EXPECT_TRUE(d.ctx.records.empty()) << c.line;  // blanking writes no usage record
    d.expectReleased(c.line);
  }
}

TEST(CopyJobTest, CdrecordCopyIsVerifiedAndEqualsTheMaster) {
  if (!testutil::vdriveBuilt()) GTEST_SKIP() << "the virtual drive is not built";
  if (access(orvcheckPath().c_str(), X_OK) != 0) GTEST_SKIP() << "Orvcheck is not built";
  Drives d;
  std::string master = d.pressMaster();
  ASSERT_EQ(d.vd.control({"insert", "0", "CD-R"}), 0);
  d.options.verify = true;
  // The reader's tray opens for the master; the user closes it again.
  d.ctx.onInfo = [&](const std::string&) { d.vd.control({"load", "1"}); };
  BurnJob job(d.setup());
  EXPECT_EQ(errorOf([&] { job.burnCopy(); }), "(no error)");
  EXPECT_TRUE(d.ctx.has("INFO Please insert the master CD into the CD-ROM drive No. 1!"));
  EXPECT_TRUE(d.ctx.has("HINT cdrecord started"));
  EXPECT_TRUE(d.ctx.has("HINT verifying"));
  EXPECT_EQ(d.ctx.lines.back(), "OK cdrecord success");
  EXPECT_EQ(d.ctx.records, std::vector<std::string>{"C OK"});
  EXPECT_TRUE(testutil::readText(d.vd.state() + "/dev/scd0") == testutil::readText(master));
  // The copy and the master are both ejected at the end.
  EXPECT_EQ(d.vd.field(0, "tray"), "open");
  EXPECT_EQ(d.vd.field(1, "tray"), "open");
  d.expectReleased("cdrecord copy");
}

TEST(CopyJobTest, FailedCdrdaoCopyReportsItsLastLine) {
  if (!testutil::vdriveBuilt()) GTEST_SKIP() << "the virtual drive is not built";
  Drives d;
  d.pressMaster();
  ASSERT_EQ(d.vd.control({"insert", "0", "CD-R"}), 0);
  ASSERT_EQ(d.vd.control({"fault", "0", "sense"}), 0);
  d.config.cdrdao = true;
  d.ctx.onInfo = [&](const std::string&) { d.vd.control({"load", "1"}); };
  BurnJob job(d.setup());
  EXPECT_EQ(errorOf([&] { job.burnCopy(); }), "ERROR: Writing failed.");
  EXPECT_EQ(d.ctx.records, std::vector<std::string>{"C ERROR: Writing failed."});
  EXPECT_FALSE(d.ctx.has("OK cdrecord success"));
  // A failed copy is ejected whatever ejectOnDone says, and so is the master.
  EXPECT_EQ(d.vd.field(0, "tray"), "open");
  EXPECT_EQ(d.vd.field(1, "tray"), "open");
  d.expectReleased("cdrdao failure");
}

TEST(CopyJobTest, WaitForTheMasterEndsByCancel) {
  if (!testutil::vdriveBuilt()) GTEST_SKIP() << "the virtual drive is not built";
  Drives d;
  d.pressMaster();
  ASSERT_EQ(d.vd.control({"insert", "0", "CD-R"}), 0);
  // The reader's tray stays open; the client gives up after a few polls.
  d.ctx.onPoll = [](int polls) { return polls >= 3; };
  BurnJob job(d.setup());
  EXPECT_EQ(errorOf([&] { job.burnCopy(); }), "waiting for the master CD cancelled");
  EXPECT_TRUE(d.ctx.records.empty());
  d.expectReleased("cancelled");
}

}  // namespace
}  // namespace orv
