// The integer readers: the strtol-like reader of files and tool output and
// the strict number words of the commands.
#include "base/number.h"

#include <gtest/gtest.h>

#include <string>

namespace orv {
namespace {

TEST(NumberWordTest, CountsModesAndTimes) {
  struct Case {
    const char* text;
    bool sign, ok;
    int64_t value;
  } decimals[] = {
      {"5", false, true, 5},
      {"5000000000", false, true, 5000000000},
      {"-1", false, false, 0},
      {"-7", true, true, -7},
      {"", false, false, 0},
      {"12x", false, false, 0},
      {"99999999999999999999", false, false, 0},
      {"+5", true, false, 0},
      {" 5", false, false, 0},
      {"-", true, false, 0},
      {"9223372036854775807", false, true, INT64_MAX},
  };
  for (const Case& c : decimals) {
    std::optional<int64_t> v = parseDecimal(c.text, c.sign);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*v, c.value) << c.text;
    }
  }
  EXPECT_EQ(parseOctal("644"), 0644u);
  EXPECT_FALSE(parseOctal("8x"));
  EXPECT_FALSE(parseOctal(""));
  EXPECT_FALSE(parseOctal("00000000000"));  // more than 10 digits
}

TEST(ReadIntegerTest, ReadsAsStrtolDoes) {
  struct Case {
    const char* text;
    bool ok;
    int64_t value;
    const char* rest;  // what is left after the number (the whole text on failure)
  } cases[] = {
      {"12,3", true, 12, ",3"},
      {" \t-7x", true, -7, "x"},
      {"+4", true, 4, ""},
      {"", false, 0, ""},
      {"x1", false, 0, "x1"},
      {"- 1", false, 0, "- 1"},
      {"-9223372036854775808", true, INT64_MIN, ""},
      {"9223372036854775808", false, 0, "9223372036854775808"},
  };
  for (const Case& c : cases) {
    std::string_view text = c.text;
    std::optional<int64_t> v = readInteger(text);
    EXPECT_EQ(v.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*v, c.value) << c.text;
    }
    EXPECT_EQ(text, c.rest) << c.text;
  }
  // Bounds, and the whole-text form.
  std::string_view big = "2147483648";
  EXPECT_FALSE(readInteger(big, INT32_MIN, INT32_MAX));
  EXPECT_EQ(big, "2147483648");
  EXPECT_EQ(integerOf(" 42"), 42);
  EXPECT_FALSE(integerOf("42 "));
  EXPECT_FALSE(integerOf(""));
}

}  // namespace
}  // namespace orv
