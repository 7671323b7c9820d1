// Tests of the system-call helpers.
#include "base/sys.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <string>
#include <thread>

namespace orv {
namespace {

// A child started by a thread that blocks SIGTERM (as every daemon thread
// does) must still be ended by SIGTERM, and must see SIGPIPE at its default.
TEST(SpawnProgramTest, ChildStartsWithNoSignalBlocked) {
  pid_t pid = -1;
  std::thread([&] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::string sh = "/bin/sh", c = "-c", script = "kill -TERM $$; sleep 10";
    char* argv[] = {sh.data(), c.data(), script.data(), nullptr};
    pid = spawnProgram(argv, nullptr);
  }).join();
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(retryEintr([&] { return ::waitpid(pid, &status, 0); }), pid);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}

TEST(SpawnProgramTest, MissingProgramFailsWithErrno) {
  std::string name = "/nonexistent/program";
  char* argv[] = {name.data(), nullptr};
  errno = 0;
  EXPECT_EQ(spawnProgram(argv, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
}  // namespace orv
