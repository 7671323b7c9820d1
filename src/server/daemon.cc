// Daemon start-up, in the documented order: arguments, background, pid file,
// helper set-up, listening socket, service user, log, banner, environment
// check, shared services, signal handlers, accept loop; and the orderly end
// after SIGTERM.
#include "server/daemon.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "base/exception.h"
#include "base/format.h"
#include "base/log.h"
#include "base/socket.h"
#include "base/sys.h"
#include "base/version.h"
#include "config/config.h"
#include "config/config_holder.h"
#include "drive/tools.h"
#include "server/account_admin.h"
#include "server/check.h"
#include "server/services.h"
#include "server/signals.h"

namespace orv {

namespace {

constexpr const char* kProgramName = "Orvane";
// How often the daemon tries to bind its port, a second apart.
constexpr int kBindAttempts = 600;
// How long the orderly end after SIGTERM waits for connections and jobs.
constexpr int kShutdownSeconds = 20;

void printUsage(const char* argv0) {
  printf("%s %s\n", kProgramName, ORVANE_VERSION);
  printf("%s %s\n", kProgramName, "network CD/DVD writing server");
  printf("Usage: %s [options]\n", argv0);
  // Additions to the classic text (the check, the account commands), ahead
  // of it so that its lines stay together.
  printf("\t-t, --check\tcheck the configuration and the environment, then exit\n");
  printf("\t--add-user NAME [EMAIL]\tmake an account (the password is asked for)\n");
  printf("\t--passwd NAME\tset an account's password\n");
  printf("\t--del-user NAME\tremove an account\n");
  printf("\t--fg\t\tdo not go to the background\n");
  printf("\t--stdout\twrite the log to stdout\n");
  printf("\n");
  fflush(stdout);
}

void writePidFile(pid_t pid) {
  const char* path = getenv("pidFile");
  if (!path || !*path) path = "/var/run/Orvane.pid";
  Fd fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!fd) return;  // a pid file that cannot be written is no reason to stop
  writeAll(fd.get(), format("%d\n", static_cast<int>(pid)));
}

// The line of a port the daemon cannot bind yet. It is said once, at the
// first failed attempt: the attempts go on for minutes, and until then a
// server that started on a taken port would look like one that is running.
std::string bindWaitLine(const Config& config, int port, int error) {
  const std::string what = error == EADDRINUSE ? format("port %d is in use by another program", port)
                                               : format("cannot bind port %d", port);
  return format("%s (%s); trying again every second for up to %d minutes (another port: portNo in %s)",
                what.c_str(), errnoText(error).c_str(), kBindAttempts / 60, config.configFile.c_str());
}

std::string ctimeNow() {
  time_t now = time(nullptr);
  char buf[64];
  return ctime_r(&now, buf) ? std::string(buf) : std::string();
}

}  // namespace

std::string switchToServiceUser(const Config& config) {
  if (geteuid() != 0) {
    // Started as an ordinary user: the environment check reports a mismatch.
    if (setgid(config.groupId) != 0) { /* reported by the environment check */
    }
    if (setuid(config.userId) != 0) { /* reported by the environment check */
    }
    return {};
  }
  if (initgroups(config.user.c_str(), config.groupId) != 0)
    return format("initgroups(%s, %d) failed: %s", config.user.c_str(), static_cast<int>(config.groupId),
                  errnoText(errno).c_str());
  if (setgid(config.groupId) != 0)
    return format("setgid(%d) failed: %s", static_cast<int>(config.groupId), errnoText(errno).c_str());
  if (setuid(config.userId) != 0)
    return format("setuid(%d) failed: %s", static_cast<int>(config.userId), errnoText(errno).c_str());
  if (config.userId != 0 && (geteuid() == 0 || getuid() == 0))
    return "still running as root after setuid";
  return {};
}

int daemonMain(int argc, char** argv) {
  if (argc >= 2 && isAccountCommand(argv[1])) return runAccountCommand(argc, argv);
  bool foreground = false, toStdout = false, checkOnly = false;
  for (int i = 1; i < argc; ++i) {
    if (strcmp(argv[i], "--fg") == 0) {
      foreground = true;
    } else if (strcmp(argv[i], "--stdout") == 0) {
      toStdout = true;
    } else if (strcmp(argv[i], "-t") == 0 || strcmp(argv[i], "--check") == 0) {
      checkOnly = true;
    } else {
      printUsage(argv[0]);
      return 0;
    }
  }
  if (checkOnly) return checkConfiguration(stdout);

  Log processLog;
  setProcessLog(&processLog);
  Config config;
  try {
    config.load();
  } catch (const Exception&) {
    // The environment check reads the file again and reports the error.
  }
  config.applyLogSettings(processLog);

  if (!foreground) {
    pid_t child = fork();
    if (child > 0) _exit(0);
    // A failed fork leaves the daemon in the foreground.
  }
  pid_t mainPid = getpid();
  // No thread exists yet; the ones started from here on leave SIGHUP and
  // SIGTERM to the signal thread. Until it runs they wait, pending: a
  // SIGTERM that comes once the port accepts gets the orderly end as well,
  // and one during the waits for the port ends the daemon at once. Blocked
  // before the pid file is written, so that whoever reads it can rely on it.
  blockQueuedSignals();
  writePidFile(mainPid);

  // SIGTERM shuts the listening socket down, which ends the accept loop;
  // the end then runs on the main thread.
  SocketSet listening;
  try {
    const std::string installed = Services::prepareAsStarter(config);
    int port = config.portNo();
    const std::string logPath = config.logDir + "/log";
    int failedBinds = 0;
    ServerSocket listener(static_cast<uint16_t>(port), kBindAttempts, SOMAXCONN, [&](int error) {
      if (failedBinds++ == 0) {
        // The log opens early for this line, as the starter; the file it
        // makes is handed to the service user like one that was there.
        const std::string line = bindWaitLine(config, port, error);
        processLog.open(toStdout, logPath);
        prepareLogFiles(config);
        processLog.write(1, line);
        if (!toStdout) fprintf(stderr, "%s: %s\n", kProgramName, line.c_str());
      }
      return !terminateRequestedWithin(1);
    });

    std::string switchError = switchToServiceUser(config);
    if (!switchError.empty()) {
      processLog.open(toStdout, config.logDir + "/log");
      processLog.write(1, "cannot switch to the service user: " + switchError);
      fprintf(stderr, "%s: cannot switch to the service user: %s\n", kProgramName, switchError.c_str());
      return 1;
    }
    umask(077);
    unsetenv("HOME");

    processLog.open(toStdout, logPath);
    processLog.write(1, format("*** %s %s, %s", kProgramName, ORVANE_VERSION, ctimeNow().c_str()));
    if (failedBinds > 0)
      processLog.note(1, "port %d is free now: listening after %d failed attempts", port, failedBinds);
    processLog.write(1, format("uid = %d, euid = %d, gid = %d, egid = %d", static_cast<int>(getuid()),
                               static_cast<int>(geteuid()), static_cast<int>(getgid()),
                               static_cast<int>(getegid())));
    if (!installed.empty()) processLog.write(2, installed);
    // Where the host has no IPv6 the daemon serves IPv4 alone, and says so.
    processLog.write(listener.ipv4OnlyReason().empty() ? 2 : 1, listener.listeningText());

    const char* path = getenv("PATH");
    processLog.note(3, "PATH=%s", path ? path : "");
    // From here on the configuration is shared: it is reached only through
    // the holder, and the environment check publishes its results there.
    ConfigHolder configs(std::move(config));
    Services services(configs, listener.port());
    services.checkEnvironment();

    listening.add(listener.fd());
    installSignalHandlers(processLog, mainPid, [&listening] { listening.shutDownAll(); });

    int acceptCounter = 1;
    while (!listening.shutDown()) {
      processLog.write(4, "waiting for request...");
      std::unique_ptr<Socket> socket;
      try {
        socket = listener.accept();
      } catch (const Exception& e) {
        if (listening.shutDown()) break;
        // A failed accept (no descriptors left, an aborted handshake) ends
        // that connection only; the server keeps serving the others.
        processLog.write(1, "Exception: " + e.message());
        sleep(1);
        continue;
      }
      processLog.note(4, "Connection %d accepted", acceptCounter);
      services.serve(std::move(socket));
      ++acceptCounter;
    }
    listening.remove(listener.fd());

    // The orderly end: every connection and job is ended, and once their
    // threads are done everything is destroyed and main returns, so that
    // the process ends through exit (with its leak check in a sanitizer
    // build). Threads that are still busy after the bound would use what
    // is destroyed: then the process ends at once instead.
    if (!services.shutDown(kShutdownSeconds)) {
      processLog.note(1, "%d connections did not end within %d seconds; ending without them",
                      services.busyThreads(), kShutdownSeconds);
      _exit(0);
    }
    stopSignalHandling();
  } catch (const Exception& e) {
    // SIGTERM while the port was still taken: nothing was served yet.
    if (e.code() == ErrorCode::Stopped) return 0;
    fprintf(stderr, "%s: %s\n", kProgramName, e.message().c_str());
    processLog.write(1, "Exception: " + e.message());
    stopSignalHandling();
    return 1;
  }
  setProcessLog(nullptr);
  return 0;
}

}  // namespace orv
