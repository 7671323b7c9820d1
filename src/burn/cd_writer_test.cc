// The real-time priority request: the system call first, then the priority
// helper (its words, its output discarded, its exit status the answer) and
// the log line when both fail.
#include "burn/cd_writer.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

#include "base/format.h"
#include "base/testutil.h"
#include "config/config.h"
#include "drive/process.h"

namespace orv {
namespace {

TEST(RealTimePriority, TheHelperIsAskedWhenTheSystemRefuses) {
  testutil::TempDir dir;
  testutil::LogCapture capture(4);
  Config config("/nonexistent/config");
  // A process id above any the system gives out: the system call fails and
  // the helper is asked.
  const std::string pidMax = testutil::readText("/proc/sys/kernel/pid_max");
  const pid_t none = static_cast<pid_t>(std::stol(pidMax));
  const struct {
    const char* name;
    const char* body;  // nullptr: no helper
    bool ok;
  } cases[] = {
      {"helper sets it", "exit 0", true},
      {"helper refuses", "echo 'Orvprio: refused' >&2; exit 1", false},
      // A megabyte on standard output: nothing reads it, so it must go nowhere.
      {"talkative helper", "head -c 1048576 /dev/zero; exit 0", true},
      {"no helper", nullptr, false},
  };
  // Each case asks for its own priority, so that its log line is its own.
  int priority = 40;
  for (const auto& c : cases) {
    ++priority;
    const std::string helper = dir.file(c.body ? "prio" : "missing");
    if (c.body)
      testutil::writeScript(helper, "#!/bin/sh\necho \"$@\" > '" + dir.file("args") + "'\n" + c.body + "\n");
    config.OrvprioPath = helper;
    EXPECT_EQ(setRealTimePriority(config, none, priority), c.ok) << c.name;
    if (c.body) {
      EXPECT_EQ(testutil::readText(dir.file("args")), format("%d RR %d\n", static_cast<int>(none), priority))
          << c.name;
    }
    const std::string log = testutil::readText(capture.path());
    EXPECT_EQ(log.find(format("Cannot set scheduler to RR %d\n", priority)) != std::string::npos, !c.ok)
        << c.name << "\n"
        << log;
  }
}

}  // namespace
}  // namespace orv
