// Signal handlers that hand their work to a thread through a self-pipe.
#include "server/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/sys.h"

namespace orv {

namespace {

int g_pipe[2] = {-1, -1};
pid_t g_mainPid = -1;
std::function<void()> g_onTerminate;  // set before the signal thread starts, cleared after it ended
std::thread g_thread;
// The byte that tells the signal thread to end (no signal has the number 0).
constexpr unsigned char kStop = 0;
long g_utcOffset = 0;  // seconds east of UTC at start-up, for the prepared lines
std::atomic<Log*> g_log{nullptr};

// Writes "hhmmss Tnnnnn L1 <text>\n" using only async-signal-safe calls.
void writePreparedLine(const char* text) {
  Log* l = g_log.load();
  int fd = l ? l->rawFd() : -1;
  if (fd < 0) fd = STDERR_FILENO;
  char buf[160];
  long t = (static_cast<long>(time(nullptr)) + g_utcOffset) % 86400;
  if (t < 0) t += 86400;
  int h = static_cast<int>(t / 3600), m = static_cast<int>(t / 60 % 60), s = static_cast<int>(t % 60);
  long tid = syscall(SYS_gettid);
  size_t n = 0;
  auto two = [&](int v) {
    buf[n++] = static_cast<char>('0' + v / 10);
    buf[n++] = static_cast<char>('0' + v % 10);
  };
  two(h);
  two(m);
  two(s);
  buf[n++] = ' ';
  buf[n++] = 'T';
  char digits[20];
  int d = 0;
  do {
    digits[d++] = static_cast<char>('0' + tid % 10);
    tid /= 10;
  } while (tid > 0 && d < 20);
  for (int i = d; i < 5; ++i) buf[n++] = '0';
  while (d > 0) buf[n++] = digits[--d];
  memcpy(buf + n, " L1 ", 4);
  n += 4;
  size_t len = strlen(text);
  if (len > sizeof buf - n - 1) len = sizeof buf - n - 1;
  memcpy(buf + n, text, len);
  n += len;
  buf[n++] = '\n';
  ssize_t ignored = write(fd, buf, n);
  (void)ignored;
}

void onFatal(int sig) {
  const char* text = sig == SIGABRT ? "sigAbrtHandler: preparing for termination"
                     : sig == SIGBUS ? "sigBusHandler: preparing for termination"
                                     : "sigSegvHandler: preparing for termination";
  writePreparedLine(text);
  _exit(0);
}

void onQueued(int sig) {
  int saved = errno;
  if (sig == SIGTERM && getpid() != g_mainPid) {
    writePreparedLine("sigTermHandler: not main thread");
    _exit(0);
  }
  unsigned char b = static_cast<unsigned char>(sig);
  ssize_t ignored = write(g_pipe[1], &b, 1);
  (void)ignored;
  errno = saved;
}

// The signals whose work the signal thread does. Every other thread blocks
// them (blockQueuedSignals), so the kernel hands them to that thread.
sigset_t queuedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

// How long the signal thread sleeps in poll(2) at most. A sanitizer that
// runs handlers only when their thread next enters or leaves a library call
// (ThreadSanitizer does) thus runs a pending one within this time; a
// read(2) that never returns would hold it for ever.
constexpr int kWakeMs = 200;

void signalLoop(Log* l) {
  sigset_t set = queuedSignals();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  for (;;) {
    if (pollOne(g_pipe[0], POLLIN, kWakeMs) <= 0) continue;
    unsigned char b;
    ssize_t n = retryEintr([&] { return read(g_pipe[0], &b, 1); });
    if (n == 0) return;
    if (n < 0) continue;  // EAGAIN: nothing to read after all; wait again
    switch (b) {
      case kStop:
        return;
      case SIGHUP:
        l->write(1, "sigHupHandler: reopening the log file");
        l->reopen();
        break;
      case SIGPIPE:
        l->write(4, "sigPipeHandler: broken pipe");
        break;
      case SIGTERM:
        l->write(1, "sigTermHandler: preparing for termination");
        if (g_onTerminate) {
          g_onTerminate();
        } else {
          signal(SIGTERM, SIG_DFL);
          // Unblocked in this thread: the default action ends the process.
          kill(getpid(), SIGTERM);
        }
        break;
      default:
        break;
    }
  }
}

}  // namespace

void blockQueuedSignals() {
  sigset_t set = queuedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

bool terminateRequestedWithin(int seconds) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  struct timespec left = {seconds, 0};
  for (;;) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    if (sigtimedwait(&set, nullptr, &left) == SIGTERM) return true;
    if (errno != EINTR) return false;  // EAGAIN: the time has passed
    // Another signal's handler ran: wait for what is left of the time.
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ns = (left.tv_sec - (now.tv_sec - start.tv_sec)) * 1000000000LL + left.tv_nsec -
                   (now.tv_nsec - start.tv_nsec);
    if (ns <= 0) return false;
    left = {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
  }
}

void installSignalHandlers(Log& l, pid_t mainPid, std::function<void()> onTerminate) {
  g_log = &l;
  g_mainPid = mainPid;
  g_onTerminate = std::move(onTerminate);
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  g_utcOffset = tm.tm_gmtoff;
  if (g_pipe[0] < 0 && pipe2(g_pipe, O_CLOEXEC) != 0) return;
  // The handlers must never block on a full pipe; the thread reads after
  // poll says so.
  fcntl(g_pipe[1], F_SETFL, fcntl(g_pipe[1], F_GETFL) | O_NONBLOCK);
  fcntl(g_pipe[0], F_SETFL, fcntl(g_pipe[0], F_GETFL) | O_NONBLOCK);

  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sa.sa_handler = onQueued;
  for (int s : {SIGHUP, SIGPIPE, SIGTERM}) sigaction(s, &sa, nullptr);
  sa.sa_handler = onFatal;
  for (int s : {SIGABRT, SIGBUS, SIGSEGV}) sigaction(s, &sa, nullptr);

  // The caller's thread, and every thread it starts from now on, leaves
  // SIGHUP and SIGTERM to the signal thread. A signal that came while they
  // were blocked and no handler existed is acted on once the thread runs.
  blockQueuedSignals();
  g_thread = std::thread(signalLoop, &l);
}

void stopSignalHandling() {
  if (!g_thread.joinable()) return;
  // The handlers write without blocking; this write may wait for room.
  const unsigned char stop = kStop;
  pollOne(g_pipe[1], POLLOUT, -1);
  ssize_t ignored = write(g_pipe[1], &stop, 1);
  (void)ignored;
  g_thread.join();
  g_onTerminate = nullptr;
  g_log = nullptr;
}

}  // namespace orv
