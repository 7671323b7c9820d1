// Argument decoding of both protocol level families and text cleaning.
#include "server/decode.h"

#include <gtest/gtest.h>

namespace orv {
namespace {

TEST(DecodeTest, BackslashForm) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"plain", "plain"},     {"a\\_b\\\\c", "a b\\c"}, {"\\a\\b", "ab"},  {"end\\", "end"},
      {"%20", "%20"},         {"\\_\\_", "  "},         {"_", "_"},         {"\\\\_", "\\_"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodeBackslash(c.in), c.out) << "input: " << c.in;
}

TEST(DecodeTest, PercentForm) {
  struct Case {
    const char* in;
    bool utf8;
    std::string out;
  } cases[] = {
      {"a%20b%u00e9", false, "a b\xE9"},
      {"a%20b%u00e9", true, "a b\xC3\xA9"},
      {"%41%u0042", false, "AB"},
      {"%7e%7E", false, "~~"},
      {"%00", false, "_"},
      {"%u20AC", true, "\xE2\x82\xAC"},   // three UTF-8 bytes above 0x7FF
      {"%u07FF", true, "\xDF\xBF"},       // two bytes up to 0x7FF
      {"%u20AC", false, "_"},             // above 255 without UTF-8
      {"%FF", false, "\xFF"},
      {"%zz", false, "_z"},               // marker and one character become "_"
      {"%4z", false, "_z"},
      {"%u12zz", false, "_2zz"},
      {"abc%", false, "abc"},             // marker at the end is dropped
      {"abc%u", false, "abc"},
      {"%4", false, "_"},
      {"back\\slash", false, "back\\slash"},
      {"100%25", false, "100%"},
  };
  for (const Case& c : cases) EXPECT_EQ(decodePercent(c.in, c.utf8), c.out) << "input: " << c.in << " utf8 " << c.utf8;
}

TEST(DecodeTest, LevelChoosesForm) {
  EXPECT_EQ(decodeArgument("a\\_b%20", 3, false), "a b%20");
  EXPECT_EQ(decodeArgument("a\\_b%20", 4, false), "a\\_b ");
}

TEST(DecodeTest, CleanTextReplacesControlCharacters) {
  EXPECT_EQ(cleanText("a\nb\tc\x7f" "d"), "a_b_c_d");
  EXPECT_EQ(cleanText("a:b/c", ":"), "a_b/c");
  EXPECT_EQ(cleanText("\xC3\xA9"), "\xC3\xA9");
}

}  // namespace
}  // namespace orv
