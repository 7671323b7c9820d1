// The burn jobs of one connection and the tool steps they run: image
// creation with mkisofs, CD writing with cdrecord (from the image file or
// streamed from a second mkisofs), blanking, disc copies, verification, and
// the short cdrecord runs that inspect the disc and move the tray.
//
// States of a session burn (burnSession):
//   queued       - in the writer queue, "rank N" hints until a writer is free
//   holding      - a writer is taken (Reserved); the first track decides
//                  between a data job and an image or audio job
//   per copy:
//     reserved   - reserveWriter: notice, wait for a disc ("CD detected")
//     blanking   - with blankTOC: a fast blank (ignored on a CD-R)
//     imaging    - data job: mkisofs writes or measures the image
//     writing    - cdrecord writes, one retry without multisession; a
//                  DVD+RW instead is formatted (with format) and written
//                  by growisofs, once more after "unable to open"
//     verifying  - with verify: Orvcheck compares the disc with its source
//     recorded   - the disc's "sessions" and "CDinfos" lines; eject
//   done         - "OK cdrecord success"
//   released     - on every path: writer Free, image file emptied, out of
//                  the queue; after a failure the disc is recorded with the
//                  error and ejected when ejectOnDone says so
#pragma once

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "base/exception.h"
#include "burn/burn_options.h"
#include "burn/queues/drive_queues.h"
#include "burn/queues/job_context.h"
#include "burn/tool_args.h"
#include "drive/cdrecord.h"
#include "drive/disc.h"
#include "drive/drives.h"

namespace orv {

class Config;
class DvdWriter;
class Process;
struct GrowisofsInputs;
class Session;

// What a job works with: the process-wide configuration and queues, and
// the connection with its options and medium record, which outlive the job.
struct BurnJobSetup {
  const Config& config;
  const DriveInventory& drives;  // raw devices and types of the drives
  DriveQueues& queues;
  JobContext& ctx;
  BurnOptions& options;
  MediumInfo& medium;
  std::string userID = "unknown";
};

class BurnJob {
 public:
  explicit BurnJob(const BurnJobSetup& setup);
  BurnJob(const BurnJob&) = delete;
  BurnJob& operator=(const BurnJob&) = delete;

  // Writes `session` in `copies` copies and answers "cdrecord success".
  // Throws the error of the first failing step, after recording the disc
  // and releasing the writer; the session itself is left to the caller.
  void burnSession(Session& session);

  // --- steps; they need a writer (writer() >= 0) ---
  // Writes the data tree into the writer's image file, or only measures it
  // when imageOnTheFly is on. Throws "mkisofs timeout", "can't make CD-image".
  void runMkisofs();
  // Adds the mkisofs arguments to `p` (program mkisofsPath) and starts it in
  // the data tree. With `streaming` the image goes to p's standard output,
  // kept apart from its messages, which the line reader follows.
  void startMkisofs(Process& p, bool printSize, bool streaming);
  // Writes the session with cdrecord; one retry without multisession when
  // the disc has too little room for another session. Throws "Invalid
  // medium!" and the interpreter's errors.
  void writeTracks();
  // Blanks the disc with blank=<kind>, estimating the progress from the
  // medium's size and write speed while cdrecord is silent.
  void runCdrecordBlank(const std::string& kind);

  // --- disc copies, blanking and verification (copy_job.cc, verify.cc) ---
  // Copies the master disc in a reader onto `copies` discs (each ejected)
  // and answers "cdrecord success". Throws the first failing step's error
  // after recording the disc and releasing reader and writer.
  void burnCopy();
  // Blanks the disc in a writer with the kind named in `commandLine` (the
  // whole blank command line) and answers "cdrecord success".
  void blankDisc(const std::string& commandLine);
  // Writes the master's data track from the reader's raw device (-isosize).
  void runCdrecordCopy();
  // Copies the master disc-at-once with cdrdao. A failed copy throws the
  // last line cdrdao printed, or "cdrdao copy failed".
  void runCdrdaoCopy();
  // Compares the written disc with its source (the data tree or image of
  // the session, or the master in the reader) when verification applies.
  // Throws "<N> verify errors" for differences in a data tree, else the
  // tool's last message when it fails.
  void verify();
  int reader() const { return reader_; }
  // DVD+RW (dvd_writer.cc): formats the disc with dvd+rw-format; writes
  // the session with growisofs, which runs mkisofs itself.
  void runDVDplusRWFormat();
  void growisofs();

  // --- disc inspection and tray ---
  bool noDisc(bool ejectEmpty);
  void readATIP();
  void readTOC();
  void readMsinfo();  // throws "invalid session offset"
  void ejectWriter();
  void loadWriter();

  int writer() const { return writer_; }
  std::time_t jobStart() const { return jobStart_; }
  std::time_t writingStart() const { return writingStart_; }
  // The data tree (or first track) of the session being burned.
  const std::string& firstTrack() const { return firstTrack_; }

 private:
  void runCdrecord2();
  // The writing step's handling of one cdrecord line (hints, figures, fixating).
  void onWriteLine(Cdrecord& cd, const std::string& line);
  void waitForMaster();
  void copyOneDisc();
  void releaseCopyDrives(bool failed);
  DriveStatus& readerStatus();
  std::string readerEntry() const;
  std::string readerDevice() const;
  std::string writerDevice() const;
  void writeDVDplusRW();
  DvdWriter dvdWriter();
  GrowisofsInputs growisofsInputs();
  // Writes the `copies` discs of a session burn or, for a copy job, of the
  // master: each reserved, written, recorded as `kind` and ejected (a copy
  // always, a session disc when ejectOnDone says so).
  void burnCopies(char kind);
  void writeOneCopy(int copy);
  // Waits in the writer's reservation for a disc; the tray moves through this job.
  void reserveDisc();
  // The writer's figures at the start of a tool step (buffer full, no
  // progress yet, `state`) and the step's level-4 log line.
  void beginStep(DriveState state, const char* step);
  // The error of a failed cdrecord run: its interpreter's text, or
  // "unknown cdrecord error".
  static Exception cdrecordError(const Cdrecord& cd);
  void releaseWriter(bool failed);
  // Never throws: frees the writer and leaves the writer queue. After a
  // failure a disc left in the writer is ejected when `ejectAfterFailure`.
  void freeWriter(bool failed, bool ejectAfterFailure);
  void releaseImage();
  void record(char kind, const std::string& result);
  DriveStatus& status();
  std::string imageFile() const;
  std::string writerEntry() const;
  void attachLog(Process& p);
  // The inspection and tray runs for the writer on behalf of this connection.
  DiscCalls disc();
  ReservationSettings reservation() const;

  const Config& config_;
  const DriveInventory& drives_;
  DriveQueues& queues_;
  JobContext& ctx_;
  BurnOptions& options_;
  MediumInfo& medium_;
  std::string userID_;

  int writer_ = -1;
  bool inQueue_ = false;
  int reader_ = -1;             // a copy's reader, once taken
  bool inReaderQueue_ = false;
  bool copyJob_ = false;        // the disc is a copy of the master in the reader
  bool dataJob_ = false;
  std::string firstTrack_;
  std::vector<std::string> tracks_;
  std::time_t jobStart_ = 0, writingStart_ = 0;
  // On the fly: the writing step's mkisofs, started by runMkisofs while it
  // measures the image so that its reading of the tree overlaps the
  // measurement; runCdrecord2 takes it (or starts its own).
  std::unique_ptr<Process> streamingMkisofs_;
};

// Asks for real-time round-robin scheduling at `priority` for `pid`; when
// the system refuses, runs `OrvprioPath` with the pid, "RR" and the
// priority (no shell, its standard output to /dev/null). Logs at level 4
// when both fail. Returns whether the priority was set.
bool setRealTimePriority(const Config& config, pid_t pid, int priority = 97);

}  // namespace orv
