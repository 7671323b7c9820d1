// The client connection as the queues, the store and the burn engine see it:
// narrow interfaces that the protocol `ProtocolConnection` implements, so that these
// layers act on the connection (hints, replies, watching for a cancel)
// without including any server code. A wait needs only `ClientWait`; a job
// also reports through `JobReporter`.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orv {

struct MediumInfo;
class ToolGroup;

// The kinds of disc a job writes; the values are the usage records' letters.
enum class DiscKind : char {
  DataSession = 'S',   // mkisofs made the image of a data tree
  ImageSession = 'I',  // an image or audio tracks
  Copy = 'C',          // a copy of a master disc
};

// One disc of a burn job as the usage records see it.
struct DiscOutcome {
  DiscKind kind = DiscKind::DataSession;
  std::string result;  // "OK" or the error message
  std::time_t jobStart = 0, writingStart = 0;
  const MediumInfo* medium = nullptr;  // what the tools reported of the disc
  bool audio = false;                  // an ImageSession of audio tracks (the records keep 'I')
};

// The connection as a wait sees it: who waits, where its hints go, and
// whether the client has spoken. The queues and the store need no more.
class ClientWait {
 public:
  virtual ~ClientWait() = default;

  // The connection's serial number; it identifies the connection in every queue.
  virtual int connectionNumber() const = 0;
  // A reply line of the kind "HINT"; dropped while quiet.
  virtual void hint(std::string_view text) = 0;
  // Once set, nothing more is sent to the client (offline burning).
  virtual bool quiet() const = 0;
  // True when the client has sent anything: bytes already in the
  // connection's own input buffer count at once, otherwise waits up to `ms`
  // for the socket to become readable. Reads nothing; a closed connection
  // reads as input.
  virtual bool inputPending(int ms) = 0;
  // The connection's job has just entered a drive queue (called on every
  // entry; a job announces its ID on the first). Contexts without jobs
  // ignore it.
  virtual void enteredQueue() {}
  // The connection's job has just taken writer (or reader) `index`.
  virtual void tookDrive(bool writer, int index) {
    (void)writer;
    (void)index;
  }

  // True once the job of this connection was cancelled by cancelJob.
  virtual bool cancelRequested() const { return false; }
  // The job starts work on a disc (writing, copying, blanking): false when
  // it was cancelled before, and it must then end. While it works, a cancel
  // stops the tools that joined tools() (base/tool_group.h).
  virtual bool beginWork() { return true; }
  // The work on the disc has ended: true when the job was cancelled
  // meanwhile (the disc then counts as cancelled, whatever its tools said).
  // `final`: the job's last disc or a failure; a cancel after that comes
  // too late and finds no job.
  virtual bool endWork(bool final) {
    (void) final;
    return false;
  }
  // The group the tools of the disc at work join; null: none.
  virtual std::shared_ptr<ToolGroup> tools() { return nullptr; }

  // One round of a cancellable wait: sleeps `ms`, or watches the client for
  // as long; true when the client has sent something, which cancels the
  // wait (the input stays unread for the command loop), or when
  // cancelRequested (checked every kCancelPollMs). A quiet connection
  // cannot cancel by input: it only sleeps.
  bool waitOrCancelled(int ms);
  static constexpr int kCancelPollMs = 200;
};

// The connection as a running job reports to it: replies, tool lines, tool
// log files, the medium record and the usage records.
class JobReporter {
 public:
  virtual ~JobReporter() = default;

  // Reply lines of the kind "INFO"; dropped while quiet.
  virtual void info(std::string_view text) = 0;
  // The final "OK" reply of the running command.
  virtual void sendOK(std::string_view text) = 0;
  // From now on nothing more is sent to the client (offline burning).
  virtual void setQuiet() = 0;
  // The client's burnOffline option.
  virtual bool burnOffline() const = 0;
  // A new disc is in the writer: forget what the tools said of the old one.
  virtual void resetMediumInfo() = 0;
  // "clientUser@peerAddress", shown on the status page for a reserved writer.
  virtual std::string ownerText() const = 0;

  // For the burn jobs; the defaults do nothing, for contexts that run none.
  // A tool's output line as a reply line of the kind "CDRECORD" or
  // "MKISOFS"; the connection drops it unless the client asked for it.
  virtual void toolLine(const char* kind, std::string_view line) {
    (void)kind;
    (void)line;
  }
  // The file that the next tool run copies its output to; empty: the main log.
  virtual std::string subprocessLogPath() { return std::string(); }
  // Appends the usage records of one written or failed disc.
  virtual void recordDisc(const DiscOutcome& disc) { (void)disc; }
  // The writer's progress on the disc at work: `bytes` written so far (for
  // /metrics, whose count the disc's record then replaces by its own).
  virtual void writtenSoFar(int64_t bytes) { (void)bytes; }
};

// Both views of the connection, as a job holding drives needs them.
class JobContext : public ClientWait, public JobReporter {};

// How long the waits poll, and the one clock of the waits and the jobs
// (deadlines, job and writing start times). The defaults are the daemon's;
// tests shorten them and may give a clock of their own.
struct WaitTiming {
  int servicePollMs = 1000;            // a place in a queue
  int discPollMs = 5000;               // a disc in a reserved writer
  int imagePollMs = 1000;              // the end of image creation before spool writes
  std::function<std::time_t()> clock;  // empty: time(nullptr)

  std::time_t now() const { return clock ? clock() : std::time(nullptr); }
};

// Sleeps `ms` milliseconds.
void sleepMs(int ms);

}  // namespace orv
