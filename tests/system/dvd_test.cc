// DVD burns against the virtual DVD+RW writer: a new DVD+RW and a grown one
// read back with isoinfo, the format path, the growisofs argument lists
// (read from recording wrappers), a sense error, a DVD+R on the CD path, an
// image beyond 2 GiB, the DVD+RW flag in the greeting and on the status
// page, and `pelorin burn --dvd` end to end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "client/client.h"
#include "tests/system/http_get.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Compares whole lines, so a hint with anything added to it does not match. Where the rest of a
// line varies, the tests use anyStartsWith.
bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// rfind with start position 0 can match only at the front of the line, so the prefix appearing
// further in does not count.
bool anyStartsWith(const std::vector<std::string>& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

// A daemon on one virtual DVD+RW writer whose tools are recording
// wrappers: each call appends "tool <arg1> <arg2> ..." to calls.log, then
// runs the virtual drive's tool. The disc stays in the writer.
class DvdBox {
 public:
  explicit DvdBox(const std::string& autoload, std::vector<std::string> extra = {}) {
    SandboxOptions options;
    options.dvdWriter = true;
    options.autoload = autoload;
    options.config = recorder_.config();
    for (const char* line : {"ejectOnDone = off", "ejectOnReservation = off", "verify = off"})
      options.config.push_back(line);
    for (std::string& line : extra) options.config.push_back(std::move(line));
    box = std::make_unique<Sandbox>(options);
  }
  // The daemon ends before the stand-ins go.
  ~DvdBox() { box.reset(); }
  DvdBox(const DvdBox&) = delete;
  DvdBox& operator=(const DvdBox&) = delete;

  std::vector<std::string> calls(const std::string& tool) const { return recorder_.calls(tool); }
  void clearCalls() const { recorder_.clear(); }
  std::string vdrive(const std::string& args) const { return box->vdrive(args); }
  std::string disc() const { return box->path("vdrive/dev/scd0"); }
  std::string device() const { return box->path("vdrive/dev/scd0"); }
  std::vector<std::string> records() const { return box->lines("log/sessions"); }

  std::unique_ptr<Sandbox> box;

 private:
  ToolRecorder recorder_{{{"growisofs", "growisofsPath"},
                          {"dvd+rw-format", "DVDplusRW_formatPath"},
                          {"cdrecord", "cdrecordPath"},
                          {"mkisofs", "mkisofsPath"}}};
};

// Connects at level 4 and opens a session with Rock Ridge names and `files`.
Client sessionWith(const Sandbox& box, const std::vector<std::pair<std::string, std::string>>& files) {
  return openSession(box, files, {"setRockRidge"});
}

// Why the tests cannot run here, or empty.
std::string missingTool() {
  if (!haveVirtualDrive()) return "the virtual drive is not built";
  if (findProgram("isoinfo").empty()) return "isoinfo is not installed";
  return std::string();
}

#define REQUIRE_DVD_TOOLS()                \
  do {                                     \
    std::string why = missingTool();       \
    if (!why.empty()) GTEST_SKIP() << why; \
  } while (false)

TEST(DvdBurnTest, NewDVDplusRWThenGrownKeepsTheFirstSessionsFiles) {
  REQUIRE_DVD_TOOLS();
  // Image file mode: the growisofs list must still carry no "-o".
  DvdBox b("DVD+RW", {"imageOnTheFly = off"});
  Reply greeting;
  Client probe = b.box->connect(&greeting);
  EXPECT_TRUE(has(greeting.lines, "HINT DVDplusRWSupport")) << joined(greeting.lines);
  EXPECT_NE(visibleText(httpGet(b.box->port(), "/status.html").body).find("VW-DVD+RW16 1.00 (DVD+RW)"),
            std::string::npos);

  {
    Client c = sessionWith(*b.box, {{"docs/first.txt", "one\n"}});
    ASSERT_TRUE(c.command("setMedium DVDplusRW").ok());
    ASSERT_TRUE(c.command("setBlankTOC").ok());
    Reply r = c.command("burnSession");
    ASSERT_TRUE(r.ok()) << joined(r.lines);
    EXPECT_EQ(r.text(), "cdrecord success");
    std::vector<std::string> hints = r.texts("HINT");
    EXPECT_TRUE(has(hints, "cdrecord started")) << joined(hints);
    EXPECT_FALSE(has(hints, "making image")) << "growisofs runs mkisofs itself";
    EXPECT_TRUE(has(hints, "percentDone 100")) << joined(hints);
    EXPECT_TRUE(anyStartsWith(hints, "capacity 4590208 4590208 ")) << joined(hints);
    EXPECT_FALSE(r.texts("MKISOFS").empty()) << "protocol level 4 shows the tool lines";
  }
  std::vector<std::string> grow = b.calls("growisofs");
  ASSERT_EQ(grow.size(), 1u);
  EXPECT_EQ(
      grow[0].rfind(
          "growisofs <-Z> <" + b.device() + "> <-force> <-input-charset> <iso8859-1> <-follow-links> ", 0),
      0u)
      << grow[0];
  EXPECT_EQ(grow[0].find("<-o>"), std::string::npos) << grow[0];
  EXPECT_EQ(grow[0].substr(grow[0].size() - 3), "<.>") << grow[0];
  for (const std::string& call : b.calls("mkisofs"))
    EXPECT_EQ(call.find("<-p>"), std::string::npos) << "the server makes no image itself: " << call;
  EXPECT_TRUE(b.calls("dvd+rw-format").empty());
  for (const std::string& call : b.calls("cdrecord"))
    EXPECT_EQ(call.find("<-data>"), std::string::npos) << "no cdrecord write: " << call;
  EXPECT_EQ(isoNames(b.disc(), "-R"), "/docs\n/docs/first.txt\n");

  b.clearCalls();
  {
    Client c = sessionWith(*b.box, {{"second.txt", "two\n"}});
    ASSERT_TRUE(c.command("setMedium DVDplusRW").ok());
    Reply r = c.command("burnSession");
    ASSERT_TRUE(r.ok()) << joined(r.lines);
    // The percentages count from growisofs's multisession run.
    std::vector<std::string> hints = r.texts("HINT");
    EXPECT_TRUE(anyStartsWith(hints, "percentDone ")) << joined(hints);
  }
  grow = b.calls("growisofs");
  ASSERT_EQ(grow.size(), 1u);
  EXPECT_EQ(
      grow[0].rfind("growisofs <-M> <" + b.device() + "> <-input-charset> <iso8859-1> <-follow-links> ", 0),
      0u)
      << grow[0];
  EXPECT_EQ(isoNames(b.disc(), "-R"), "/docs\n/docs/first.txt\n/second.txt\n");
  EXPECT_NE(b.box->logText().find(" MB already in use"), std::string::npos);

  std::vector<std::string> records = b.records();
  ASSERT_EQ(records.size(), 2u);
  for (const std::string& r : records) EXPECT_EQ(r.substr(r.size() - 5), " S OK") << r;
}

TEST(DvdBurnTest, FormatFirstThenANewFileSystem) {
  REQUIRE_DVD_TOOLS();
  DvdBox b("DVD+RW");
  Client c = sessionWith(*b.box, {{"f.txt", "formatted\n"}});
  ASSERT_TRUE(c.command("setMedium DVDplusRW").ok());
  ASSERT_TRUE(c.command("setFormat").ok());
  Reply r = c.command("burnSession");
  ASSERT_TRUE(r.ok()) << joined(r.lines);
  EXPECT_EQ(b.calls("dvd+rw-format"), std::vector<std::string>{"dvd+rw-format <" + b.device() + ">"});
  std::vector<std::string> grow = b.calls("growisofs");
  ASSERT_EQ(grow.size(), 1u);
  EXPECT_EQ(
      grow[0].rfind("growisofs <-Z> <" + b.device() + "> <-input-charset> <iso8859-1> <-follow-links> ", 0),
      0u)
      << grow[0];
  // The formatter's own percentages come before growisofs's.
  std::vector<std::string> hints = r.texts("HINT");
  auto started = std::find(hints.begin(), hints.end(), "cdrecord started");
  ASSERT_NE(started, hints.end());
  EXPECT_NE(std::find(started, hints.end(), "percentDone 50.000000"), hints.end()) << joined(hints);
  EXPECT_EQ(isoNames(b.disc(), "-R"), "/f.txt\n");
}

TEST(DvdBurnTest, SenseErrorFailsTheJobWithTheLine) {
  REQUIRE_DVD_TOOLS();
  DvdBox b("DVD+RW");
  b.vdrive("fault 0 sense");
  Client c = sessionWith(*b.box, {{"f.txt", std::string(300000, 'x')}});
  ASSERT_TRUE(c.command("setMedium DVDplusRW").ok());
  Reply r = c.command("burnSession");
  ASSERT_FALSE(r.ok()) << joined(r.lines);
  EXPECT_EQ(r.text().rfind(":-[ LBA=", 0), 0u) << r.finalLine();
  std::vector<std::string> records = b.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find(" S :-[_LBA="), std::string::npos) << records[0];
  // The writer is free again.
  ASSERT_TRUE(c.command("newSession").ok());
  ASSERT_TRUE(c.putFile("g.txt", "good").ok());
  ASSERT_TRUE(c.command("setMedium DVDplusRW").ok());
  ASSERT_TRUE(c.command("setBlankTOC").ok());
  Reply again = c.command("burnSession");
  EXPECT_TRUE(again.ok()) << joined(again.lines);
}

// A DVD burn onto the CD-R in the writer: growisofs refuses the disc, and
// the burn fails with its complaint and records no bytes (never the 4.7 GB
// it assumed), both in the usage record and on the status page.
TEST(DvdBurnTest, DvdBurnOntoACdFailsAndRecordsNothingWritten) {
  REQUIRE_DVD_TOOLS();
  DvdBox b("CD-R");
  Client c = sessionWith(*b.box, {{"f.txt", "on a CD?\n"}});
  ASSERT_TRUE(c.command("setMedium DVDplusRW").ok());
  Reply r = c.command("burnSession");
  ASSERT_FALSE(r.ok()) << joined(r.lines);
  EXPECT_EQ(r.text().rfind(":-(", 0), 0u) << r.finalLine();
  EXPECT_NE(r.text().find("not recognized as recordable DVD"), std::string::npos) << r.finalLine();
  std::vector<std::string> records = b.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find(" 0 S :-("), std::string::npos) << records[0];
  const std::string page = visibleText(httpGet(b.box->port(), "/status.html").body);
  EXPECT_NE(page.find("not recognized as recordable DVD"), std::string::npos) << page;
  EXPECT_EQ(page.find(std::to_string(2295104LL * 2048)), std::string::npos) << "the assumed capacity: " << page;

  // pelorin says it in a sentence, with the tool's words behind it.
  const std::string src = b.box->path("src");
  fs::create_directories(src);
  std::ofstream(src + "/g.txt") << "g\n";
  int status = -1;
  std::string out = b.box->pelorin("burn --dvd " + shellQuote(src), &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("pelorin: burn failed: the disc in the writer is not a writable DVD: put a DVD+RW in, or burn a "
                     "CD without --dvd (:-("),
            std::string::npos)
      << out;
  records = b.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(records[1].find(" 0 S :-("), std::string::npos) << records[1];
}

TEST(DvdBurnTest, DVDplusRFollowsTheCDPath) {
  REQUIRE_DVD_TOOLS();
  DvdBox b("DVD+R");
  Client c = sessionWith(*b.box, {{"r.txt", "dvd+r\n"}});
  ASSERT_TRUE(c.command("setMedium DVDplusR").ok());
  Reply r = c.command("burnSession");
  ASSERT_TRUE(r.ok()) << joined(r.lines);
  std::vector<std::string> hints = r.texts("HINT");
  for (const char* h : {"making image", "image ready", "cdrecord started"}) EXPECT_TRUE(has(hints, h)) << h;
  EXPECT_TRUE(b.calls("growisofs").empty());
  for (const std::string& call : b.calls("mkisofs")) EXPECT_EQ(call.find("<-C>"), std::string::npos) << call;
  EXPECT_FALSE(anyStartsWith(b.calls("cdrecord"), "cdrecord <dev=0,0,0> <-msinfo>"))
      << "no msinfo on a DVD+R";
  bool wrote = false;
  for (const std::string& call : b.calls("cdrecord"))
    wrote = wrote || call.find("<-data>") != std::string::npos;
  EXPECT_TRUE(wrote) << joined(b.calls("cdrecord"));
  EXPECT_EQ(isoNames(b.disc(), "-R"), "/r.txt\n");
}

// A sparse image of just over 2 GiB linked into the session and written with the
// laser off: growisofs reads it all (holes read fast) and writes nothing,
// so the byte counts beyond 2 GiB come through without filling the disk.
TEST(DvdBurnTest, ImageBeyondTwoGiBReportsItsProgress) {
  REQUIRE_DVD_TOOLS();
  DvdBox b("DVD+RW");
  const long long size = (2LL << 30) + (32LL << 20);
  { std::ofstream big(b.box->path("export/big.iso")); }
  ASSERT_EQ(::truncate(b.box->path("export/big.iso").c_str(), size), 0);
  Client c = b.box->connect();
  ASSERT_TRUE(c.command("setProtocol 4").ok());
  c.setProtocol(4);
  ASSERT_TRUE(c.command("newSession").ok());
  ASSERT_TRUE(c.command("linkTrack big.iso iso").ok());
  ASSERT_TRUE(c.command("setMedium DVDplusRW").ok());
  ASSERT_TRUE(c.command("setLaserOff").ok());
  Reply r = c.command("burnSession");
  ASSERT_TRUE(r.ok()) << joined(r.lines);
  std::vector<std::string> grow = b.calls("growisofs");
  ASSERT_EQ(grow.size(), 1u);
  EXPECT_NE(grow[0].find("growisofs <-Z> <" + b.device() + "="), std::string::npos) << grow[0];
  EXPECT_NE(grow[0].find(".iso> <-dry-run>"), std::string::npos) << grow[0];
  std::vector<std::string> hints = r.texts("HINT");
  for (const char* p : {"percentDone 50.000000", "percentDone 70.000000", "percentDone 99.000000"})
    EXPECT_TRUE(has(hints, p)) << p << "\n" << joined(hints);
  for (const std::string& h : hints) EXPECT_EQ(h.find("percentDone -"), std::string::npos) << h;
  EXPECT_NE(joined(r.texts("MKISOFS")).find(format("/%lld (", size)), std::string::npos);
}

// The real thing: 3 GiB uploaded and written. Only with ORVANE_BIG_TESTS=1
// and room for the image, the spool copy and the disc file.
TEST(DvdBurnTest, BigImageUploadedAndWritten) {
  REQUIRE_DVD_TOOLS();
  const char* big = getenv("ORVANE_BIG_TESTS");
  if (!big || std::string(big) != "1") GTEST_SKIP() << "set ORVANE_BIG_TESTS=1 to upload and write 3 GiB";
  struct statvfs fsInfo;
  const long long size = 3LL << 30;
  if (::statvfs("/tmp", &fsInfo) != 0 ||
      static_cast<long long>(fsInfo.f_bavail) * static_cast<long long>(fsInfo.f_frsize) <
          3 * size + (1LL << 30))
    GTEST_SKIP() << "not enough room in /tmp for three copies of 3 GiB";
  DvdBox b("DVD+RW", {"maxMBytesPerSession = 4000", "maxMBytesInSpoolDir = 9000", "reservedMBytes = 0"});

  // An ISO holding one file of nearly 3 GiB (sparse in the source folder).
  const std::string src = b.box->path("big-src");
  fs::create_directories(src);
  { std::ofstream f(src + "/data.bin"); }
  ASSERT_EQ(::truncate((src + "/data.bin").c_str(), size - (4 << 20)), 0);
  const std::string image = b.box->path("big.iso");
  int status = -1;
  capture(
      "genisoimage -quiet -allow-limited-size -R -o " + shellQuote(image) + " " + shellQuote(src) + " 2>&1",
      &status);
  ASSERT_EQ(status, 0);
  fs::remove_all(src);

  std::string out = b.box->pelorin("burn --dvd --new " + shellQuote(image), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("done: cdrecord success"), std::string::npos) << out;
  std::string listing = capture("isoinfo -R -l -i " + shellQuote(b.disc()) + " 2>&1");
  EXPECT_NE(listing.find(std::to_string(size - (4 << 20))), std::string::npos) << listing;
}

TEST(DvdBurnTest, PelorinBurnsAndGrowsADVDplusRW) {
  REQUIRE_DVD_TOOLS();
  DvdBox b("DVD+RW");
  const std::string src = b.box->path("src");
  fs::create_directories(src + "/one");
  std::ofstream(src + "/one/a.txt") << "a\n";
  int status = -1;
  std::string out = b.box->pelorin("burn --dvd --new " + shellQuote(src + "/one"), &status);
  ASSERT_EQ(status, 0) << out;
  // growisofs's percentages show as the writing's progress.
  EXPECT_NE(out.find("\nwriting 100%\n"), std::string::npos) << out;
  EXPECT_NE(out.find("done: cdrecord success"), std::string::npos) << out;
  EXPECT_EQ(isoNames(b.disc(), "-R"), "/a.txt\n");

  fs::create_directories(src + "/two");
  std::ofstream(src + "/two/b.txt") << "b\n";
  out = b.box->pelorin("burn --dvd " + shellQuote(src + "/two"), &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(isoNames(b.disc(), "-R"), "/a.txt\n/b.txt\n");

  out = b.box->pelorin("burn --format " + shellQuote(src + "/two"), &status);
  EXPECT_NE(status, 0);
  EXPECT_NE(out.find("--format needs --dvd"), std::string::npos) << out;
}

}  // namespace
}  // namespace orv
