// The daemon's log: numbered levels (1 most important .. 9), repeat
// compression of identical consecutive lines, and tagged trace lines.
//
// One `Log` is built by main and installed with `setProcessLog`; the rest of
// the program writes through `log()`. Before `open` every line is dropped.
// Lock order: the log mutex is always taken last and never held while
// another lock is taken.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"

namespace orv {

class Log {
 public:
  Log() = default;
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;
  ~Log();

  // Output to standard output, or appends to `path`. Returns false (and
  // drops every later line) when the file cannot be opened.
  bool open(bool toStdout, const std::string& path);
  // Closes and reopens the file (SIGHUP); nothing for standard output.
  void reopen();

  void setLevel(int level) { level_.store(level, std::memory_order_relaxed); }
  int level() const { return level_.load(std::memory_order_relaxed); }
  void setDebug(std::string tags) EXCLUDES(debugMutex_);
  bool traceEnabled(std::string_view tag) const EXCLUDES(debugMutex_);

  // Writes `message` at `level` if the level is not above the threshold.
  void write(int level, std::string_view message) EXCLUDES(mutex_);
  // Formats into at most 1023 characters, then writes.
  void note(int level, const char* fmt, ...) EXCLUDES(mutex_) __attribute__((format(printf, 3, 4)));
  // A trace line "hhmmss Tnnnnn L* text" for `tag` (see traceEnabled).
  void trace(std::string_view tag, const char* fmt, ...) EXCLUDES(mutex_)
      __attribute__((format(printf, 3, 4)));
  // "tag message" as an ordinary level-9 line when the tag is enabled; the
  // level rule still applies, so it shows only with a threshold of 9.
  void traceText(std::string_view tag, std::string_view message) EXCLUDES(mutex_);

  // Descriptor of the current output or -1; for fatal-signal handlers,
  // which write a prepared line with write(2) and never take the mutex.
  int rawFd() const { return rawFd_.load(std::memory_order_relaxed); }

 private:
  void emit(const std::string& text) REQUIRES(mutex_);  // needs out_

  std::atomic<int> level_{1};
  std::atomic<bool> anyDebug_{false};  // debug_ is not empty: lets traceEnabled skip the mutex
  mutable Mutex debugMutex_;
  std::string debug_ GUARDED_BY(debugMutex_);

  Mutex mutex_;  // guards the fields below and the output
  int repeat_ GUARDED_BY(mutex_) = 0;
  std::string last_ GUARDED_BY(mutex_);
  FILE* out_ GUARDED_BY(mutex_) = nullptr;
  bool toStdout_ GUARDED_BY(mutex_) = false;
  std::string path_ GUARDED_BY(mutex_);
  std::atomic<int> rawFd_{-1};
};

// The process-wide log. Until main installs one, a log without output.
Log& log();
void setProcessLog(Log* log);

}  // namespace orv
