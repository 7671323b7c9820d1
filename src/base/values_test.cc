// Tests of the setting value parsers.
#include "base/values.h"

#include <gtest/gtest.h>

#include <string>

#include "base/exception.h"

namespace orv {
namespace {

TEST(ValuesTest, ParseBoolean) {
  struct Case {
    const char* text;
    int expected;  // 1 true, 0 false, -1 throws
  } cases[] = {
      {"1", 1},    {"on", 1}, {" ON", 1},  {"\tTrue \t", 1}, {"0", 0},     {"off", 0},    {"FALSE", 0},
      {"yes", -1}, {"", -1},  {"o n", -1}, {"2", -1},        {"on\n", -1}, {"truex", -1},
  };
  for (const auto& c : cases) {
    if (c.expected < 0) {
      try {
        parseBoolean(c.text);
        ADD_FAILURE() << "no error for <" << c.text << ">";
      } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "invalid boolean") << c.text;
      }
    } else {
      EXPECT_EQ(parseBoolean(c.text), c.expected == 1) << c.text;
    }
  }
  EXPECT_THROW(parseBoolean(std::string_view("on\0x", 4)), Exception);
}

TEST(ValuesTest, ParseInteger) {
  struct Case {
    const char* text;
    int32_t value;
    bool throws;
  } cases[] = {
      {"-42", -42, false}, {"  17", 17, false}, {"", 0, false},
      {"-", 0, false},     {"007", 7, false},   {"2147483647", 2147483647, false},
      {"4x", 0, true},     {"12 ", 0, true},    {"+3", 0, true},
      {"\t3", 0, true},    {"--1", 0, true},
  };
  for (const auto& c : cases) {
    if (c.throws) {
      try {
        parseInteger(c.text);
        ADD_FAILURE() << "no error for <" << c.text << ">";
      } catch (const Exception& e) {
        EXPECT_EQ(e.message(), std::string("invalid integer <") + c.text + ">");
      }
    } else {
      EXPECT_EQ(parseInteger(c.text), c.value) << c.text;
    }
  }
}

// Values outside int32_t wrap modulo 2^32, also past what int64_t holds.
TEST(ValuesTest, ParseIntegerWrapsOutsideInt32) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"2147483648", -2147483647 - 1},
      {"4294967298", 2},
      {"-4294967295", 1},
      {"99999999999", 1215752191},
      {"123456789012345678901234567", 748637063},
      {"-98765432109876543210", 450461974},
  };
  for (const auto& c : cases) EXPECT_EQ(parseInteger(c.text), c.value) << c.text;
  EXPECT_THROW(parseInteger("1234567890123456789x"), Exception);
}

TEST(ExceptionTest, MessageAndHint) {
  Exception e = Exception("cannot open %s", "/x").setHint("check <b>%d</b>", 3);
  EXPECT_EQ(e.message(), "cannot open /x");
  EXPECT_STREQ(e.what(), "cannot open /x");
  EXPECT_EQ(e.hint(), "check <b>3</b>");
  std::string big(5000, 'a');
  EXPECT_EQ(Exception("%s", big.c_str()).message().size(), 4095u);
  EXPECT_EQ(Exception(std::string("100% literal")).message(), "100% literal");
}

}  // namespace
}  // namespace orv
