// The mail notice: the mail program as a child process with a pipe on its
// standard input and only the descriptors it needs.
#include "server/mail.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "base/log.h"
#include "base/sys.h"


namespace orv {

bool sendMail(const std::string& subject, const std::string& address, const std::string& text) {
  if (address.empty() || address[0] == '-') return false;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  Fd readEnd(fds[0]);
  Fd writeEnd(fds[1]);
  Fd devNull = openFile("/dev/null", O_WRONLY);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, readEnd.get(), 0);
  if (devNull) posix_spawn_file_actions_adddup2(&actions, devNull.get(), 1);

  std::string program = "mail", option = "-s";
  std::vector<char*> argv = {program.data(), option.data(), const_cast<char*>(subject.c_str()),
                             const_cast<char*>(address.c_str()), nullptr};
  pid_t pid = spawnProgram(argv.data(), &actions);
  int rc = pid < 0 ? errno : 0;
  posix_spawn_file_actions_destroy(&actions);
  readEnd.reset();
  devNull.reset();
  if (rc != 0) {
    log().note(3, "sendMail: cannot run mail: %s", errnoText(rc).c_str());
    return false;
  }

  // A mail program that stops reading must not end the daemon: the write
  // fails with EPIPE instead of raising SIGPIPE in this thread.
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  writeAll(writeEnd.get(), text);
  writeEnd.reset();
  struct timespec zero = {0, 0};
  while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);

  int status = 0;
  if (retryEintr([&] { return ::waitpid(pid, &status, 0); }) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace orv
