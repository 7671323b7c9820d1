// The one reader of lines typed on the terminal, on a pipe.
#include "client/terminal.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/sys.h"

namespace orv::pelorin {
namespace {

// What readTerminalLine(max) gives for `input`, then what is left unread.
std::pair<std::string, std::string> readFrom(const std::string& input, size_t max) {
  int p[2];
  EXPECT_EQ(::pipe(p), 0);
  Fd in(p[0]), out(p[1]);
  writeAll(out.get(), input);
  out.reset();
  std::string line = readTerminalLine(in.get(), max);
  std::string rest;
  char c;
  while (::read(in.get(), &c, 1) == 1) rest += c;
  return {line, rest};
}

TEST(TerminalTest, ReadsUpToTheLineFeedTheEndOrTheLimit) {
  struct {
    std::string input;
    size_t max;
    std::string line, rest;
  } cases[] = {
      {"secret\nnext\n", 64, "secret", "next\n"},
      {"no line feed", 64, "no line feed", ""},
      {"\n", 64, "", ""},
      {"", 64, "", ""},
      {"yes\r\n", 64, "yes\r", ""},    // the callers take the CR off
      {"abcdef\n", 3, "abc", "ef\n"},  // the byte that found the limit is read, not kept
  };
  for (const auto& c : cases) {
    const auto [line, rest] = readFrom(c.input, c.max);
    EXPECT_EQ(line, c.line) << c.input;
    EXPECT_EQ(rest, c.rest) << c.input;
  }
}

}  // namespace
}  // namespace orv::pelorin
