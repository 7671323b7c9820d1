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
#include "base/format.h"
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

namespace {

uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// One walk over a directory hierarchy. A directory may be reached by more
// than one name (mkisofs does so for relocated deep directories without
// Rock Ridge), so only a directory that holds one of its ancestors is a
// loop; the budget of bytes read bounds what such sharing can cost.
struct TreeCheck {
  // Directories are read whole; no tree that mkisofs writes comes near
  // this size, nor kMaxTreeBytes in all.
  static constexpr uint32_t kMaxDirectoryBytes = 16 * 1024 * 1024;

  int fd;
  uint64_t treeBytes = 0;
  std::vector<uint32_t> path;  // extents from the root to the directory being read

  std::string dir(uint32_t extent, uint32_t size) {
    if (std::find(path.begin(), path.end(), extent) != path.end())
      return format("the directory at sector %u is reached twice", extent);
    if (static_cast<int>(path.size()) > kMaxDirectoryDepth)
      return format("directories nested deeper than %d", kMaxDirectoryDepth);
    // Readers may take the size from the directory's own "." record
    // instead of the record that leads to it: the larger one counts.
    unsigned char first[34];
    if (::pread(fd, first, sizeof first, extent * kSectorSize) == static_cast<ssize_t>(sizeof first) &&
        first[0] >= 34 && first[32] == 1 && first[33] == 0)
      size = std::max(size, le32(first + 10));
    // Readers take whole sectors.
    size = static_cast<uint32_t>(std::min<uint64_t>(
        (uint64_t{size} + kSectorSize - 1) / kSectorSize * kSectorSize, uint64_t{kMaxDirectoryBytes} + 1));
    treeBytes += size;
    if (size > kMaxDirectoryBytes || treeBytes > static_cast<uint64_t>(kMaxTreeBytes))
      return "directories too large";
    std::vector<unsigned char> buf(size);
    ssize_t got = retryEintr([&] { return ::pread(fd, buf.data(), buf.size(), extent * kSectorSize); });
    if (got < 0) return std::string();
    path.push_back(extent);
    size_t end = static_cast<size_t>(got);
    int records = 0;
    for (size_t pos = 0; pos < end;) {
      size_t len = buf[pos];
      if (len == 0) {  // the rest of the sector is unused
        pos = (pos / kSectorSize + 1) * kSectorSize;
        continue;
      }
      if (len < 34 || pos + len > end) break;
      const unsigned char* r = &buf[pos];
      pos += len;
      size_t nameLength = r[32];
      uint32_t child = le32(r + 2) + r[1];
      // The first two records are "." and "..", the directory and its
      // parent; records of those names anywhere else are followed like
      // any other (a reader takes them for entries).
      bool self = records++ < 2 && nameLength == 1 && r[33] < 2;
      if (self || 33 + nameLength > len || (r[25] & 2) == 0) continue;
      std::string fault = dir(child, le32(r + 10));
      if (!fault.empty()) return fault;
    }
    path.pop_back();
    return std::string();
  }
};

}  // namespace

std::string directoryTreeFault(int fd, int64_t start) {
  unsigned char vd[kSectorSize];
  // Volume descriptors follow one another up to the set terminator (type 255).
  for (int64_t n = 0; n < 64; ++n) {
    if (::pread(fd, vd, sizeof vd, (start + 16 + n) * kSectorSize) != static_cast<ssize_t>(sizeof vd)) break;
    if (std::memcmp(vd + 1, "CD001", 5) != 0 || vd[0] == 255) break;
    if (vd[0] != 1 && vd[0] != 2) continue;
    // The root directory's record stands at byte 156 of the descriptor.
    // The reader opens the block it names and takes the root itself from
    // the "." record found there: when that names another directory, the
    // tree read starts there, so both are checked.
    const unsigned char* record = vd + 156;
    std::vector<std::pair<uint32_t, uint32_t>> roots = {{le32(record + 2) + record[1], le32(record + 10)}};
    for (uint32_t block : {le32(record + 2), le32(record + 2) + record[1]}) {
      unsigned char dot[34];
      if (::pread(fd, dot, sizeof dot, int64_t{block} * kSectorSize) != static_cast<ssize_t>(sizeof dot))
        continue;
      if (dot[0] < 34 || dot[32] != 1 || dot[33] != 0) continue;
      std::pair<uint32_t, uint32_t> root{le32(dot + 2) + dot[1], le32(dot + 10)};
      if (std::find(roots.begin(), roots.end(), root) == roots.end()) roots.push_back(root);
    }
    for (const auto& [extent, size] : roots) {
      TreeCheck check{fd};
      std::string fault = check.dir(extent, size);
      if (!fault.empty()) return fault;
    }
  }
  return std::string();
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
