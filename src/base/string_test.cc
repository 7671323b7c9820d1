// Tests of String: buffer counts and the leak warning, bounds messages,
// comparisons and appends.
#include "base/string.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "base/exception.h"
#include "base/testutil.h"

namespace orv {
namespace {

TEST(StringTest, CountsCreatedAndLiveBuffers) {
  long created = String::createdCount();
  long live = String::liveCount();
  {
    String a("x");
    String b = a;             // copy: a buffer of its own
    String c = std::move(a);  // the moved-from object still exists
    EXPECT_EQ(String::createdCount(), created + 3);
    EXPECT_EQ(String::liveCount(), live + 3);
    b = c;  // assignment reuses b's buffer
    EXPECT_EQ(String::createdCount(), created + 3);
  }
  EXPECT_EQ(String::liveCount(), live);
}

TEST(StringTest, WarnsWhenLiveCountPassesThresholdThenEveryTenMore) {
  testutil::LogCapture capture;
  auto warnings = [&] {
    std::vector<std::string> found;
    for (const auto& line : capture.lines())
      if (line.find("StringBuffer: no = ") != std::string::npos) found.push_back(line);
    return found;
  };
  // The threshold is process state; grow the live count until it is passed.
  std::vector<std::unique_ptr<String>> keep;
  while (warnings().empty()) {
    keep.push_back(std::make_unique<String>("s"));
    ASSERT_LT(keep.size(), 100000u) << "no warning was logged";
  }
  long firstAt = String::liveCount();
  std::vector<std::string> first = warnings();
  ASSERT_EQ(first.size(), 1u);
  auto line = testutil::parseLogLine(first[0]);
  ASSERT_TRUE(line) << first[0];
  EXPECT_EQ(line->level, '1');
  long created = 0, existing = 0;
  ASSERT_EQ(sscanf(line->text.c_str(), "StringBuffer: no = %ld existing = %ld", &created, &existing), 2)
      << line->text;
  EXPECT_EQ(existing, firstAt);
  EXPECT_GE(created, firstAt);
  EXPECT_EQ(line->text,
            "StringBuffer: no = " + std::to_string(created) + " existing = " + std::to_string(existing));
  // The first threshold is 100 and each warning raises it by 10.
  EXPECT_GE(firstAt, 101);
  EXPECT_EQ((firstAt - 101) % 10, 0) << "warned at " << firstAt;

  for (int i = 0; i < 9; ++i) keep.push_back(std::make_unique<String>("s"));
  EXPECT_EQ(warnings().size(), 1u) << "warned again before 10 more buffers";
  keep.push_back(std::make_unique<String>("s"));
  std::vector<std::string> second = warnings();
  ASSERT_EQ(second.size(), 2u);
  EXPECT_NE(second[1].find("existing = " + std::to_string(firstAt + 10)), std::string::npos) << second[1];
}

TEST(StringTest, BoundsErrorsCarryTheirMessages) {
  struct Case {
    const char* what;
    std::function<void(String&)> call;
    const char* message;
  } cases[] = {
      {"charAt(length)", [](String& s) { s.charAt(5); }, "StringBuffer::charAt: index = 5, len = 5"},
      {"charAt(-1)", [](String& s) { s.charAt(-1); }, "StringBuffer::charAt: index = -1, len = 5"},
      {"setCharAt(7)", [](String& s) { s.setCharAt(7, 'x'); }, "StringBuffer::setCharAt: index = 7, len = 5"},
      {"substring(2, 1)", [](String& s) { s.substring(2, 1); },
       "StringBuffer::substring: beginIndex = 2, endIndex = 1, len = 5"},
      {"substring(0, 6)", [](String& s) { s.substring(0, 6); },
       "StringBuffer::substring: beginIndex = 0, endIndex = 6, len = 5"},
      {"substring(-1)", [](String& s) { s.substring(-1); },
       "StringBuffer::substring: beginIndex = -1, endIndex = 5, len = 5"},
  };
  for (const auto& c : cases) {
    String s("hello");
    try {
      c.call(s);
      ADD_FAILURE() << c.what << " did not throw";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message(), c.message) << c.what;
    }
  }
  String s("hello");
  EXPECT_EQ(s.charAt(4), 'o');
  EXPECT_EQ(s.substring(1, 3), "el");
  EXPECT_EQ(s.substring(5), "");
  EXPECT_EQ(s.substring(0), "hello");
  s.setCharAt(0, 'j');
  EXPECT_EQ(s, "jello");
}

TEST(StringTest, ConstructionAndAppends) {
  const char* none = nullptr;
  EXPECT_EQ(String(none), "<null>");
  String s;
  s += "n=";
  s += -12;
  s += ',';
  s += 0;
  s += std::string(",x");
  s += String("y");
  EXPECT_EQ(s, "n=-12,0,xy");
  EXPECT_EQ(String::valueOf(-42), "-42");
  EXPECT_EQ("a" + String("b") + 'c' + std::string("d"), "abcd");
  const std::string& plain = s;
  EXPECT_EQ(plain.size(), 10u);
}

TEST(StringTest, Comparisons) {
  struct Case {
    const char* text;
    const char* other;
    bool equals, equalsIgnoreCase;
    int compareSign;
    bool startsWith, endsWith;
    int indexOf, lastIndexOf;
  } cases[] = {
      {"burnSession", "burnSession", true, true, 0, true, true, 0, 0},
      {"burnSession", "BURNSESSION", false, true, 0, false, false, -1, -1},
      {"abcabc", "bc", false, false, -1, false, true, 1, 4},
      {"abc", "", false, false, 1, true, true, 0, 3},
      {"ab", "abc", false, false, -1, false, false, -1, -1},
      {"Zeta", "alpha", false, false, 1, false, false, -1, -1},
      {"\xc3\xa4x", "\xc3\x84X", false, false, 1, false, false, -1, -1},  // only ASCII folds
  };
  for (const auto& c : cases) {
    String s(c.text);
    SCOPED_TRACE(std::string(c.text) + " vs " + c.other);
    EXPECT_EQ(s.equals(c.other), c.equals);
    EXPECT_EQ(s.equalsIgnoreCase(c.other), c.equalsIgnoreCase);
    int cmp = s.compareIgnoreCase(c.other);
    EXPECT_EQ((cmp > 0) - (cmp < 0), c.compareSign);
    EXPECT_EQ(s.startsWith(c.other), c.startsWith);
    EXPECT_EQ(s.endsWith(c.other), c.endsWith);
    EXPECT_EQ(s.indexOf(c.other), c.indexOf);
    EXPECT_EQ(s.lastIndexOf(c.other), c.lastIndexOf);
  }
  EXPECT_TRUE(startsWithIgnoreCase("Content-Length: 5", "content-length:"));
  EXPECT_TRUE(endsWithIgnoreCase("index.HTML", ".html"));
  EXPECT_FALSE(endsWithIgnoreCase("l", ".html"));
}

// Lines as a line reader with a small buffer reads them: long lines in
// pieces, a LF that follows a full piece as an empty line.
TEST(SplitLinesTest, CutsAtLineEndsAndAtTheLimit) {
  struct Case {
    std::string text;
    size_t limit;
    std::vector<std::string> lines;
  } cases[] = {
      {"", 4, {}},
      {"a\nbb\n", 4, {"a", "bb"}},
      {"a\n\nlast", 4, {"a", "", "last"}},
      {"abcdefghij\n", 4, {"abcd", "efgh", "ij"}},
      {"abcd\nx", 4, {"abcd", "", "x"}},
      {"abc\nx", 4, {"abc", "x"}},
      {"\r\n", 4, {"\r"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string_view> got = splitLines(c.text, c.limit);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.lines) << c.text;
  }
}

TEST(EscapeArgumentTest, KeepsPrintableAsciiAndEscapesTheRest) {
  struct Case {
    std::string name, escaped;
  } cases[] = {
      {"plain-name_1.txt", "plain-name_1.txt"},
      {"a b", "a%20b"},
      {"100%", "100%25"},
      {"caf\xC3\xA9", "caf%E9"},   // two-byte UTF-8: one character
      {"\xE2\x82\xAC", "%u20AC"},  // three-byte UTF-8
      {"\xC0\xA9", "%C0%A9"},      // overlong form: bytes
      {"\xE9t\xE9", "%E9t%E9"},    // Latin-1 bytes
      {std::string("\x01\x7F", 2), "%01%7F"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeArgument(c.name), c.escaped) << c.name;
}

TEST(Utf8Test, OnlyWellFormedSequencesAreValid) {
  struct Case {
    const char* text;
    bool valid;
  } cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xc3\xa4pfel", true},       // two bytes
      {"\xe2\x82\xac", true},       // three bytes
      {"\xf0\x9f\x98\x80", true},   // four bytes
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"caf\xe9", false},           // ISO 8859-1
      {"\xc3", false},              // cut short
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong, three bytes
      {"\xed\xa0\x80", false},      // a surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\xff", false},
      {"a\x80z", false},  // a lone continuation byte
  };
  for (const Case& c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << testing::PrintToString(c.text);
  EXPECT_EQ(utf8SequenceLength("\xe2\x82\xac!"), 3u);
  EXPECT_EQ(utf8SequenceLength("\xe2\x82"), 0u);
}

}  // namespace
}  // namespace orv
