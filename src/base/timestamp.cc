// Local-time texts in the forms of the log and the usage records.
#include "base/timestamp.h"

#include "base/format.h"

namespace orv {

namespace {

struct tm localTime(time_t t) {
  struct tm tm;
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

std::string stamp(time_t t) {
  struct tm tm = localTime(t);
  return format("%4d%02d%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
}

std::string compactStamp(time_t t) {
  struct tm tm = localTime(t);
  return format("%4d%02d%02d%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
}

std::string shortStamp(time_t t) {
  struct tm tm = localTime(t);
  return format("%4d%02d%02d_%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

std::string durationText(long long seconds) {
  if (seconds < 0) seconds = 0;
  return format("%02lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60, seconds % 60);
}

}  // namespace orv
