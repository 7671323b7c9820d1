// Local-time texts used in log and record lines, tool log file names and
// default volume IDs.
#pragma once

#include <ctime>
#include <string>

namespace orv {

// "YYYYMMDD hh:mm:ss" of the local time `t`.
std::string stamp(time_t t);
// "YYYYMMDDhhmmss".
std::string compactStamp(time_t t);
// "YYYYMMDD_hhmm".
std::string shortStamp(time_t t);
// "hh:mm:ss" of a number of seconds (negative counts as 0; hours may pass 24).
std::string durationText(long long seconds);

}  // namespace orv
