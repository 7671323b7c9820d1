// Orvprio: gives one process round-robin real-time scheduling, so that the
// image producer of an on-the-fly write keeps the writer's buffer filled.
//   Orvprio <pid> RR <priority>
// Exit status 0 on success; otherwise one line on standard error and 1.
//
// The helper may be installed set-user-ID root so that the unprivileged
// daemon can use it. Run that way, it only acts on processes of the user
// who called it, so that it cannot be used on other users' processes.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace {

[[noreturn]] void fail(const std::string& message) {
  fprintf(stderr, "Orvprio: %s\n", message.c_str());
  exit(1);
}

// A whole decimal number in [low, high], or false.
bool parseNumber(const char* text, long low, long high, long* out) {
  if (!*text) return false;
  for (const char* p = text; *p; ++p) {
    if (*p < '0' || *p > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (errno != 0 || *end || v < low || v > high) return false;
  *out = v;
  return true;
}

// The real user ID of process `pid` from /proc, or -1 when it cannot be read.
long realUidOf(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.compare(0, 4, "Uid:") == 0) return strtol(line.c_str() + 4, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string usage = "usage: Orvprio <pid> RR <priority>";
  if (argc != 4) fail(usage);

  long pid = 0;
  if (!parseNumber(argv[1], 1, INT_MAX, &pid))
    fail("invalid process id <" + std::string(argv[1]) + ">; " + usage);
  if (strcmp(argv[2], "RR") != 0) fail("unknown policy <" + std::string(argv[2]) + ">; " + usage);
  long low = sched_get_priority_min(SCHED_RR);
  long high = sched_get_priority_max(SCHED_RR);
  long priority = 0;
  if (!parseNumber(argv[3], low, high, &priority))
    fail("invalid priority <" + std::string(argv[3]) + ">, must be " + std::to_string(low) + " to " +
         std::to_string(high));

  uid_t caller = getuid();
  if (caller != 0 && caller != geteuid()) {
    long owner = realUidOf(pid);
    if (owner < 0) fail("no process " + std::to_string(pid));
    if (owner != static_cast<long>(caller))
      fail("process " + std::to_string(pid) + " belongs to another user");
  }

  struct sched_param param;
  memset(&param, 0, sizeof param);
  param.sched_priority = static_cast<int>(priority);
  if (sched_setscheduler(static_cast<pid_t>(pid), SCHED_RR, &param) != 0) {
    int err = errno;
    fail("cannot set scheduler of " + std::to_string(pid) + " to RR " + std::to_string(priority) + ": " +
         strerror(err));
  }
  return 0;
}
