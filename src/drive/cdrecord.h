// The cdrecord output interpreter: a Process that turns cdrecord's lines
// into medium figures, progress, per-command SCSI sense records and early
// stops, while passing every line on unchanged. Also the medium record it fills.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "config/config.h"
#include "drive/process.h"

namespace orv {

// Filled by the cdrecord and cdrdao interpreters and by the burn steps; one
// per connection. reset() gives the values a newly detected disc starts with.
struct MediumInfo {
  int totalBlocks = 0;          // "Blocks total" of the last capacity report
  int currentBlocks = 0;        // "Blocks current"
  int remainingBlocks = 0;      // "Blocks remaining"
  int sectorSize = 2048;        // "Current Secsize"
  int imageSectors = 0;         // ISO image size in 2048-byte sectors, from mkisofs
  bool singleSession = false;   // the write was announced "single session"
  bool erasable = false;        // "Is erasable"
  int imageKB = 0;              // image size in KB (extents written x 2)
  bool dataFirstTrack = false;  // a cdrdao copy reported track 1 as data
  int lastSessionStart = -1;    // multisession information, 2048-byte sectors
  int nextSessionStart = -1;
  int manufacturerIndex = -2;  // "Manuf. index"; -2 none reported, -1 hints at a DVD+RW
  int writeSpeed = 1;          // speed announced when writing starts, at least 1

  void reset() { *this = MediumInfo(); }
};

// The bytes between a capacity report's current and remaining blocks: what
// the write puts on the disc by the tool's own fit check, and what the
// usage records count as written; 0 when remaining is not below current.
int64_t capacityBytes(long long currentBlocks, long long remainingBlocks, int sectorSize);

// A cdrecord run for one writer: program `cdrecordPath`, first argument
// "dev=" + the writer's CDwriters entry. Callers add the other arguments.
//
// readLine applies the first matching rule of the interpreter to each line
// (see cdrecord.cc); a line whose number lies beyond int, or whose MB figure
// is below 0, matches no rule. It throws, ending the caller's read loop, with:
//   "can't read first writable address", "may not fit", "restartWithoutMulti"
//   (the writer retries without multisession), "Hardware error. Try again!",
//   "Trying to use high speed medium on low speed writer."
// For "may not fit" and "restartWithoutMulti" the child is terminated first;
// for the others it is killed when the Cdrecord is destroyed.
class Cdrecord : public Process {
 public:
  static constexpr int kCommands = 256;
  static constexpr size_t kMaxMessage = 45;
  // Remaining blocks below which a multisession write cannot go on: the
  // lead-in and lead-out of a further session need 11250.
  static constexpr int kMultiSessionReserve = 11250;

  enum class Progress { None = 0, Capacity = 1, Write = 2 };

  // What the drive answered for one SCSI command code, from the "-V" trace.
  struct CommandSlot {
    int senseKey = -1;  // -1: no sense data reported
    int senseCode = 0;
    int qualifier = 0;
    std::string message;   // text in parentheses of the sense-code line, <= 45 chars
    int successCount = 0;  // "cmd finished" lines without sense data
  };

  // `medium` (may be null) receives the reported figures and must outlive
  // the run. Throws the getter errors of `cdrecordPath`, and
  // "invalid writer number %d" when `writerNo` has no CDwriters entry.
  Cdrecord(const Config& config, int writerNo, MediumInfo* medium);

  LineRead readLine(int timeoutSeconds) override;
  // The rules of readLine for one line, for lines read elsewhere.
  void interpretLine(const std::string& line);

  // Set by the writing step when overburning is in force: a "may not fit"
  // report then does not stop the run.
  void setOverburnAllowed(bool allowed) { overburnAllowed_ = allowed; }

  // The message of the first command that reported sense data when it has
  // one; else "may not fit" when the data is larger than the medium; else
  // "perhaps a DVD+RW" when the attached medium's manufacturer index is -1;
  // else none.
  std::optional<std::string> errorText() const;
  // The error of a failed run: errorText(), or "unknown cdrecord error".
  // "perhaps a DVD+RW" carries ErrorCode::PerhapsDVDplusRW.
  Exception failure() const;

  // Kind of the last line read: capacity report, write progress or other.
  Progress progressKind() const { return progress_; }
  // Sums of what the lines announced, in 64 bits so that no output, however
  // broken, overflows them.
  int64_t writtenMB() const { return doneMB_ + currentMB_; }  // finished tracks + current track
  int64_t totalMB() const { return totalMB_; }                // sum of the announced track sizes
  int fifo() const { return fifo_; }                          // tool buffer fill in percent, 0..100
  bool mayNotFit() const { return mayNotFit_; }

  const CommandSlot& command(int code) const { return slots_.at(static_cast<size_t>(code)); }
  int currentCommand() const { return currentCommand_; }
  int firstError() const { return firstError_; }

  // The TEST UNIT READY (command 0) record of a "-inq -V" run:
  bool unitReadySucceeded() const { return slots_[0].successCount > 0; }
  // sense code 4, qualifier 1: the drive is becoming ready.
  bool unitBecomingReady() const { return slots_[0].senseCode == 4 && slots_[0].qualifier == 1; }
  // sense code 58 (0x3A): medium not present.
  bool mediumNotPresent() const { return slots_[0].senseCode == 58; }
  // medium not present with the tray closed (qualifier 1), or the drive answered.
  bool trayClosedOrAnswered() const {
    return (slots_[0].senseCode == 58 && slots_[0].qualifier == 1) || slots_[0].successCount > 0;
  }

 private:
  friend struct CdrecordRules;

  MediumInfo* medium_;
  std::array<CommandSlot, kCommands> slots_;
  int currentCommand_ = -1;
  int firstError_ = -1;
  int lastSenseKey_ = -1;
  bool mayNotFit_ = false;
  bool overburnAllowed_ = false;
  Progress progress_ = Progress::None;
  int64_t doneMB_ = 0;
  int64_t currentMB_ = 0;
  int64_t totalMB_ = 0;
  int fifo_ = 100;
};

}  // namespace orv
