// Line splitting of tool output: LF, CR and backspace terminators, time-outs
// with poll, and read errors that end the output instead of repeating.
#include "drive/line_reader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "base/exception.h"
#include "base/log.h"
#include "base/sys.h"

namespace orv {

namespace {

bool isTerminator(char c) { return c == '\n' || c == '\r' || c == '\b'; }

using Clock = std::chrono::steady_clock;

}  // namespace

size_t LineReader::findTerminator() const {
  for (size_t i = scanned_; i < fill_; ++i) {
    if (isTerminator(buffer_[i])) return i;
  }
  return fill_;
}

void LineReader::continueTerminator() {
  if (fill_ == 0) return;
  size_t skip = 0;
  if (pendingLf_) {
    pendingLf_ = false;
    if (buffer_[0] == '\n') skip = 1;
  } else if (backspaceRun_) {
    // The rest of a run of backspaces that the previous read cut: it goes
    // on erasing, and it ends no further snapshot.
    while (skip < fill_ && buffer_[skip] == '\b') {
      if (!line_.empty()) line_.pop_back();
      ++skip;
    }
    backspaceRun_ = skip == fill_;
  }
  if (skip == 0) return;
  memmove(buffer_, buffer_ + skip, fill_ - skip);
  fill_ -= skip;
}

bool LineReader::hasLine() const {
  if (end_ || fill_ == kBufferSize) return true;
  for (size_t i = 0; i < fill_; ++i) {
    if (isTerminator(buffer_[i])) return true;
  }
  return false;
}

LineRead LineReader::readLine(int timeoutSeconds) {
  const bool limited = timeoutSeconds > 0;
  const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limited ? timeoutSeconds : 0);
  // False when the time is up.
  auto waitReadable = [&]() {
    int ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      ms = static_cast<int>(left);
    }
    int r = pollOne(fd_, POLLIN, ms);
    if (r == 0) return false;
    if (r < 0) {
      log().note(3, "LineReader: poll failed on %d: %s", fd_, errnoDetail(errno).c_str());
      end_ = true;
    }
    return true;
  };

  continueTerminator();
  for (;;) {
    size_t term = findTerminator();
    scanned_ = term;
    if (term < fill_ || fill_ == kBufferSize || end_) break;
    if (limited) {
      if (!waitReadable()) return LineRead::timeout();
      if (end_) break;
    }
    ssize_t n = retryEintr([&] { return ::read(fd_, buffer_ + fill_, kBufferSize - fill_); });
    if (n > 0) {
      fill_ += static_cast<size_t>(n);
      continueTerminator();
    } else if (n == 0) {
      end_ = true;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A non-blocking descriptor with nothing to read yet: wait for data.
      if (!limited) waitReadable();  // without a limit it never times out
    } else {
      log().note(3, "LineReader: read failed on %d: %s", fd_, errnoDetail(errno).c_str());
      end_ = true;
    }
  }
  scanned_ = 0;

  if (fill_ == 0) return LineRead::end();

  size_t term = findTerminator();
  size_t room = kMaxLine - std::min(kMaxLine, line_.size());
  size_t take = std::min(term, room);
  line_.append(buffer_, take);
  std::string result = line_;

  size_t consumed = take;
  if (take < term || term == fill_) {
    // The line is full, or the buffer holds no terminator (full, or the last
    // bytes of the output): the rest starts a new line.
    line_.clear();
  } else if (buffer_[term] == '\b') {
    while (consumed < fill_ && buffer_[consumed] == '\b') {
      if (!line_.empty()) line_.pop_back();
      ++consumed;
    }
    // The run may go on in the next read.
    backspaceRun_ = consumed == fill_;
  } else {
    line_.clear();
    ++consumed;
    if (consumed < fill_) {
      if (buffer_[consumed] == '\n') ++consumed;
    } else {
      pendingLf_ = true;
    }
  }
  memmove(buffer_, buffer_ + consumed, fill_ - consumed);
  fill_ -= consumed;
  return LineRead::line(std::move(result));
}

}  // namespace orv
