// Finding the disc's last session and setting the read speed: the CD-ROM
// ioctls on a real drive, and a scan for volume descriptors on a file.
#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "base/exception.h"
#include "base/sys.h"
#include "tools/orvcheck/orvcheck.h"

namespace orv::orvcheck {

namespace {

bool isPrimaryDescriptor(const unsigned char* s) { return s[0] == 1 && std::memcmp(s + 1, "CD001", 5) == 0; }

}  // namespace

int64_t isoVolumeSectors(int fd, int64_t start) {
  unsigned char pvd[kSectorSize];
  if (::pread(fd, pvd, sizeof pvd, (start + 16) * kSectorSize) != static_cast<ssize_t>(sizeof pvd)) return -1;
  if (!isPrimaryDescriptor(pvd)) return -1;
  return static_cast<int64_t>(pvd[80]) | static_cast<int64_t>(pvd[81]) << 8 |
         static_cast<int64_t>(pvd[82]) << 16 | static_cast<int64_t>(pvd[83]) << 24;
}

int64_t scanLastSession(int fd) {
  constexpr int64_t kChunk = 512;  // sectors per read
  std::vector<unsigned char> buf(kChunk * kSectorSize);
  int64_t last = -1;
  int64_t from = 16;  // the first sector that may hold a session's descriptor
  for (;;) {
    int64_t found = -1;
    for (int64_t pos = from; found < 0;) {
      ssize_t n = retryEintr([&] { return ::pread(fd, buf.data(), buf.size(), pos * kSectorSize); });
      if (n < kSectorSize) return last;
      int64_t sectors = n / kSectorSize;
      for (int64_t i = 0; i < sectors; ++i) {
        if (isPrimaryDescriptor(&buf[i * kSectorSize])) {
          found = pos + i;
          break;
        }
      }
      pos += sectors;
    }
    last = found - 16;
    // The volume of a later session includes the earlier ones (its size
    // counts from sector 0), so its end is where the next one may begin.
    int64_t end = isoVolumeSectors(fd, last);
    from = std::max(end, last + 1) + 16;
  }
}

int64_t lastSessionStart(const std::string& device) {
  struct stat sb;
  if (::stat(device.c_str(), &sb) != 0)
    throw Exception("cannot open %s: %s", device.c_str(), errnoText(errno).c_str());
  Fd fd = openFile(device, O_RDONLY | O_NONBLOCK);
  if (!fd) throw Exception("cannot open %s: %s", device.c_str(), errnoText(errno).c_str());
  if (S_ISBLK(sb.st_mode) || S_ISCHR(sb.st_mode)) {
    cdrom_multisession ms{};
    ms.addr_format = CDROM_LBA;
    // A single-session disc reports 0; a drive that is no CD-ROM reads from 0 too.
    if (::ioctl(fd.get(), CDROMMULTISESSION, &ms) == 0) return ms.addr.lba;
    return 0;
  }
  int64_t start = scanLastSession(fd.get());
  if (start < 0) throw Exception("no ISO 9660 file system on the disc in %s", device.c_str());
  return start;
}

bool selectSpeed(int fd, int speed) { return ::ioctl(fd, CDROM_SELECT_SPEED, speed) == 0; }

}  // namespace orv::orvcheck
