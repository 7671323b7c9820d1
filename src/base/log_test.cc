// Tests of the log: level rule, line format, repeat compression, newline
// replacement, trace tags and reopening a renamed file.
#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "base/sys.h"
#include "base/testutil.h"

namespace orv {
namespace {

class LogTest : public ::testing::Test {
 protected:
  LogTest() { log_.open(false, path()); }
  std::string path() const { return dir_.file("log"); }
  std::vector<std::string> lines() const { return testutil::readLines(path()); }
  // The text after the "hhmmss Tnnnnn Lx " prefix, or the whole line.
  static std::string body(const std::string& line) {
    auto parsed = testutil::parseLogLine(line);
    return parsed ? parsed->text : line;
  }
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) out.push_back(body(l));
    return out;
  }

  testutil::TempDir dir_;
  Log log_;
};

TEST_F(LogTest, LineFormatCarriesTimeThreadAndLevel) {
  log_.setLevel(3);
  log_.note(3, "command: <%s>", "noop");
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 1u);
  auto line = testutil::parseLogLine(got[0]);
  ASSERT_TRUE(line) << got[0];
  EXPECT_EQ(line->level, '3');
  EXPECT_EQ(line->text, "command: <noop>");
  EXPECT_LT(line->hour, 24);
  EXPECT_LT(line->minute, 60);
  EXPECT_LT(line->second, 61);
  EXPECT_EQ(line->thread, threadNumber());
  EXPECT_EQ(got[0].substr(6, 2), " T");
  EXPECT_GE(got[0].find(" L3 "), 13u) << "thread number padded to five digits";
}

TEST_F(LogTest, LevelsAboveThresholdAreDropped) {
  log_.setLevel(1);
  for (int level = 4; level >= 1; --level) log_.note(level, "at level %d", level);
  EXPECT_EQ(bodies(), std::vector<std::string>{"at level 1"});
  log_.setLevel(4);
  log_.write(5, "five");
  log_.write(4, "four");
  EXPECT_EQ(bodies(), (std::vector<std::string>{"at level 1", "four"}));
}

TEST_F(LogTest, RepeatedMessageIsCountedAndTraceLinesDoNotInterrupt) {
  log_.setLevel(3);
  log_.setDebug("X");
  for (int i = 0; i < 5; ++i) {
    log_.write(3, "same");
    if (i == 2) log_.trace("X", "in between");
  }
  log_.write(3, "other");
  EXPECT_EQ(bodies(), (std::vector<std::string>{"same", "in between", "repeated 4 times", "other"}));
}

TEST_F(LogTest, NewlinesBecomeBreaks) {
  log_.write(1, "one\ntwo\nthree");
  EXPECT_EQ(bodies(), std::vector<std::string>{"one<br>two<br>three"});
  // Trace lines keep their newlines.
  log_.setDebug("T");
  log_.trace("T", "a%sb", "\n");
  EXPECT_EQ(lines().size(), 3u);
}

// A client's CR, ESC or other control character never reaches the file raw:
// it could hide or rewrite a line on the terminal that shows the log.
TEST_F(LogTest, ControlCharactersAreWrittenInCaretForm) {
  struct Case {
    std::string message, written;
  } cases[] = {
      {"a\rb", "a^Mb"},
      {"name \x1b[2J", "name ^[[2J"},
      {"tab\there", "tab^Ihere"},
      {std::string("nul\x01\x7f"), "nul^A^?"},
      {"utf8 \xc3\xa9", "utf8 \xc3\xa9"},
  };
  for (const Case& c : cases) log_.write(1, c.message);
  log_.setDebug("T");
  log_.trace("T", "trace\r%s", "\x1b");
  std::vector<std::string> got = bodies();
  ASSERT_EQ(got.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(got[i], cases[i].written) << cases[i].written;
  EXPECT_EQ(got.back(), "trace^M^[");
}

TEST_F(LogTest, TraceTagsAreEnabledByDebugOrLevelNine) {
  log_.setLevel(1);
  log_.setDebug("Process,Server::noDisc()");
  log_.trace("threads", "not enabled");
  log_.trace("Process", "enabled by a list entry");
  log_.trace("Server::noDisc", "enabled by a substring");
  log_.setDebug("threads");
  log_.trace("threads", "terminated");
  log_.setDebug("");
  log_.trace("threads", "disabled again");
  log_.setLevel(9);
  log_.trace("anything", "every tag at level 9");
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), 4u);
  for (const auto& l : got) {
    auto line = testutil::parseLogLine(l);
    ASSERT_TRUE(line) << l;
    EXPECT_EQ(line->level, '*') << l;
  }
  EXPECT_EQ(bodies(), (std::vector<std::string>{"enabled by a list entry", "enabled by a substring",
                                                "terminated", "every tag at level 9"}));
}

TEST_F(LogTest, TraceTextNeedsLevelNine) {
  log_.setLevel(8);
  log_.setDebug("HTTP");
  log_.traceText("HTTP", "dropped by the level rule");
  log_.setLevel(9);
  log_.traceText("HTTP", "GET /");
  ASSERT_EQ(lines().size(), 1u);
  auto line = testutil::parseLogLine(lines()[0]);
  ASSERT_TRUE(line) << lines()[0];
  EXPECT_EQ(line->level, '9');
  EXPECT_EQ(line->text, "HTTP GET /");
}

TEST_F(LogTest, ReopenWritesToNewFileAfterRename) {
  log_.write(1, "before");
  std::string old = dir_.file("log.0");
  ASSERT_EQ(rename(path().c_str(), old.c_str()), 0);
  log_.write(1, "still old");
  log_.reopen();
  log_.write(1, "after");
  EXPECT_EQ(bodies(), std::vector<std::string>{"after"});
  std::vector<std::string> oldLines = testutil::readLines(old);
  ASSERT_EQ(oldLines.size(), 2u);
  EXPECT_EQ(body(oldLines[1]), "still old");
}

TEST_F(LogTest, UnopenableFileDropsLinesUntilReopenSucceeds) {
  Log log;
  std::string sub = dir_.file("sub");
  std::string file = sub + "/log";
  EXPECT_FALSE(log.open(false, file));
  log.write(1, "lost");
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  log.reopen();
  log.write(1, "kept");
  std::vector<std::string> got = testutil::readLines(file);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(body(got[0]), "kept");
}

// Lines written by many threads at once arrive whole, none lost, each
// thread's in the order it wrote them and under its own thread number.
TEST_F(LogTest, LinesOfManyThreadsStayWholeAndInOrder) {
  constexpr int kThreads = 8, kLines = 400;
  std::vector<int> numbers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &numbers] {
      numbers[t] = threadNumber();
      std::string padding(static_cast<size_t>(50 * t), 'x');  // lines of different lengths
      for (int i = 0; i < kLines; ++i) log_.note(1, "writer %d line %d %s", t, i, padding.c_str());
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<int> next(kThreads, 0);
  std::vector<std::string> got = lines();
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kLines));
  for (const std::string& l : got) {
    auto parsed = testutil::parseLogLine(l);
    ASSERT_TRUE(parsed) << l;
    int t = -1, i = -1;
    char padding[512] = "";
    ASSERT_GE(sscanf(parsed->text.c_str(), "writer %d line %d %511s", &t, &i, padding), 2) << l;
    ASSERT_TRUE(t >= 0 && t < kThreads) << l;
    EXPECT_EQ(i, next[t]++) << l;
    EXPECT_EQ(parsed->thread, numbers[t]) << l;
    EXPECT_EQ(std::string(padding), std::string(static_cast<size_t>(50 * t), 'x')) << l;
  }
}

TEST(LogStdoutTest, ReopenLeavesStandardOutputOpen) {
  Log log;
  ASSERT_TRUE(log.open(true, ""));
  log.reopen();
  EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);
}

TEST(LogStdoutTest, LogWithoutOutputDropsEverything) {
  Log log;
  log.setLevel(9);
  log.write(1, "nothing");
  log.trace("x", "nothing");
  EXPECT_EQ(log.rawFd(), -1);
}

}  // namespace
}  // namespace orv
