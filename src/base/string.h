// `String`, the program's text value: a std::string with the Java-like
// helpers the rest of the code is written against, and process-wide counts
// of the string buffers that exist (shown on the status pages, and a leak
// warning in the log). Also the case-insensitive comparisons on plain
// string views that command words and configuration keys use, and the
// splitting of a text file into lines as a line reader reads them.
#pragma once

#include <cstddef>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace orv {

// Comparisons with the POSIX locale's case folding (ASCII letters only).
bool equalsIgnoreCase(std::string_view a, std::string_view b);
// Like strcasecmp: negative, zero or positive. A proper prefix sorts first.
int compareIgnoreCase(std::string_view a, std::string_view b);
// Exact prefix and suffix tests; an empty `part` always matches.
bool startsWith(std::string_view text, std::string_view part);
bool endsWith(std::string_view text, std::string_view part);
bool startsWithIgnoreCase(std::string_view text, std::string_view part);
bool endsWithIgnoreCase(std::string_view text, std::string_view part);

// The value of a hexadecimal digit (either case), or -1 for any other character.
int hexDigitValue(char c);

// The lines of `text` as a line reader with a buffer of `limit` + 1 bytes
// yields them: a piece ends after a LF or after `limit` characters, so a
// longer line comes in several pieces (and a LF right after a full piece as
// an empty line). The pieces point into `text` and leave the LF out; a last
// line without a LF is a piece too, an empty text has none. `limit` > 0.
std::vector<std::string_view> splitLines(std::string_view text, size_t limit);

// Escapes one protocol argument or listed name (protocol level 4 and above;
// the server's decoding undoes it): "!".."~" except "%" stay; a well-formed
// two- or three-byte UTF-8 sequence becomes its code, every other byte its
// own code; codes up to 0xFF are written "%XX", larger ones "%uXXXX".
std::string escapeArgument(std::string_view arg);

// The length of the well-formed UTF-8 sequence at the start of `text`
// (1 to 4 bytes: no overlong form, no surrogate, nothing above U+10FFFF),
// or 0 when none starts there (or `text` is empty).
size_t utf8SequenceLength(std::string_view text);
// True when all of `text` is well-formed UTF-8.
bool isValidUtf8(std::string_view text);

// A text value. Every String object owns one buffer; constructing one
// counts it as created and live, destroying it lowers the live count. When
// the live count passes a threshold (100 at first, then 10 more each time)
// the log gets a level-1 warning, as a cheap leak detector.
//
// Positions and lengths are ints, as in the rest of the program (-1 means
// "not found"). Bounds errors throw Exception with the messages that the
// status pages and logs have always shown ("StringBuffer::charAt: ...").
class String {
 public:
  String() { born(); }
  // A null pointer gives the text "<null>".
  String(const char* text) : s_(text ? text : "<null>") { born(); }  // NOLINT: implicit by design
  String(const char* data, size_t len) : s_(data, len) { born(); }
  String(std::string text) : s_(std::move(text)) { born(); }  // NOLINT
  String(std::string_view text) : s_(text) { born(); }        // NOLINT
  String(const String& other) : s_(other.s_) { born(); }
  String(String&& other) noexcept : s_(std::move(other.s_)) { born(); }
  String& operator=(const String& other) = default;
  String& operator=(String&& other) noexcept = default;
  ~String();

  // Access to the underlying text.
  operator const std::string&() const { return s_; }  // NOLINT
  operator std::string_view() const { return s_; }    // NOLINT
  const std::string& str() const { return s_; }
  std::string& str() { return s_; }
  const char* cstr() const { return s_.c_str(); }
  const char* c_str() const { return s_.c_str(); }
  int length() const { return static_cast<int>(s_.size()); }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }

  // Throws "StringBuffer::charAt: index = I, len = L" unless 0 <= index < length.
  char charAt(int index) const;
  // Throws "StringBuffer::setCharAt: index = I, len = L" likewise.
  void setCharAt(int index, char c);

  bool equals(std::string_view text) const { return s_ == text; }
  bool equalsIgnoreCase(std::string_view text) const { return orv::equalsIgnoreCase(s_, text); }
  int compareIgnoreCase(std::string_view text) const { return orv::compareIgnoreCase(s_, text); }
  bool startsWith(std::string_view text) const { return orv::startsWith(s_, text); }
  bool endsWith(std::string_view text) const { return orv::endsWith(s_, text); }
  // First / last position of `text`, or -1. The empty text is found at 0 / length.
  int indexOf(std::string_view text) const;
  int lastIndexOf(std::string_view text) const;

  // Characters [begin, end). Throws "StringBuffer::substring: beginIndex = B,
  // endIndex = E, len = L" unless 0 <= begin <= end <= length.
  String substring(int begin, int end) const;
  String substring(int begin) const { return substring(begin, length()); }

  // Appending: text, one character, or an integer in decimal.
  String& append(std::string_view text) {
    s_.append(text);
    return *this;
  }
  String& operator+=(std::string_view text) { return append(text); }
  String& operator+=(char c) {
    s_.push_back(c);
    return *this;
  }
  template <typename T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, char> && !std::is_same_v<T, bool>) String& operator+=(
      T value) {
    s_ += std::to_string(value);
    return *this;
  }

  static String valueOf(long long value) { return String(std::to_string(value)); }

  // Buffers ever constructed, and constructed minus destroyed.
  static long createdCount();
  static long liveCount();

  friend bool operator==(const String& a, const String& b) { return a.s_ == b.s_; }
  friend bool operator==(const String& a, const char* b) { return a.s_ == b; }
  friend bool operator==(const String& a, const std::string& b) { return a.s_ == b; }
  friend bool operator==(const String& a, std::string_view b) { return a.s_ == b; }
  friend bool operator<(const String& a, const String& b) { return a.s_ < b.s_; }

  friend String operator+(const String& a, const String& b) { return String(a.s_ + b.s_); }
  friend String operator+(const String& a, const char* b) { return String(a.s_ + b); }
  friend String operator+(const String& a, const std::string& b) { return String(a.s_ + b); }
  friend String operator+(const String& a, std::string_view b) { return String(a.s_ + std::string(b)); }
  friend String operator+(const String& a, char b) { return String(a.s_ + b); }
  friend String operator+(const char* a, const String& b) { return String(a + b.s_); }
  friend String operator+(const std::string& a, const String& b) { return String(a + b.s_); }
  friend String operator+(std::string_view a, const String& b) { return String(std::string(a) + b.s_); }

 private:
  static void born() noexcept;

  std::string s_;
};

std::ostream& operator<<(std::ostream& out, const String& s);

}  // namespace orv

template <>
struct std::hash<orv::String> {
  size_t operator()(const orv::String& s) const noexcept { return std::hash<std::string>()(s.str()); }
};
