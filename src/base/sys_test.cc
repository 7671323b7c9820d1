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

// The databases both ways: root is ID 0 in both, an unknown name has no ID,
// and an ID without an entry is named by its number.
TEST(UserDatabaseTest, NamesAndIds) {
  EXPECT_EQ(userIdOf("root"), std::optional<uid_t>(0));
  EXPECT_EQ(groupIdOf("root"), std::optional<gid_t>(0));
  EXPECT_EQ(userNameOf(0), "root");
  EXPECT_EQ(groupNameOf(0), "root");
  EXPECT_EQ(userIdOf("no_such_user_orv"), std::nullopt);
  EXPECT_EQ(groupIdOf("no_such_group_orv"), std::nullopt);
  EXPECT_EQ(userNameOf(3999999), "3999999");
  EXPECT_EQ(groupNameOf(3999999), "3999999");
}

}  // namespace
}  // namespace orv
