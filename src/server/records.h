// Usage records in the log directory: "connects" (one line per connection),
// "sessions" and "CDinfos" (one line each per disc), the "lineStr" copies of
// command lines the server did not understand, the failure notice by mail
// and the hook through which the status statistics learn of each disc.
#pragma once

#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <string>
#include <string_view>

#include "base/thread_annotations.h"
#include "queues/job_context.h"
#include "server/mail.h"

namespace orv {

class ConfigHolder;

// What the tools reported about the disc in the writer, as far as the
// records use it.
struct MediumFacts {
  int manufacturer = -1;
  bool erasable = false;
  long long totalBlocks = 0, currentBlocks = 0, remainingBlocks = 0;
  int sectorSize = 2048;
  int writeSpeed = 0;
};

// Bytes written to the disc: (current - remaining) blocks in bytes when the
// current blocks exceed the remaining ones, else 0. 64-bit: a DVD holds
// more than 2 GiB.
int64_t bytesWritten(const MediumFacts& m);

// One disc of a burn job, for recordDisc.
struct DiscRecord {
  time_t connectionStart = 0, sessionOpened = 0, jobStart = 0, writingStart = 0;
  std::string userID = "unknown", clientUser = "unknown", peerAddress = "unknown";
  DiscKind kind = DiscKind::DataSession;
  std::string result;  // "OK" or the error message
  MediumFacts medium;
};

// What the status statistics get for each recorded disc.
struct DiscStatistic {
  std::string date;  // YYYYMMDD
  std::string time;  // hh:mm:ss
  std::string who;   // clientUser@peerAddress
  int64_t bytes = 0;
  std::string result;
};
using StatisticsHook = std::function<void(const DiscStatistic&)>;

// Bounds of the "lineStr" copies, which any client can cause without a
// login: at most `perConnection` lines of one connection are saved, and
// the folder holds at most `files` copies, those of earlier processes
// counted (this process numbers its files 0 .. files - 1; once the folder
// is full, each new one replaces the oldest there).
struct LineStrLimits {
  int perConnection = 10;
  int files = 1000;  // the three digits of the file names
};

// What one connection has saved so far; kept by the connection.
struct LineStrQuota {
  int saved = 0;
  bool dropNoted = false;  // the log said that its further lines are dropped
};

class Records {
 public:
  // Reads `logDir` and `eMailOnError` from the current configuration at
  // each call.
  explicit Records(const ConfigHolder& configs, MailFunction mail = sendMail, LineStrLimits lineStrLimits = {});
  Records(const Records&) = delete;
  Records& operator=(const Records&) = delete;

  // Appends the "connects" line of a connection that started at `start`.
  void recordConnection(time_t start, std::string_view userID, int64_t bytesReceived);
  // Appends the "sessions" line, mails the notice of a failed disc, feeds the
  // statistics hook and appends the "CDinfos" line.
  void recordDisc(const DiscRecord& disc);
  // Saves `line` as a 1024-byte buffer (zero padded) in lineStr/pidPPPP.NNN,
  // within the limits; a connection past its limit has its lines dropped,
  // which the log says once for the connection.
  void saveLineStr(std::string_view line, LineStrQuota& quota);

  void setStatisticsHook(StatisticsHook hook);

  // The record line texts, for tests and the status page.
  static std::string connectsLine(time_t start, time_t now, std::string_view userID, int64_t bytes);
  static std::string sessionsLine(const DiscRecord& disc, time_t now);
  static std::string cdInfosLine(const DiscRecord& disc);

 private:
  const ConfigHolder& configs_;
  MailFunction mail_;
  // Each record file has its own mutex; none is held while another is taken.
  Mutex connectsMutex_;  // the "connects" file
  Mutex recordsMutex_;   // "sessions", the notice, the hook, "CDinfos"
  Mutex lineStrMutex_;
  StatisticsHook hook_ GUARDED_BY(recordsMutex_);
  LineStrLimits lineStrLimits_;
  int lineStrCounter_ GUARDED_BY(lineStrMutex_) = 0;  // the number of the next file
  bool lineStrWrapped_ GUARDED_BY(lineStrMutex_) = false;
  // The copies in the folder lineStrDir_, oldest first, read from the
  // folder at the first save into it.
  std::string lineStrDir_ GUARDED_BY(lineStrMutex_);
  std::deque<std::string> lineStrFiles_ GUARDED_BY(lineStrMutex_);
};

}  // namespace orv
