// Splits the output of a child process into lines, with an optional time-out.
// Progress displays that redraw with CR or backspaces come back as a series
// of complete snapshots of the same line.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orv {

// What one read of a line yields: a line, the end of output, or a time-out
// (the wait was bounded and no complete line came; the child still runs).
// Tests as true only for a line, so that `while (auto line = r.readLine(0))`
// reads to the end; a caller with a bounded wait asks timedOut() as well.
class LineRead {
 public:
  enum class Kind { Line, End, Timeout };

  static LineRead line(std::string text) { return LineRead(Kind::Line, std::move(text)); }
  static LineRead end() { return LineRead(Kind::End, std::string()); }
  static LineRead timeout() { return LineRead(Kind::Timeout, std::string()); }

  Kind kind() const { return kind_; }
  bool timedOut() const { return kind_ == Kind::Timeout; }
  explicit operator bool() const { return kind_ == Kind::Line; }
  // The line's text (empty for the end and a time-out).
  const std::string& operator*() const { return text_; }
  std::string& operator*() { return text_; }
  const std::string* operator->() const { return &text_; }
  friend bool operator==(const LineRead& r, std::string_view text) { return r.kind_ == Kind::Line && r.text_ == text; }

 private:
  LineRead(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Reads lines from one descriptor it does not own (the owner, usually a
// `Process`, keeps it open for the reader's lifetime).
//
// Terminators are LF, CR and backspace (8):
// - LF or CR ends a line; a LF right after it belongs to the same terminator,
//   so CR LF is one terminator and an empty line directly after a LF is
//   skipped (also when that LF only arrives with a later read).
// - A backspace ends a snapshot: the line is returned as it stands, then each
//   consecutive backspace removes one character (never below empty) and the
//   next call goes on appending to what is left. A run of backspaces is one
//   terminator however the reads cut it.
// - A line longer than the buffer (4096 bytes) comes back in pieces.
//
// A read that fails (other than EINTR, which is retried, and EAGAIN, which
// waits for data) counts as the end of output, so a caller is never kept
// spinning on a broken descriptor.
class LineReader {
 public:
  static constexpr size_t kBufferSize = 4096;
  static constexpr size_t kMaxLine = 4096;

  explicit LineReader(int fd) : fd_(fd) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, or the end of output. `timeoutSeconds` > 0 bounds the
  // wait for a complete line: when it passes the result is a time-out
  // (bytes already read stay buffered for the next call); 0 waits without
  // limit.
  LineRead readLine(int timeoutSeconds);

  // True when readLine would return without reading: a terminator or a full
  // buffer is there, or the end was reached.
  bool hasLine() const;

  int fd() const { return fd_; }

 private:
  // Index of the first terminator in the buffer, or fill_ when there is none.
  size_t findTerminator() const;
  // Continues the terminator that ended the previous line at the buffer's
  // end, now that more bytes are there: drops a LF that completes a CR or
  // LF, or applies the rest of a run of backspaces.
  void continueTerminator();

  int fd_;
  char buffer_[kBufferSize];
  size_t fill_ = 0;
  size_t scanned_ = 0;  // bytes known to hold no terminator
  bool end_ = false;
  // The last line ended at the end of the buffer, which was then emptied:
  // with LF or CR, or with a run of backspaces.
  bool pendingLf_ = false;
  bool backspaceRun_ = false;
  std::string line_;  // what a backspace left of the previous snapshot
};

}  // namespace orv
