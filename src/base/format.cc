// Formatting helpers: one place that knows how vsnprintf sizes its output.
#include "base/format.h"

#include <cstdio>

namespace orv {

std::string vformatCapped(size_t cap, const char* fmt, va_list ap) {
  char stack[1024];
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(stack, sizeof stack, fmt, copy);
  va_end(copy);
  if (n < 0) return std::string();
  size_t want = static_cast<size_t>(n);
  if (want < sizeof stack) return std::string(stack, want < cap ? want : cap);
  size_t keep = want < cap ? want : cap;
  std::string out(want, '\0');
  vsnprintf(out.data(), want + 1, fmt, ap);
  out.resize(keep);
  return out;
}

std::string formatCapped(size_t cap, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformatCapped(cap, fmt, ap);
  va_end(ap);
  return s;
}

std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = vformatCapped(4095, fmt, ap);
  va_end(ap);
  return s;
}

}  // namespace orv
