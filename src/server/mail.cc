// The mail notice: the mail program run as a Process, with the notice on its
// standard input and its standard output discarded.
#include "server/mail.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/exception.h"
#include "base/log.h"
#include "base/sys.h"
#include "base/tool_group.h"
#include "drive/process.h"
#include "drive/tools.h"

namespace orv {

namespace {

// Writes all of `text` to the child's input, waiting while the pipe is full;
// stops at an error (EPIPE: the child stopped reading).
void writeAllInput(Process& p, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = p.writeInput(text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
    } else if (n < 0 && errno == EAGAIN) {
      if (p.waitIO() == 0) return;
    } else {
      return;
    }
  }
}

}  // namespace

std::string findMailProgram() {
  const std::string path = findInPath(kMailProgram);
  struct stat st {};
  if (path.find('/') == std::string::npos || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      ::access(path.c_str(), X_OK) != 0)
    return {};
  return path;
}

bool sendMail(const std::string& subject, const std::string& address, const std::string& text) {
  if (address.empty() || address[0] == '-') return false;
  // The notice of a failed disc is sent from the job's thread: the mail
  // program is no member of the job's tools, so that a cancel neither
  // refuses nor stops it.
  ToolGroup::Scope noJob(nullptr);
  // The address comes from one command or configuration line (at most 1023
  // characters), so addArg takes it whole.
  Process mail(ProcessOptions(), kMailProgram);
  mail.addArg("-s");
  mail.addArg("%s", subject.c_str());
  mail.addArg("%s", address.c_str());
  mail.discardOutput();
  try {
    mail.start();
  } catch (const Exception&) {
    return false;
  }
  if (int err = mail.spawnError()) {
    log().note(3, "sendMail: cannot run mail: %s", errnoText(err).c_str());
    return false;
  }

  // A mail program that stops reading must not end the daemon: the write
  // fails with EPIPE instead of raising SIGPIPE in this thread.
  sigset_t pipeSet, oldSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldSet);
  writeAllInput(mail, text);
  mail.closeInput();
  struct timespec zero = {0, 0};
  while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &oldSet, nullptr);

  return Process::succeeded(mail.getResult());
}

}  // namespace orv
