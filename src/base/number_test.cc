// The integer readers: the strtol-like reader of files and tool output and
// the strict number words of the commands.
#include "base/number.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <thread>
#include <vector>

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

// Sums of counts a peer sends stay at the bounds instead of wrapping.
TEST(SaturatingAddTest, SumsStopAtTheBounds) {
  struct Case {
    int64_t a, b, sum;
  } cases[] = {
      {5, 7, 12},
      {5, INT64_MAX, INT64_MAX},  // a putFile of 2^63-1 bytes after a small one
      {INT64_MAX, INT64_MAX, INT64_MAX},
      {INT64_MAX, -1, INT64_MAX - 1},
      {-5, INT64_MIN, INT64_MIN},
      {INT64_MIN, INT64_MAX, -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(saturatingAdd(c.a, c.b), c.sum) << c.a << " + " << c.b;
    std::atomic<int64_t> counter{c.a};
    saturatingAdd(counter, c.b);
    EXPECT_EQ(counter.load(), c.sum) << c.a << " + " << c.b << " (atomic)";
  }
  EXPECT_EQ(saturatingAdd(INT_MAX, 1), INT_MAX);  // a file count
  EXPECT_EQ(saturatingAdd(INT_MAX - 1, 1), INT_MAX);

  // Threads adding at once lose nothing below the bound and stop at it.
  std::atomic<int64_t> counter{INT64_MAX - 4000};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) saturatingAdd(counter, 1);
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter.load(), INT64_MAX);
  for (int i = 0; i < 10; ++i) saturatingAdd(counter, 1);
  EXPECT_EQ(counter.load(), INT64_MAX);
}

}  // namespace
}  // namespace orv
