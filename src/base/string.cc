// String counters, bounds checks and the case-insensitive comparisons.
#include "base/string.h"

#include <atomic>
#include <ostream>

#include "base/exception.h"
#include "base/format.h"
#include "base/log.h"

namespace orv {

namespace {

// Constant-initialised, so strings built during static initialisation count too.
std::atomic<long> g_created{0};
std::atomic<long> g_live{0};
// The next warning needs a live count above this value. It only grows, so a count that falls and
// climbs back to the same height does not warn twice.
std::atomic<long> g_warnAbove{100};

// Folding of the POSIX locale: only A-Z change.
inline unsigned char fold(char c) {
  // Without the cast, a byte such as 0xC3 could be negative where char is signed and would sort
  // before the letters. As 195 it sorts after them.
  unsigned char u = static_cast<unsigned char>(c);
  return (u >= 'A' && u <= 'Z') ? static_cast<unsigned char>(u + ('a' - 'A')) : u;
}

}  // namespace

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

int compareIgnoreCase(std::string_view a, std::string_view b) {
  size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    int d = static_cast<int>(fold(a[i])) - static_cast<int>(fold(b[i]));
    if (d != 0) return d;
  }
  // The common part is equal here, so length decides: "ab" against "abc" compares two bytes and
  // gives -1.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// substr cuts the count down to what is there, so a text shorter than `part` simply compares
// unequal and needs no size test.
bool startsWith(std::string_view text, std::string_view part) { return text.substr(0, part.size()) == part; }

// The size test has to come first: with a shorter text the subtraction would wrap around and
// substr would throw.
bool endsWith(std::string_view text, std::string_view part) {
  return text.size() >= part.size() && text.substr(text.size() - part.size()) == part;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view part) {
  return text.size() >= part.size() && equalsIgnoreCase(text.substr(0, part.size()), part);
}

bool endsWithIgnoreCase(std::string_view text, std::string_view part) {
  return text.size() >= part.size() && equalsIgnoreCase(text.substr(text.size() - part.size()), part);
}

std::vector<std::string_view> splitLines(std::string_view text, size_t limit) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    size_t stop = end == std::string_view::npos ? text.size() : end + 1;
    // The LF counts towards the piece here. With limit 4, "abc\n" fits whole, while "abcd\n" is
    // cut to "abcd" and its LF starts the next piece. A limit of 0 would leave `pos` unmoved and
    // the loop would not end.
    if (stop - pos > limit) stop = pos + limit;
    std::string_view line = text.substr(pos, stop - pos);
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    lines.push_back(line);
    pos = stop;
  }
  return lines;
}

// Runs in the constructors of String, the noexcept move included, so nothing may escape from it.
void String::born() noexcept {
  long created = g_created.fetch_add(1, std::memory_order_relaxed) + 1;
  long live = g_live.fetch_add(1, std::memory_order_relaxed) + 1;
  long limit = g_warnAbove.load(std::memory_order_relaxed);
  // Only the thread that raises the threshold writes the warning.
  while (live > limit) {
    // A failed exchange reloads `limit`, and the loop tests again against the value another thread
    // may have set. The step starts from the old limit: 101 live strings pass 100 and set 110, so
    // the next warning comes at 111. Raising precedes logging, so a String built during the write
    // already meets the higher limit.
    if (g_warnAbove.compare_exchange_weak(limit, limit + 10, std::memory_order_relaxed)) {
      try {
        log().write(1, format("StringBuffer: no = %ld existing = %ld", created, live));
      } catch (...) {
        // Out of memory while warning: the warning is only advice.
      }
      break;
    }
  }
}

String::~String() { g_live.fetch_sub(1, std::memory_order_relaxed); }

long String::createdCount() { return g_created.load(std::memory_order_relaxed); }
long String::liveCount() { return g_live.load(std::memory_order_relaxed); }

char String::charAt(int index) const {
  if (index < 0 || index >= length())
    throw Exception("StringBuffer::charAt: index = %d, len = %d", index, length());
  return s_[static_cast<size_t>(index)];
}

void String::setCharAt(int index, char c) {
  if (index < 0 || index >= length())
    throw Exception("StringBuffer::setCharAt: index = %d, len = %d", index, length());
  s_[static_cast<size_t>(index)] = c;
}

int String::indexOf(std::string_view text) const {
  size_t at = s_.find(text);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

int String::lastIndexOf(std::string_view text) const {
  size_t at = s_.rfind(text);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

String String::substring(int begin, int end) const {
  // Together the three tests give 0 <= begin <= end <= length, so neither cast below can turn a
  // negative number into a huge one.
  if (begin < 0 || end < begin || end > length())
    throw Exception("StringBuffer::substring: beginIndex = %d, endIndex = %d, len = %d", begin, end,
                    length());
  return String(s_.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin)));
}

std::ostream& operator<<(std::ostream& out, const String& s) { return out << s.str(); }

std::string escapeArgument(std::string_view name) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(name.data());
  const size_t n = name.size();
  // The bounds test lets a sequence cut off at the end of the name fall back to single bytes.
  auto cont = [&](size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  for (size_t i = 0; i < n;) {
    unsigned c = s[i];
    size_t len = 1;
    if (c >= 0xC0 && c < 0xE0 && cont(i + 1)) {
      unsigned code = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
      // A smaller code is an overlong form and stays a lone byte. C3 A9 gives 0xE9 and uses both
      // bytes; C0 A9 gives only 0x29, so C0 is escaped by itself and A9 in the next round.
      if (code >= 0x80) c = code, len = 2;
    } else if (c >= 0xE0 && c < 0xF0 && cont(i + 1) && cont(i + 2)) {
      unsigned code = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
      if (code >= 0x800) c = code, len = 3;
    }
    // The range starts after the space, so spaces are escaped; "%" is too, because it introduces
    // the escapes.
    if (c >= '!' && c <= '~' && c != '%') {
      out += static_cast<char>(c);
    } else if (c <= 0xFF) {
      out += format("%%%02X", c);
    } else {
      // Three bytes carry at most 16 bits, so four digits are enough.
      out += format("%%u%04X", c);
    }
    i += len;
  }
  return out;
}

size_t utf8SequenceLength(std::string_view text) {
  if (text.empty()) return 0;
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned c = s[0];
  if (c < 0x80) return 1;
  size_t len = 0;
  unsigned code = 0, least = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, code = c & 0x1F, least = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, code = c & 0x0F, least = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, code = c & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < len) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    code = (code << 6) | (s[i] & 0x3F);
  }
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return len;
}

bool isValidUtf8(std::string_view text) {
  while (!text.empty()) {
    size_t len = utf8SequenceLength(text);
    if (len == 0) return false;
    text.remove_prefix(len);
  }
  return true;
}

}  // namespace orv
