// Tests of the Orvprio helper: refused arguments give status 1 and one line
// on standard error; a valid call either sets round-robin scheduling or
// reports why the system refused it.
#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <vector>

#include "base/format.h"
#include "base/testutil.h"
#include "config/config.h"
#include "drive/process.h"

namespace orv {
namespace {

struct Outcome {
  int status;
  std::string out;
  std::vector<std::string> err;
};

Outcome runOrvprio(const std::vector<std::string>& args) {
  testutil::TempDir dir;
  Config config(dir.file("config"));
  Process p(config, ORVPRIO_PATH);
  for (const std::string& a : args) p.addArg("%s", a.c_str());
  p.start("", true);
  p.closeInput();
  Outcome o;
  while (auto line = p.readLine(30)) o.err.push_back(*line);
  char buf[256];
  for (ssize_t n; (n = p.readOutput(buf, sizeof buf)) > 0;) o.out.append(buf, static_cast<size_t>(n));
  o.status = p.getResult();
  return o;
}

std::string readPidMax() {
  std::string text = testutil::readText("/proc/sys/kernel/pid_max");
  return text.substr(0, text.find('\n'));
}

TEST(OrvprioTest, RefusedArguments) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"1", "RR"},
      {"1", "RR", "10", "extra"},
      {"abc", "RR", "10"},
      {"-5", "RR", "10"},
      {"0", "RR", "10"},
      {"12x", "RR", "10"},
      {"1", "FIFO", "10"},
      {"1", "rr", "10"},
      {"1", "RR", "x"},
      {"1", "RR", "0"},
      {"1", "RR", "1000"},
      {"99999999999999999999", "RR", "10"},
  };
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& a : args) shown += " <" + a + ">";
    Outcome o = runOrvprio(args);
    EXPECT_EQ(o.status, 1) << shown;
    ASSERT_EQ(o.err.size(), 1u) << shown;
    EXPECT_EQ(o.err[0].rfind("Orvprio: ", 0), 0u) << shown << ": " << o.err[0];
    EXPECT_EQ(o.out, "") << shown;
  }
}

TEST(OrvprioTest, ProcessThatDoesNotExist) {
  // pid_max itself is never a process id.
  Outcome o = runOrvprio({readPidMax(), "RR", "10"});
  EXPECT_EQ(o.status, 1);
  ASSERT_EQ(o.err.size(), 1u);
  EXPECT_NE(o.err[0].find("cannot set scheduler"), std::string::npos) << o.err[0];
}

TEST(OrvprioTest, SetsRoundRobinOrSaysWhyNot) {
  testutil::TempDir dir;
  Config config(dir.file("config"));
  Process target(config, "sleep");
  target.addArg("60");
  target.start();
  Outcome o = runOrvprio({format("%d", static_cast<int>(target.pid())), "RR", "1"});
  if (o.status == 0) {
    EXPECT_TRUE(o.err.empty());
    EXPECT_EQ(sched_getscheduler(target.pid()), SCHED_RR);
  } else {
    // Without CAP_SYS_NICE the system refuses; the helper says so in one line.
    EXPECT_EQ(o.status, 1);
    ASSERT_EQ(o.err.size(), 1u);
    EXPECT_NE(o.err[0].find("Operation not permitted"), std::string::npos) << o.err[0];
  }
}

}  // namespace
}  // namespace orv
