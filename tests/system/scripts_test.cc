// The sandbox script: it writes a configuration that drives the virtual
// drive, and refuses a build without one instead of naming the real tools.
// scripts/run: a second one on the port of a running server says the port
// is taken instead of announcing the other server as its own.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/testutil.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

// Runs the sandbox script through the shell and checks its exit status, its output and the
// configuration it leaves behind. The one test first names a build folder that does not exist and
// expects a refusal, then repeats the call with the real build.
std::string runSandbox(const std::string& dir, const std::string& build, int* status) {
  return capture(shellQuote(std::string(ORVANE_SOURCE_DIR) + "/scripts/sandbox") + " " + shellQuote(dir) +
                     " 12999 " + shellQuote(build) + " 2>&1",
                 status);
}

TEST(SandboxScriptTest, NeedsTheVirtualDrive) {
  testutil::TempDir dir;
  int status = 0;
  std::string out = runSandbox(dir.file("box"), dir.file("nobuild"), &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("scripts/sandbox: the virtual drive is not built (" + dir.file("nobuild") + "/bin/vdrive/vdrive"),
            std::string::npos)
      << out;
  EXPECT_FALSE(std::filesystem::exists(dir.file("box"))) << "a refused sandbox is not made";

  const std::string build = ORVANE_BUILD_DIR;
  // Reuses the refused path, so a leftover of the first run would show here.
  out = runSandbox(dir.file("box"), build, &status);
  ASSERT_EQ(status, 0) << out;
  const std::string config = testutil::readText(dir.file("box/config/config"));
  for (const char* key : {"cdrecordPath", "cdrdaoPath", "growisofsPath", "DVDplusRW_formatPath", "mkisofsPath"}) {
    const std::string line = std::string(key) + "=" + build + "/bin/vdrive/";
    // The leading newline ties the key to the start of a line, so a commented-out setting does not
    // match.
    EXPECT_NE(config.find("\n" + line), std::string::npos) << key << "\n" << config;
  }
}

std::string runScript() { return std::string(ORVANE_SOURCE_DIR) + "/scripts/run"; }

// The environment of a scripts/run on the built programs, in sandbox `dir` on `port`.
std::string runEnvironment(const std::string& dir, uint16_t port) {
  return "ORVANE_BUILD_DIR=" + shellQuote(buildDir()) + " ORVANE_SANDBOX=" + shellQuote(dir) +
         " ORVANE_PORT=" + std::to_string(port);
}

// A scripts/run in the background, its output and errors in a file; the
// destructor stops it as Ctrl-C would (SIGINT ends the script and its daemon).
class BackgroundRun {
 public:
  BackgroundRun(const std::string& dir, uint16_t port) : out_(dir + ".out") {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string command = "exec env " + runEnvironment(dir, port) + " " + shellQuote(runScript()) +
                                  " >" + shellQuote(out_) + " 2>&1";
      execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~BackgroundRun() {
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    int status = 0;
    for (int i = 0; i < 600 && waitpid(pid_, &status, WNOHANG) != pid_; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (kill(pid_, 0) == 0) {
      ADD_FAILURE() << "scripts/run did not end after SIGINT";
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  std::string output() const { return testutil::readText(out_); }
  // Waits (a minute at most) until the output shows `text`.
  bool shows(const std::string& text) const {
    for (int i = 0; i < 600; ++i) {
      if (output().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

// Two sandboxes on one port: the first scripts/run serves, the second one
// finds the port taken (by the first one's daemon, which answers there) and
// says so with the way to pick another port, never "Orvane is running". A
// test sandbox's daemon on the port is refused the same way.
TEST(RunScriptTest, SecondRunOnATakenPortSaysSo) {
  REQUIRE_VDRIVE();
  testutil::TempDir dir;
  const uint16_t port = freePort();
  BackgroundRun first(dir.file("first"), port);
  ASSERT_TRUE(first.shows("Orvane is running.")) << first.output();
  EXPECT_NE(first.output().find("pelorin --server localhost:" + std::to_string(port) + " burn " +
                                dir.file("first") + "/example"),
            std::string::npos)
      << first.output();

  Sandbox other;
  for (const auto& [name, taken] : {std::pair{"second", port}, std::pair{"third", other.port()}}) {
    int status = 0;
    const std::string out = capture(runEnvironment(dir.file(name), taken) + " timeout 120 " +
                                        shellQuote(runScript()) + " 2>&1 </dev/null",
                                    &status);
    EXPECT_EQ(status, 1) << name << "\n" << out;
    EXPECT_NE(out.find("Orvane: port " + std::to_string(taken) + " is in use by another program"),
              std::string::npos)
        << name << "\n"
        << out;
    EXPECT_NE(out.find("ORVANE_PORT="), std::string::npos) << name << "\n" << out;
    EXPECT_EQ(out.find("Orvane is running"), std::string::npos) << name << "\n" << out;
  }
  // The first server still serves.
  Client client;
  EXPECT_EQ(client.connect("127.0.0.1", port).finalLine(), "OK connected");
  client.command("quit");
}

}  // namespace
}  // namespace orv
