// Tests of the pure parts of the session and file commands: the escaping
// of names in listings and the number words of the upload commands.
#include "server/session_commands.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(EscapeNameTest, KeepsPrintableAsciiAndEscapesTheRest) {
  struct Case {
    std::string name, escaped;
  } cases[] = {
      {"plain-name_1.txt", "plain-name_1.txt"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"caf\xC3\xA9", "caf%E9"},             // two-byte UTF-8: one character
      {"\xE2\x82\xAC", "%u20AC"},            // three-byte UTF-8
      {"\xC0\xA9", "%C0%A9"},                // overlong form: bytes
      {"\xE9t\xE9", "%E9t%E9"},              // Latin-1 bytes
      {std::string("\x01\x7F", 2), "%01%7F"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeName(c.name), c.escaped) << c.name;
}

TEST(NumberWordTest, CountsModesAndTimes) {
  struct Case {
    const char* text;
    bool sign, ok;
    int64_t value;
  } decimals[] = {
      {"5", false, true, 5},          {"5000000000", false, true, 5000000000},
      {"-1", false, false, 0},        {"-7", true, true, -7},
      {"", false, false, 0},          {"12x", false, false, 0},
      {"99999999999999999999", false, false, 0},
  };
  for (const Case& c : decimals) {
    int64_t v = 0;
    EXPECT_EQ(parseDecimal(c.text, &v, c.sign), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.value) << c.text;
    }
  }
  unsigned mode = 0;
  EXPECT_TRUE(parseOctal("644", &mode));
  EXPECT_EQ(mode, 0644u);
  EXPECT_FALSE(parseOctal("8x", &mode));
  EXPECT_FALSE(parseOctal("", &mode));
}

}  // namespace
}  // namespace orv
