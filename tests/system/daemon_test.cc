// Start-up of the daemon as a process: the usage text, the background child
// and its pid file, the notice files, SIGTERM and the SIGHUP log reopen.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/socket.h"
#include "base/sys.h"
#include "base/version.h"
#include "client/client.h"
#include "tests/system/sandbox.h"

namespace orv {
namespace {

std::string daemonPath() { return std::string(ORVANE_BUILD_DIR) + "/bin/Orvane"; }

struct DaemonRun {
  int status = -1;
  std::string out;
};

// Runs the daemon with `args` and `env` added to the environment, its
// standard output going to a file (a background child keeps it open), and
// waits for the started process to end.
DaemonRun runDaemon(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  char outPath[] = "/tmp/orvane-daemon-out.XXXXXX";
  int outFd = mkstemp(outPath);
  EXPECT_GE(outFd, 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outFd, 1);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv;
    std::string name = daemonPath();
    argv.push_back(name.data());
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(name.c_str(), argv.data());
    _exit(127);
  }
  close(outFd);
  DaemonRun run;
  waitpid(pid, &run.status, 0);
  tryReadFile(outPath, &run.out);
  unlink(outPath);
  return run;
}

bool alive(pid_t pid) { return kill(pid, 0) == 0; }

template <typename F>
bool eventually(F condition, int seconds = 30) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

TEST(DaemonStartup, AnyOtherArgumentPrintsTheUsageAndExitsZero) {
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"-x"}}, {{"--fg", "-x"}}, {{"--stdout", "--help"}}, {{"fg"}}};
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& a : c.args) shown += a + " ";
    // A configuration path in a folder that does not exist: the usage text
    // must come before anything touches the configuration.
    DaemonRun run = runDaemon(c.args, {"OrvaneConfig=/nonexistent/dir/config"});
    ASSERT_TRUE(WIFEXITED(run.status)) << shown;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << shown;
    EXPECT_EQ(run.out.rfind("Orvane " ORVANE_VERSION "\n", 0), 0u) << shown << run.out;
    EXPECT_NE(run.out.find("Usage: " + daemonPath() + " [options]\n"), std::string::npos) << shown << run.out;
    EXPECT_NE(run.out.find("\t--fg\t\tdo not go to the background\n\t--stdout\twrite the log to stdout\n\n"),
              std::string::npos)
        << shown << run.out;
  }
}

TEST(DaemonStartup, CreatesTheNoticeFilesBesideTheConfiguration) {
  Sandbox sandbox;
  std::string dir = sandbox.path("config/");
  EXPECT_EQ(sandbox.read("config/waitForCD"),
            "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes minutes.\n"
            "Please insert a CD-R(W) and wait until it is ejected!\n\n"
            "This is the contents of " + dir + "waitForCD.\n");
  std::string log = sandbox.logText();
  EXPECT_NE(log.find("L1 *** Orvane " ORVANE_VERSION ", "), std::string::npos) << log;
  EXPECT_NE(log.find("uid = " + std::to_string(getuid())), std::string::npos) << log;
  EXPECT_EQ(log.find("error in "), std::string::npos) << log;
}

TEST(DaemonStartup, BackgroundChildWritesItsPidAndEndsBySigterm) {
  Sandbox sandbox;
  sandbox.stop();
  std::string pidFile = sandbox.path("bg.pid");
  // Without --fg the parent ends at once and the child serves.
  DaemonRun run = runDaemon({}, {"OrvaneConfig=" + sandbox.path("config/config"), "pidFile=" + pidFile,
                           "ORVANE_VDRIVE=" + sandbox.path("vdrive")});
  ASSERT_TRUE(WIFEXITED(run.status));
  EXPECT_EQ(WEXITSTATUS(run.status), 0);
  ASSERT_TRUE(eventually([&] { return !sandbox.read("bg.pid").empty(); }));
  std::string text = sandbox.read("bg.pid");
  ASSERT_EQ(text.back(), '\n');
  pid_t child = static_cast<pid_t>(std::stol(text));
  EXPECT_TRUE(alive(child));
  // The handlers are installed just before the accept loop.
  EXPECT_TRUE(eventually([&] { return sandbox.logText().find("waiting for request") != std::string::npos; }));
  ASSERT_EQ(kill(child, SIGTERM), 0);
  EXPECT_TRUE(eventually([&] { return !alive(child); }));
  EXPECT_NE(sandbox.logText().find("sigTermHandler: preparing for termination"), std::string::npos);
}

// SIGTERM while the daemon still waits for its port, which another program
// holds, ends it at once with status 0 (not by the signal, nor after its
// ten minutes of attempts). The signals are held from before the pid file
// is written, so the test may send it as soon as the file is there.
TEST(DaemonStartup, SigtermWhileWaitingForThePortEndsAtOnceWithZero) {
  Sandbox sandbox;
  sandbox.stop();
  ServerSocket taken(sandbox.port(), 1);
  const std::string pidFile = sandbox.path("fg.pid");
  const std::vector<std::string> env = {"OrvaneConfig=" + sandbox.path("config/config"), "pidFile=" + pidFile,
                                        "ORVANE_VDRIVE=" + sandbox.path("vdrive")};
  pid_t pid = fork();
  if (pid == 0) {
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::string name = daemonPath();
    execl(name.c_str(), name.c_str(), "--fg", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = -1;
  bool ended = false;
  if (eventually([&] { return !sandbox.read("fg.pid").empty(); })) {
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    ended = eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    FAIL() << "the daemon did not end after SIGTERM while waiting for its port";
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// A port that another program holds is said at once, in the log and on
// standard error, not only after the ten minutes of attempts; the daemon
// keeps trying, and once the port is free it listens and says so.
TEST(DaemonStartup, TakenPortIsLoggedAtOnceAndTriedAgain) {
  Sandbox sandbox;
  sandbox.stop();
  auto taken = std::make_unique<ServerSocket>(sandbox.port(), 1);
  const std::string errPath = sandbox.path("daemon.err");
  const std::vector<std::string> env = {"OrvaneConfig=" + sandbox.path("config/config"),
                                        "pidFile=" + sandbox.path("fg.pid"),
                                        "ORVANE_VDRIVE=" + sandbox.path("vdrive")};
  pid_t pid = fork();
  if (pid == 0) {
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(err, 2);
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::string name = daemonPath();
    execl(name.c_str(), name.c_str(), "--fg", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  const std::string busy =
      "port " + std::to_string(sandbox.port()) +
      " is in use by another program (Address already in use); trying again every second "
      "for up to 10 minutes (another port: portNo in " +
      sandbox.path("config/config") + ")";
  EXPECT_TRUE(eventually([&] { return sandbox.logText().find("L1 " + busy) != std::string::npos; }))
      << sandbox.logText();
  EXPECT_NE(sandbox.read("daemon.err").find("Orvane: " + busy + "\n"), std::string::npos)
      << sandbox.read("daemon.err");
  EXPECT_TRUE(alive(pid)) << "the daemon gave up at once";

  taken.reset();
  EXPECT_TRUE(eventually([&] {
    return sandbox.logText().find("port " + std::to_string(sandbox.port()) +
                                  " is free now: listening after ") != std::string::npos;
  })) << sandbox.logText();
  EXPECT_TRUE(eventually([&] { return sandbox.logText().find("waiting for request") != std::string::npos; }));
  Client client;
  EXPECT_FALSE(client.connect("127.0.0.1", sandbox.port()).lines.empty());
  client.command("quit");
  kill(pid, SIGTERM);
  int status = -1;
  if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    ADD_FAILURE() << "the daemon did not end after SIGTERM";
  }
}

// SIGTERM is an orderly end: after its log line the daemon ends every
// connection (an idle one, one waiting for its first word, one whose burn
// waits for a disc, the job cancelled), each is recorded as it ends, and
// the process exits with status 0 (Sandbox::stop checks it), in a
// sanitizer build after its leak check.
TEST(DaemonStartup, SigtermEndsEveryConnectionAndJobThenExitsWithZero) {
  SandboxOptions options;
  options.autoload = "none";  // the burn waits for a disc
  Sandbox sandbox(options);
  Client idle = sandbox.connect();
  Fd silent = connectTcp("127.0.0.1", sandbox.port());  // still in the 10-second wait
  Client burning = sandbox.connect();
  ASSERT_TRUE(burning.command("newSession").ok());
  ASSERT_TRUE(burning.putFile("a.txt", "a\n").ok());
  burning.send("burnSession\n");
  ASSERT_TRUE(eventually([&] {
    return sandbox.logText().find("job 1: burnSession by") != std::string::npos;
  })) << sandbox.logText();
  ASSERT_EQ(sandbox.read("log/connects"), "");

  sandbox.stop();
  const std::string log = sandbox.logText();
  EXPECT_NE(log.find("sigTermHandler: preparing for termination"), std::string::npos) << log;
  EXPECT_EQ(log.find("did not end within"), std::string::npos) << log;
  // Each connection was ended and recorded (the silent one too, as a
  // protocol client or an HTTP request).
  EXPECT_GE(sandbox.lines("log/connects").size(), 2u) << sandbox.read("log/connects");
  std::string line;
  bool finalReply = false;
  while (burning.readLine(line)) finalReply = finalReply || isFinalLine(line);
  EXPECT_FALSE(finalReply) << "the burn was not answered as done";
}

TEST(DaemonStartup, SighupReopensALogThatWasRenamedAway) {
  Sandbox sandbox;
  // The handlers are installed just before the accept loop.
  ASSERT_TRUE(eventually([&] { return sandbox.logText().find("waiting for request") != std::string::npos; }));
  std::filesystem::rename(sandbox.path("log/log"), sandbox.path("log/log.1"));
  ASSERT_EQ(kill(sandbox.pid(), SIGHUP), 0);
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(sandbox.path("log/log")); }));
  // The handler's own line still goes to the old file; later lines to the new one.
  EXPECT_TRUE(eventually([&] {
    return sandbox.read("log/log.1").find("sigHupHandler: reopening the log file") != std::string::npos;
  }));
  Reply greeting;
  Client client = sandbox.connect(&greeting);
  client.command("quit");
  EXPECT_TRUE(eventually([&] { return sandbox.logText().find("Server::Server started") != std::string::npos; }))
      << sandbox.logText();
}

}  // namespace
}  // namespace orv
