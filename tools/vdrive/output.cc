// Output, time scale and child-process helpers of the drive tool stand-ins.
#include "tools/vdrive/output.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/exception.h"
#include "base/format.h"

extern char** environ;

namespace orv::vdrive {

namespace {

double gScale = 1.0;

void emit(int fd, const char* fmt, va_list ap, bool newline) {
  std::string text = vformatCapped(1 << 16, fmt, ap);
  if (newline) text += '\n';
  writeAll(fd, text);
}

std::string selfPath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "";
  buf[n] = 0;
  return buf;
}

std::string realPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return "";
  std::string s = r;
  std::free(r);
  return s;
}

}  // namespace

void out(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(1, fmt, ap, false);
  va_end(ap);
}

void line(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(1, fmt, ap, true);
  va_end(ap);
}

void errLine(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  emit(2, fmt, ap, true);
  va_end(ap);
}

void setScale(double s) { gScale = s < 0 ? 0 : s; }
double scale() { return gScale; }

void pause(double seconds) {
  double real = seconds * gScale;
  if (real <= 0) return;
  std::this_thread::sleep_for(std::chrono::duration<double>(real));
}

std::string realMkisofs(const StateDir* st) {
  if (st != nullptr) {
    std::string configured = st->settings().mkisofs;
    if (!configured.empty()) return configured;
  }
  std::string self = realPath(selfPath());
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (const char* name : {"genisoimage", "mkisofs"}) {
    size_t pos = 0;
    while (pos <= dirs.size()) {
      size_t colon = dirs.find(':', pos);
      if (colon == std::string::npos) colon = dirs.size();
      std::string dir = dirs.substr(pos, colon - pos);
      pos = colon + 1;
      if (dir.empty()) continue;
      std::string cand = dir + "/" + name;
      if (::access(cand.c_str(), X_OK) != 0) continue;
      // Our own links are named mkisofs too: skip anything that is this program.
      struct stat a, b;
      if (realPath(cand) == self ||
          (::stat(cand.c_str(), &a) == 0 && ::stat(self.c_str(), &b) == 0 && a.st_ino == b.st_ino && a.st_dev == b.st_dev))
        continue;
      return cand;
    }
  }
  return "";
}

Child spawnReading(const std::vector<std::string>& argv, bool errToOut, bool mergeErrIntoPipe) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw Exception("pipe failed: %s", errnoText(errno).c_str());
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Error output first, while descriptor 1 is still our standard output.
  if (mergeErrIntoPipe) posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 2);
  else if (errToOut) posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawn_file_actions_adddup2(&fa, writeEnd.get(), 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw Exception("can't run %s: %s", argv[0].c_str(), errnoText(rc).c_str());
  Child c;
  c.pid = pid;
  c.out = std::move(readEnd);
  return c;
}

int waitChild(int pid) {
  int status = 0;
  if (retryEintr([&] { return static_cast<int>(::waitpid(pid, &status, 0)); }) < 0) return 255;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

void crash() {
  struct rlimit none = {0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  ::signal(SIGABRT, SIG_DFL);
  ::raise(SIGABRT);
  ::_exit(134);
}

}  // namespace orv::vdrive
