// Shared pieces of the fuzz targets: a temporary directory made once per
// process, files written into it, bytes handed to a reader through a pipe,
// and an output stream that drops what is written to it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/sys.h"
#include "base/testutil.h"

namespace orv::fuzz {

// The process's own scratch directory (under $TMPDIR), removed at exit.
inline const testutil::TempDir& scratch() {
  static testutil::TempDir dir;
  return dir;
}

// Replaces the content of `path` with `bytes`; aborts when it cannot, since
// a target that silently tests nothing would hide faults.
inline void writeBytes(const std::string& path, std::string_view bytes) {
  Fd fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd || !writeAll(fd.get(), bytes.data(), bytes.size())) std::abort();
}

// The largest input a pipe is asked to hold (the fuzz scripts keep
// -max_len below it); the rest of a longer input is dropped.
constexpr size_t kMaxPipeBytes = 60000;

// The read end of a pipe that holds `bytes` and then ends, so that a reader
// of descriptors sees the input split by its own buffer sizes.
inline Fd pipeHolding(std::string_view bytes) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
  Fd readEnd(fds[0]), writeEnd(fds[1]);
  ::fcntl(writeEnd.get(), F_SETPIPE_SZ, 1 << 16);
  if (bytes.size() > kMaxPipeBytes) bytes = bytes.substr(0, kMaxPipeBytes);
  if (!writeAll(writeEnd.get(), bytes.data(), bytes.size())) std::abort();
  return readEnd;
}

// A stream that accepts and drops everything (for code that reports to a FILE*).
inline FILE* discardStream() {
  static FILE* out = [] {
    cookie_io_functions_t io{};
    io.write = [](void*, const char*, size_t size) -> ssize_t { return static_cast<ssize_t>(size); };
    return fopencookie(nullptr, "w", io);
  }();
  return out;
}

inline std::string_view bytesOf(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

}  // namespace orv::fuzz
