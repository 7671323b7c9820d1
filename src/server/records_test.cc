// Usage record lines, the failure notice, the statistics hook and lineStr.
#include "server/records.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

#include "base/format.h"
#include "base/testutil.h"
#include "base/timestamp.h"
#include "config/config.h"
#include "config/config_holder.h"

namespace orv {
namespace {

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { config_.logDir = dir_.path(); }

  std::string read(const std::string& name) const { return testutil::readText(dir_.file(name)); }

  struct Mail {
    std::string subject, address, text;
  };
  MailFunction recorder() {
    return [this](const std::string& s, const std::string& a, const std::string& t) {
      mails_.push_back({s, a, t});
      return true;
    };
  }

  testutil::TempDir dir_;
  Config config_{"/nonexistent/config"};
  // Publishes the fixture's own Config (not owned), which each test sets up
  // before it builds its Records.
  ConfigHolder configs_{ConfigHolder::Snapshot(ConfigHolder::Snapshot(), &config_)};
  std::vector<Mail> mails_;
};

TEST(RecordsTimeTest, BytesWrittenIn64Bits) {
  struct Case {
    long long total, current, remaining;
    int sector;
    int64_t bytes;
  } cases[] = {
      {0, 200000, 50000, 2048, 307200000LL},
      {0, 50000, 50000, 2048, 0},
      {0, 100, 200, 2048, 0},
      {0, 2295104, 0, 2048, 4700372992LL},  // a full DVD passes 2 GiB
      {0, 1000, 0, 2352, 2048000LL},        // (2352 / 512) = 4 in integer arithmetic
  };
  for (const Case& c : cases) {
    MediumFacts m;
    m.currentBlocks = c.current;
    m.remainingBlocks = c.remaining;
    m.sectorSize = c.sector;
    EXPECT_EQ(bytesWritten(m), c.bytes) << c.current << " " << c.remaining << " " << c.sector;
  }
}

TEST(RecordsTimeTest, LineFormats) {
  time_t start = 1050000000;
  std::string line = Records::connectsLine(start, start + 3725, "joe", 12345);
  EXPECT_EQ(line, stamp(start) + " joe                  01:02:05      12345\n");
  EXPECT_TRUE(std::regex_match(stamp(start), std::regex(R"(\d{8} \d\d:\d\d:\d\d)")));
  EXPECT_EQ(Records::connectsLine(start, start, "a\nb", 5000000000LL), stamp(start) + " a_b                  00:00:00 5000000000\n");

  DiscRecord d;
  d.connectionStart = start;
  d.sessionOpened = start + 10;
  d.jobStart = start + 70;
  d.writingStart = start + 100;
  d.userID = "joe";
  d.kind = DiscKind::DataSession;
  d.result = "write error at track 2";
  d.medium.currentBlocks = 200000;
  d.medium.remainingBlocks = 50000;
  d.medium.totalBlocks = 359844;
  d.medium.manufacturer = 7;
  d.medium.erasable = true;
  d.medium.writeSpeed = 16;
  EXPECT_EQ(Records::sessionsLine(d, start + 160),
            stamp(start) + " joe                  00:01:00 00:01:00  307200000 S write_error_at_track_2\n");
  EXPECT_EQ(Records::cdInfosLine(d), "7      -1   -1        unknown RW 359844 200000  50000 16 write_error_at_track_2\n");
}

// A user ID is one field however it was composed: blanks, tabs and other
// separators from decoded escapes never add fields that a reader of the
// record would take for figures.
TEST(RecordsTimeTest, UserIDsStayOneField) {
  struct Case {
    std::string userID, field;
  } cases[] = {
      {"a b", "a_b"},
      {"x 00:00:00 00:00:00 99999999999999999999 S OK", "x_00:00:00_00:00:00_99999999999999999999_S_OK"},
      {"t\tab", "t_ab"},
      {"cr\rlf\n", "cr_lf_"},
      {"", "_"},
  };
  time_t start = 1050000000;
  for (const Case& c : cases) {
    std::string pad = c.field.size() < 20 ? std::string(20 - c.field.size(), ' ') : std::string();
    EXPECT_EQ(Records::connectsLine(start, start, c.userID, 7), stamp(start) + " " + c.field + pad + " 00:00:00          7\n")
        << c.userID;
    DiscRecord d;
    d.connectionStart = d.sessionOpened = d.jobStart = d.writingStart = start;
    d.userID = c.userID;
    d.result = "OK";
    EXPECT_EQ(Records::sessionsLine(d, start), stamp(start) + " " + c.field + pad + " 00:00:00 00:00:00          0 S OK\n")
        << c.userID;
  }
}

TEST_F(RecordsTest, ConnectionLineIsAppended) {
  Records records(configs_, recorder());
  records.recordConnection(time(nullptr), "unknown", 0);
  records.recordConnection(time(nullptr), "joe", 42);
  std::string text = read("connects");
  std::regex lines(R"(\d{8} \d\d:\d\d:\d\d unknown {14}\d\d:\d\d:\d\d {10}0\n)"
                   R"(\d{8} \d\d:\d\d:\d\d joe {18}\d\d:\d\d:\d\d {9}42\n)");
  EXPECT_TRUE(std::regex_match(text, lines)) << text;
}

TEST_F(RecordsTest, FailedDiscIsMailedAndCounted) {
  config_.eMailOnError = "admin@example.org";
  Records records(configs_, recorder());
  std::vector<DiscStatistic> stats;
  records.setStatisticsHook([&](const DiscStatistic& s) { stats.push_back(s); });

  DiscRecord d;
  d.connectionStart = time(nullptr);
  d.userID = "joe";
  d.clientUser = "jo";
  d.peerAddress = "10.0.0.1";
  d.kind = DiscKind::Copy;
  d.result = "write error at track 2";
  records.recordDisc(d);
  d.result = "OK";
  records.recordDisc(d);

  ASSERT_EQ(mails_.size(), 1u);  // a successful disc sends no notice
  EXPECT_EQ(mails_[0].subject, "CD-Writer-Error");
  EXPECT_EQ(mails_[0].address, "admin@example.org");
  EXPECT_EQ(mails_[0].text, stamp(d.connectionStart) + " joe C write error at track 2\n");

  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats[0].who, "jo@10.0.0.1");
  EXPECT_EQ(stats[0].result, "write error at track 2");
  EXPECT_EQ(stats[0].date.size(), 8u);
  EXPECT_TRUE(std::regex_match(stats[0].time, std::regex(R"(\d\d:\d\d:\d\d)")));

  std::string sessions = read("sessions"), infos = read("CDinfos");
  EXPECT_NE(sessions.find(" C write_error_at_track_2\n"), std::string::npos) << sessions;
  EXPECT_NE(sessions.find(" C OK\n"), std::string::npos) << sessions;
  EXPECT_NE(infos.find(" write_error_at_track_2\n"), std::string::npos) << infos;
  EXPECT_EQ(std::count(infos.begin(), infos.end(), '\n'), 2) << infos;
}

TEST_F(RecordsTest, NoNoticeWithoutAddress) {
  Records records(configs_, recorder());
  DiscRecord d;
  d.result = "failed";
  records.recordDisc(d);
  EXPECT_TRUE(mails_.empty());
}

TEST_F(RecordsTest, LineStrFilesAreNumbered) {
  Records records(configs_, recorder());
  LineStrQuota quota;
  records.saveLineStr("bogus command", quota);
  records.saveLineStr("another", quota);
  std::string first = format("lineStr/pid%04d.000", static_cast<int>(getpid()));
  std::string second = format("lineStr/pid%04d.001", static_cast<int>(getpid()));
  std::string text = read(first);
  ASSERT_EQ(text.size(), 1024u);
  EXPECT_EQ(text.substr(0, 14), std::string("bogus command\0", 14));
  EXPECT_EQ(text.find_first_not_of('\0', 13), std::string::npos);  // zero padded, nothing older leaks
  EXPECT_EQ(read(second).substr(0, 7), "another");
}

// Any client can send unknown commands without a login: the copies are
// bounded per connection and in number of files, and the log says once per
// connection that its lines are dropped.
TEST_F(RecordsTest, LineStrCopiesAreBounded) {
  testutil::LogCapture capture(3);
  Records records(configs_, recorder(), LineStrLimits{3, 5});
  LineStrQuota first, second;
  for (int i = 0; i < 20; ++i) records.saveLineStr(format("first %d", i), first);
  for (int i = 0; i < 3; ++i) records.saveLineStr(format("second %d", i), second);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir_.file("lineStr"))) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  std::vector<std::string> expected;
  for (int i = 0; i < 5; ++i) expected.push_back(format("pid%04d.%03d", static_cast<int>(getpid()), i));
  EXPECT_EQ(files, expected);
  // Six lines went into five files: the sixth replaced the oldest.
  auto text = [&](int n) {
    std::string t = read("lineStr/" + expected[static_cast<size_t>(n)]);
    return t.substr(0, t.find('\0'));
  };
  EXPECT_EQ(text(0), "second 2");
  EXPECT_EQ(text(1), "first 1");
  EXPECT_EQ(text(4), "second 1");
  std::string log = testutil::readText(capture.path());
  auto count = [&](const std::string& part) {
    int n = 0;
    for (size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("further lines are not saved"), 1) << log;
  EXPECT_EQ(count("each new one replaces the oldest"), 1) << log;
}

// The bound on the number of files holds for the folder, whichever
// process saved them: copies left by earlier runs (here seven, more than
// the bound, as every restart used to add its own) count, and the oldest
// of them go first. Other files in the folder are left alone.
TEST_F(RecordsTest, LineStrBoundHoldsForTheFolderAcrossRestarts) {
  const std::string dir = dir_.file("lineStr");
  std::filesystem::create_directories(dir);
  std::vector<std::string> earlier;
  for (int i = 0; i < 7; ++i) {
    earlier.push_back(format("pid%04d.%03d", 1, i));
    std::ofstream(dir + "/" + earlier.back()) << "old";
    const struct timespec times[2] = {{1000 + i, 0}, {1000 + i, 0}};  // older the lower i
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir + "/" + earlier.back()).c_str(), times, 0), 0);
  }
  std::ofstream(dir + "/notes.txt") << "kept";
  testutil::LogCapture capture(3);
  Records records(configs_, recorder(), LineStrLimits{10, 5});
  LineStrQuota quota;
  for (int i = 0; i < 3; ++i) records.saveLineStr(format("line %d", i), quota);

  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(dir)) files.push_back(e.path().filename());
  std::sort(files.begin(), files.end());
  std::vector<std::string> expected = {"notes.txt", earlier[5], earlier[6]};
  for (int i = 0; i < 3; ++i) expected.push_back(format("pid%04d.%03d", static_cast<int>(getpid()), i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(files, expected);
  EXPECT_EQ(read("lineStr/notes.txt"), "kept");
  std::string log = testutil::readText(capture.path());
  EXPECT_NE(log.find("each new one replaces the oldest"), std::string::npos) << log;
}

}  // namespace
}  // namespace orv
