// Orvcheck compares a written disc with its source: a data tree against the
// ISO 9660 file system of the disc's last session, or an image or a master
// disc byte for byte. The server reads its output lines (see Report).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace orv::orvcheck {

constexpr int64_t kSectorSize = 2048;

// Exit statuses: the disc is good, it differs, or it could not be verified.
constexpr int kExitGood = 0;
constexpr int kExitDiffers = 1;
constexpr int kExitFailed = 2;

// "[maxSpeed=N] SOURCE DEVICE".
struct Arguments {
  int maxSpeed = -1;  // -1: leave the drive's speed alone
  std::string source;
  std::string device;
};

// Parses the command line (without the program name); throws Exception with
// the usage text when it does not fit.
Arguments parseArguments(int argc, const char* const* argv);

// The output lines, in the forms the server reads: a line that is only a
// decimal number is the count of megabytes (MiB) compared so far, a line
// "error: <path>: <what>" is one difference, anything else is a message
// (the last one becomes the server's error text when the exit status is not 0).
// Every line is flushed at once so that the server can show progress.
class Report {
 public:
  explicit Report(FILE* out) : out_(out) {}

  // Adds `bytes` to the amount compared; prints the MiB count whenever it grows.
  void compared(int64_t bytes);
  // Prints the final MiB count unless it was the last line printed.
  void finishProgress();
  void error(const std::string& path, const std::string& what);
  void message(const std::string& text);

  int errors() const { return errors_; }

 private:
  FILE* out_;
  int64_t bytes_ = 0;
  int64_t printedMiB_ = -1;
  int errors_ = 0;
};

// Where the last session of the disc in `device` starts, in 2048-byte
// sectors, as the disc itself tells: a block device asks the drive
// (CDROMMULTISESSION); a file (an image of a disc, or a disc file of the
// virtual drive, which keeps only the sessions its disc holds) is scanned
// for its sessions' volume descriptors. Throws Exception when the device
// cannot be opened or holds no ISO 9660 file system.
int64_t lastSessionStart(const std::string& device);

// Scans a disc file for sessions: each one carries its primary volume
// descriptor at its start + 16, and the next one begins at or after the
// end of the volume that descriptor describes. Returns the start of the
// last one found, -1 when there is none.
int64_t scanLastSession(int fd);

// The volume size in sectors of the ISO 9660 volume whose descriptors start
// at sector start + 16 of `fd`; -1 when there is none.
int64_t isoVolumeSectors(int fd, int64_t start);

// Checks that every directory hierarchy of the volume whose descriptors
// start at sector start + 16 of `fd` (the primary one and each
// supplementary one, such as Joliet's) ends: no directory holds one of its
// ancestors (is reached twice on one path) and none lies deeper than
// kMaxDirectoryDepth, and the directories are not too large to read. The
// file system reader follows such a disc without end, so a damaged or
// crafted disc is refused before it is read. Returns what is wrong, empty
// for a tree (and for records it cannot follow, which the reader then
// reports).
constexpr int kMaxDirectoryDepth = 255;
std::string directoryTreeFault(int fd, int64_t start);

// The most directory data a hierarchy may hold, and so the most entries
// (records of the smallest size, 34 bytes) that the reader may add for it.
constexpr int64_t kMaxTreeBytes = 64 * 1024 * 1024;
constexpr int64_t kMaxTreeEntries = kMaxTreeBytes / 34;

// Asks the drive behind `fd` to read at `speed` (CDROM_SELECT_SPEED); false
// when `fd` is no CD-ROM device or the drive refused.
bool selectSpeed(int fd, int speed);

// Compares the data tree `tree` with the ISO 9660 file system (Rock Ridge
// names, else Joliet, else plain ISO names) that starts at sector `start` of
// `device`. Differences go to `report`; throws Exception when the file
// system cannot be read at all.
void compareTree(const std::string& tree, const std::string& device, int64_t start, Report& report);

// Compares `length` bytes of `source` from its beginning with the bytes of
// `device` from sector `start`. Differing sectors are reported in runs.
void compareBytes(int sourceFd, const std::string& sourceName, int64_t length, int deviceFd,
                  const std::string& deviceName, int64_t start, Report& report);

// The whole check as the command line asks for it; returns the exit status.
int run(const Arguments& args, Report& report);

}  // namespace orv::orvcheck
