// Log line format, level rule, repeat compression and reopen.
#include "base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <ctime>

#include "base/format.h"
#include "base/sys.h"

namespace orv {

namespace {

Log g_fallback;
std::atomic<Log*> g_log{&g_fallback};

std::string prefix(char levelChar, int level) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  if (levelChar) return format("%02d%02d%02d T%05d L%c", tm.tm_hour, tm.tm_min, tm.tm_sec, threadNumber(), levelChar);
  return format("%02d%02d%02d T%05d L%d", tm.tm_hour, tm.tm_min, tm.tm_sec, threadNumber(), level);
}

// The text of one log line: no byte of it may start a line of its own or
// act on the terminal that shows the log (a client's CR or ESC), so LF
// becomes "<br>" (unless `keepNewlines`) and every other control character
// its caret form ("^M" for CR, "^[" for ESC, "^?" for DEL).
std::string printable(std::string_view text, bool keepNewlines) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (c == '\n') {
      if (keepNewlines)
        out += c;
      else
        out += "<br>";
    } else if (u < 32 || u == 127) {
      out += '^';
      out += static_cast<char>(u == 127 ? '?' : u + 64);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

Log& log() { return *g_log.load(std::memory_order_acquire); }
void setProcessLog(Log* l) { g_log.store(l ? l : &g_fallback, std::memory_order_release); }

Log::~Log() {
  MutexLock lock(mutex_);
  if (out_ && !toStdout_) fclose(out_);
  out_ = nullptr;
}

bool Log::open(bool toStdout, const std::string& path) {
  MutexLock lock(mutex_);
  if (out_ && !toStdout_) fclose(out_);
  out_ = nullptr;
  rawFd_ = -1;
  toStdout_ = toStdout;
  path_ = path;
  if (toStdout) {
    out_ = stdout;
  } else {
    out_ = fopen(path.c_str(), "ae");
  }
  if (out_) rawFd_ = fileno(out_);
  return out_ != nullptr;
}

void Log::reopen() {
  MutexLock lock(mutex_);
  if (toStdout_ || path_.empty()) return;
  if (out_) fclose(out_);
  out_ = fopen(path_.c_str(), "ae");
  rawFd_ = out_ ? fileno(out_) : -1;
}

void Log::setDebug(std::string tags) {
  MutexLock lock(debugMutex_);
  debug_ = std::move(tags);
  anyDebug_.store(!debug_.empty(), std::memory_order_relaxed);
}

bool Log::traceEnabled(std::string_view tag) const {
  if (level() > 8) return true;
  if (tag.empty() || !anyDebug_.load(std::memory_order_relaxed)) return false;
  MutexLock lock(debugMutex_);
  return !tag.empty() && debug_.find(tag) != std::string::npos;
}

void Log::emit(const std::string& text) {
  // Standard output may hold text of others in its buffer: it goes first.
  if (toStdout_) fflush(out_);
  // One write(2) of whole lines: appended at once, never split between
  // threads, and no stdio buffer to copy through and flush.
  writeAll(fileno(out_), text);
}

void Log::write(int level, std::string_view message) {
  if (level > this->level()) return;
  std::string copy = printable(message, false);
  std::string line = prefix(0, level) + " " + copy + "\n";
  MutexLock lock(mutex_);  // the output may be reopened meanwhile
  if (!out_) return;
  if (copy == last_) {
    ++repeat_;
    return;
  }
  if (repeat_ > 0) {
    line.insert(0, format("repeated %d times\n", repeat_));
    repeat_ = 0;
  }
  emit(line);
  last_ = std::move(copy);
}

void Log::note(int level, const char* fmt, ...) {
  if (level > this->level()) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformatCapped(1023, fmt, ap);
  va_end(ap);
  write(level, text);
}

void Log::trace(std::string_view tag, const char* fmt, ...) {
  if (!traceEnabled(tag)) return;
  va_list ap;
  va_start(ap, fmt);
  std::string text = vformatCapped(1023, fmt, ap);
  va_end(ap);
  // Trace lines keep their newlines (multi-line dumps), nothing else.
  std::string line = prefix('*', 0) + " " + printable(text, true) + "\n";
  MutexLock lock(mutex_);
  if (out_) emit(line);
}

void Log::traceText(std::string_view tag, std::string_view message) {
  if (9 > level() || !traceEnabled(tag)) return;
  std::string text(tag);
  text += ' ';
  text += message;
  write(9, text);
}

}  // namespace orv
