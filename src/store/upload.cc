// Reading uploads from the connection or from a local file.
#include "store/upload.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "base/socket.h"
#include "base/sys.h"

namespace orv {

size_t StreamSource::readSome(char* buf, size_t max) {
  size_t buffered = in_.bufferedCount();
  if (buffered > 0) {
    size_t n = std::min(buffered, max);
    for (size_t i = 0; i < n; ++i) buf[i] = static_cast<char>(in_.read());
    return n;
  }
  ssize_t n = retryEintr([&] { return ::read(in_.fd(), buf, max); });
  return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t FdSource::readSome(char* buf, size_t max) {
  ssize_t n = retryEintr([&] { return ::read(fd_, buf, max); });
  return n > 0 ? static_cast<size_t>(n) : 0;
}

size_t readFull(ByteSource& in, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    size_t r = in.readSome(buf + got, n - got);
    if (r == 0) break;
    got += r;
  }
  return got;
}

void discardBytes(ByteSource& in, int64_t count) {
  if (count <= 0) return;
  std::vector<char> buf(std::min<int64_t>(count, static_cast<int64_t>(kUploadBlock)));
  while (count > 0) {
    size_t r = in.readSome(buf.data(), static_cast<size_t>(std::min<int64_t>(count, buf.size())));
    if (r == 0) return;
    count -= static_cast<int64_t>(r);
  }
}

}  // namespace orv
