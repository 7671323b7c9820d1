// Tests of line splitting over a pipe: terminators, snapshots, long lines,
// time-outs that keep partial data, and descriptors that fail.
#include "drive/line_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/exception.h"
#include "base/sys.h"
#include "base/testutil.h"

namespace orv {
namespace {

struct Pipe {
  Fd readEnd, writeEnd;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
  }
  void write(const std::string& s) { ASSERT_TRUE(writeAll(writeEnd.get(), s)); }
};

std::vector<std::string> readAll(LineReader& reader) {
  std::vector<std::string> lines;
  while (auto line = reader.readLine(30)) lines.push_back(*line);
  return lines;
}

TEST(LineReaderTest, SplitsLinesAtTerminators) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"progress 10\b\b20\n", {"progress 10", "progress 20"}},
      {"abc", {"abc"}},
      {"a\n\nb\n", {"a", "b"}},
      {"a\n\n\nb\n", {"a", "", "b"}},
      {"x\r\ny\r\n", {"x", "y"}},
      {"1%\r2%\r3%\n", {"1%", "2%", "3%"}},
      {"ab\b\b\bc\n", {"ab", "c"}},
      {"a\rb", {"a", "b"}},
      {"", {}},
      {std::string(5000, 'x'), {std::string(4096, 'x'), std::string(904, 'x')}},
  };
  for (const Case& c : cases) {
    Pipe p;
    p.write(c.input);
    p.writeEnd.reset();
    LineReader reader(p.readEnd.get());
    EXPECT_EQ(readAll(reader), c.lines) << "input: <" << c.input.substr(0, 40) << ">";
    EXPECT_FALSE(reader.readLine(0)) << "input: <" << c.input.substr(0, 40) << ">";
  }
}

TEST(LineReaderTest, LfAfterCrInALaterReadIsPartOfTheTerminator) {
  Pipe p;
  LineReader reader(p.readEnd.get());
  p.write("a\r");
  EXPECT_EQ(reader.readLine(30), "a");
  p.write("\nb\n");
  EXPECT_EQ(reader.readLine(30), "b");
}

// Where the reads cut the output must not change the lines: the input is
// delivered in two reads, split at every position, and compared with one read.
TEST(LineReaderTest, ReadBoundariesDoNotChangeTheLines) {
  const std::string inputs[] = {
      std::string("\x01\b\b\b\b\n\n!", 8),
      "ab\b\b\bc\n",
      "progress 10\b\b20\b\b30\n",
      "x\r\n\ny\b\b\r\nz",
      "1%\r2%\r\n\b\b3%\n\n\n",
  };
  for (const std::string& input : inputs) {
    Pipe whole;
    whole.write(input);
    whole.writeEnd.reset();
    LineReader one(whole.readEnd.get());
    const std::vector<std::string> want = readAll(one);
    for (size_t split = 1; split < input.size(); ++split) {
      const std::string first = input.substr(0, split);
      // Before its first terminator the reader returns nothing, so a cut
      // there only delays the line.
      if (first.find_first_of("\r\n\b") == std::string::npos) continue;
      Pipe p;
      LineReader reader(p.readEnd.get());
      p.write(first);
      // The first read takes exactly what is in the pipe.
      std::vector<std::string> lines{*reader.readLine(30)};
      while (reader.hasLine()) lines.push_back(*reader.readLine(30));
      p.write(input.substr(split));
      p.writeEnd.reset();
      for (const std::string& l : readAll(reader)) lines.push_back(l);
      EXPECT_EQ(lines, want) << "input <" << testing::PrintToString(input) << "> split at " << split;
    }
  }
}

TEST(LineReaderTest, TimeoutKeepsPartialLine) {
  Pipe p;
  LineReader reader(p.readEnd.get());
  p.write("par");
  EXPECT_FALSE(reader.hasLine());
  LineRead r = reader.readLine(1);
  EXPECT_TRUE(r.timedOut());
  EXPECT_FALSE(r);
  p.write("tial\n");
  EXPECT_EQ(reader.readLine(1), "partial");
}

TEST(LineReaderTest, NonBlockingDescriptorWaitsInsteadOfEnding) {
  Pipe p;
  ASSERT_EQ(fcntl(p.readEnd.get(), F_SETFL, O_NONBLOCK), 0);
  LineReader reader(p.readEnd.get());
  EXPECT_TRUE(reader.readLine(1).timedOut());
  p.write("x\n");
  EXPECT_EQ(reader.readLine(0), "x");
}

TEST(LineReaderTest, FailingReadCountsAsEndOfOutput) {
  testutil::TempDir dir;
  // read(2) on a directory fails with EISDIR every time.
  Fd fd = openFile(dir.path(), O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(fd);
  LineReader reader(fd.get());
  EXPECT_FALSE(reader.readLine(0));
  EXPECT_FALSE(reader.readLine(5));
  EXPECT_TRUE(reader.hasLine());
}

}  // namespace
}  // namespace orv
