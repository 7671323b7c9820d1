// The job ID counter.
#include "server/job_ids.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <climits>
#include <optional>

#include "base/log.h"
#include "base/number.h"
#include "base/sys.h"
#include "base/thread_annotations.h"

namespace orv {

namespace {

// The mutex guards lastInMemory, the highest ID given out by this process,
// and the counter file.
Mutex counterMutex;
int lastInMemory GUARDED_BY(counterMutex) = 0;

// The stored number, 0 for a missing file; nullopt for a damaged one.
std::optional<int> readCounter(const std::string& path) {
  std::string text;
  if (!tryReadFile(path, &text)) return 0;
  std::string_view t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == ' ')) t.remove_suffix(1);
  if (t.empty()) return 0;
  std::optional<int64_t> n = parseDecimal(t, false);
  if (!n || *n > INT_MAX) return std::nullopt;
  return static_cast<int>(*n);
}

bool writeCounter(const std::string& path, int value) {
  const std::string temp = path + ".new";
  Fd out = openFile(temp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!out) return false;
  bool ok = writeAll(out.get(), std::to_string(value) + "\n") && ::fsync(out.get()) == 0;
  out.reset();
  if (!ok || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
}

}  // namespace

int nextJobID(const std::string& logDir) {
  MutexLock lock(counterMutex);
  const std::string path = logDir + "/jobID";
  int next = lastInMemory < INT_MAX ? lastInMemory + 1 : 1;
  Fd lockFile = openFile(path + ".lock", O_RDWR | O_CREAT, 0644);
  if (lockFile && retryEintr([&] { return ::flock(lockFile.get(), LOCK_EX); }) == 0) {
    std::optional<int> stored = readCounter(path);
    if (!stored) log().note(3, "job ID counter %s is damaged; counting on from %d", path.c_str(), lastInMemory);
    if (stored && *stored >= lastInMemory && *stored < INT_MAX) next = *stored + 1;
    if (!writeCounter(path, next)) log().note(3, "cannot write the job ID counter %s", path.c_str());
    ::flock(lockFile.get(), LOCK_UN);
  } else {
    log().note(3, "cannot lock the job ID counter %s: %s", path.c_str(), errnoText(errno).c_str());
  }
  lastInMemory = next;
  return next;
}

}  // namespace orv
