// Disc copies, blanking and verification against the virtual drive: a
// pressed master copied with cdrecord (through `pelorin copy --verify`) and
// with cdrdao gives an identical disc, a failed cdrdao copy is an error with
// its record, `pelorin blank`, and `pelorin burn --verify` of a folder, good
// and with one byte of the written disc changed by hand.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/testutil.h"
#include "client/client.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

bool haveTools() { return haveVirtualDrive() && access((buildDir() + "/bin/Orvcheck").c_str(), X_OK) == 0; }

#define REQUIRE_TOOLS() \
  if (!haveTools()) GTEST_SKIP() << "the virtual drive or Orvcheck is not built"

// A daemon with one writer and one reader of the virtual drive.
struct CopyBox {
  explicit CopyBox(std::vector<std::string> config = {}, std::string autoload = "CD-R") {
    SandboxOptions o;
    o.readers = 1;
    o.autoload = std::move(autoload);
    o.config = std::move(config);
    o.config.push_back("verify = on");
    o.config.push_back("copySupport = on");
    box = std::make_unique<Sandbox>(o);
  }

  std::string vdrive(const std::string& args) const { return box->vdrive(args); }
  std::string field(int drive, const std::string& key) const {
    std::istringstream in(box->read("vdrive/drive" + std::to_string(drive) + ".state"));
    for (std::string line; std::getline(in, line);)
      if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
    return "";
  }
  // Plays the user at the reader: once the server has opened its tray for
  // the master, closes it again (the master stays in). False when the tray
  // never opened.
  bool closeReaderWhenOpened() const {
    for (int i = 0; i < 6000; ++i) {
      if (field(1, "tray") == "open") {
        vdrive("load 1");
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // A pressed master of a small tree in the reader; the image's path.
  std::string insertMaster() const {
    std::string tree = box->path("home/master");
    fs::create_directories(tree + "/docs");
    std::ofstream(tree + "/readme.txt") << "the master disc\n";
    std::ofstream(tree + "/docs/big.bin") << std::string(700000, 'm') << "end\n";
    std::string image = box->path("home/master.iso");
    capture("mkisofs -quiet -R -o " + shellQuote(image) + " " + shellQuote(tree) + " 2>&1");
    vdrive("insert 1 CD-ROM --image " + shellQuote(image));
    return image;
  }
  // Discs the autoloader took out of the writer, newest last.
  std::vector<std::string> discs() const { return box->ejectedImages(); }
  std::string pelorin(const std::string& args, int* status) const { return box->pelorin(args, status); }

  std::unique_ptr<Sandbox> box;
};

TEST(CopyTest, PelorinCopyOfAPressedDiscIsIdenticalAndVerified) {
  REQUIRE_TOOLS();
  CopyBox b;
  std::string master = b.insertMaster();
  int status = -1;
  std::string out;
  std::thread client([&] { out = b.pelorin("copy --verify", &status); });
  bool closed = b.closeReaderWhenOpened();
  client.join();
  ASSERT_TRUE(closed) << out;
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Please insert the master CD into the CD-ROM drive No. 1!"), std::string::npos) << out;
  EXPECT_NE(out.find("copying"), std::string::npos) << out;
  EXPECT_NE(out.find("verifying"), std::string::npos) << out;
  EXPECT_NE(out.find("done: cdrecord success"), std::string::npos) << out;
  ASSERT_FALSE(b.discs().empty()) << out;
  EXPECT_TRUE(testutil::readText(b.discs().back()) == testutil::readText(master)) << "the copy differs from the master";
  // Copy and master are both ejected.
  EXPECT_EQ(b.field(0, "tray"), "open");
  EXPECT_EQ(b.field(1, "tray"), "open");
  EXPECT_NE(b.box->read("log/sessions").find(" C OK\n"), std::string::npos) << b.box->read("log/sessions");
}

// Sends burnCopy, closes the reader when asked for the master, and returns the reply.
Reply copyOnce(const CopyBox& b, Client& c) {
  c.setReadTimeout(300000);
  c.send("burnCopy\n");
  Reply r;
  for (std::string line; c.readLine(line);) {
    r.lines.push_back(line);
    if (line.rfind("INFO Please insert the master CD", 0) == 0) b.closeReaderWhenOpened();
    if (isFinalLine(line)) break;
  }
  return r;
}

TEST(CopyTest, CdrdaoCopyAndItsFailure) {
  REQUIRE_TOOLS();
  CopyBox b({"cdrdao = on"});
  std::string master = b.insertMaster();
  Client c = b.box->connect();

  // A write error half way: the copy fails with cdrdao's last line, and the
  // disc is recorded with it.
  b.vdrive("fault 0 sense");
  Reply failed = copyOnce(b, c);
  ASSERT_FALSE(failed.lines.empty());
  EXPECT_EQ(failed.finalLine(), "ERR ERROR: Writing failed.");
  // Records carry the message with "_" for each blank, and no preparation time.
  std::string records = b.box->read("log/sessions");
  EXPECT_NE(records.find(format("%-20s 00:00:00 ", "unknown")), std::string::npos) << records;
  EXPECT_NE(records.find(" C ERROR:_Writing_failed.\n"), std::string::npos) << records;

  // The drives are free again: the next copy gives the master's twin.
  std::vector<std::string> before = b.discs();
  Reply ok = copyOnce(b, c);
  ASSERT_FALSE(ok.lines.empty());
  EXPECT_EQ(ok.finalLine(), "OK cdrecord success");
  std::vector<std::string> added;
  for (const std::string& d : b.discs())
    if (std::find(before.begin(), before.end(), d) == before.end()) added.push_back(d);
  ASSERT_EQ(added.size(), 1u);
  std::string copy = testutil::readText(added[0]);
  std::string want = testutil::readText(master);
  ASSERT_GE(copy.size(), want.size());
  EXPECT_TRUE(copy.compare(0, want.size(), want) == 0) << "the cdrdao copy differs from the master";
}

TEST(BlankTest, PelorinBlankKindsAndARefusedDisc) {
  REQUIRE_TOOLS();
  CopyBox b({}, "CD-RW");
  int status = -1;
  std::string out = b.pelorin("blank all", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("blanking"), std::string::npos) << out;
  EXPECT_NE(out.find("done: cdrecord success"), std::string::npos) << out;

  out = b.pelorin("blank", &status);  // fast by default
  EXPECT_EQ(status, 0) << out;

  // A CD-R cannot be blanked: the drive's refusal reaches the user.
  b.vdrive("autoload CD-R");
  b.vdrive("remove 0");
  out = b.pelorin("blank fast", &status);
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("pelorin: blank failed:"), std::string::npos) << out;

  out = b.pelorin("blank sideways", &status);
  EXPECT_EQ(status, 2) << out;
}

TEST(VerifyTest, PelorinBurnVerifiesAndCountsAByteChangedByHand) {
  REQUIRE_TOOLS();
  // The second burn's verification first changes one byte of one file's
  // content on the written disc, as a hand with a disc editor would.
  // Removed after the daemon has ended (declared before the box).
  testutil::TempDir tmp;
  const std::string root = tmp.path();
  std::string changer = root + "/change-then-verify";
  {
    std::ostringstream s;
    s << "#!/bin/sh\n"
      << "for dev; do :; done\n"  // the last argument: the writer's disc
      << "if [ -e " << shellQuote(root + "/armed") << " ]; then\n"
      << "  at=$(grep -obUaF 'CHANGE-ME' \"$dev\" | head -n 1 | cut -d: -f1)\n"
      << "  [ -n \"$at\" ] && printf 'X' | dd of=\"$dev\" bs=1 seek=\"$at\" conv=notrunc 2>/dev/null\n"
      << "fi\n"
      << "exec " << shellQuote(buildDir() + "/bin/Orvcheck") << " \"$@\"\n";
    testutil::writeScript(changer, s.str());
  }
  CopyBox b({"verifyPath = " + changer});
  std::string src = b.box->path("home/folder");
  fs::create_directories(src + "/sub");
  std::ofstream(src + "/a.txt") << "first file\n";
  std::ofstream(src + "/sub/b.txt") << "second file: CHANGE-ME\n";

  int status = -1;
  std::string out = b.pelorin("burn --verify " + shellQuote(src), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("verifying"), std::string::npos) << out;
  EXPECT_NE(out.find("done: cdrecord success"), std::string::npos) << out;

  std::ofstream(root + "/armed") << "1\n";
  out = b.pelorin("burn --verify " + shellQuote(src), &status);
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("burn failed: 1 verify errors"), std::string::npos) << out;
  EXPECT_NE(out.find("error: "), std::string::npos) << out;  // what differs is shown
  EXPECT_NE(b.box->read("log/sessions").find(" S 1_verify_errors\n"), std::string::npos)
      << b.box->read("log/sessions");
}

// A verification tool that falls silent (one stuck in a disc its reader
// follows without end) is killed after verifyTimeout seconds, and the disc
// fails with a sentence that says so.
TEST(VerifyTest, SilentVerificationToolIsKilledAndFailsTheDisc) {
  REQUIRE_TOOLS();
  testutil::TempDir dir;
  const std::string stuck = dir.file("stuck-check"), pidFile = dir.file("pid");
  {
    std::ostringstream s;
    s << "#!/bin/sh\n"
      << "echo $$ > " << shellQuote(pidFile) << "\n"
      << "echo 'comparing'\n"
      << "exec sleep 600\n";
    testutil::writeScript(stuck, s.str());
  }
  CopyBox b({"verifyPath = " + stuck, "verifyTimeout = 2"});
  std::string src = b.box->path("home/folder");
  fs::create_directories(src);
  std::ofstream(src + "/a.txt") << "first file\n";

  int status = -1;
  const std::string out = b.pelorin("burn --verify " + shellQuote(src), &status);
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("verification stopped: Orvcheck printed nothing for 2 seconds"), std::string::npos)
      << out;
  EXPECT_NE(
      b.box->read("log/sessions").find(" S verification_stopped:_Orvcheck_printed_nothing_for_2_seconds\n"),
      std::string::npos)
      << b.box->read("log/sessions");
  // Killed and collected before the answer.
  const pid_t pid = static_cast<pid_t>(std::stol(testutil::readText(pidFile)));
  EXPECT_NE(::kill(pid, 0), 0) << "the tool " << pid << " still runs";
}

}  // namespace
}  // namespace orv
