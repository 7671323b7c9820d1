// `ConfigHolder`: the one place the daemon's current configuration is
// reached from. The configuration it hands out is an immutable snapshot:
// once published, a `Config` is never changed again, so a reader may use its
// snapshot for as long as its unit of work lasts (a protocol command, an
// HTTP request, a job, a status page) while a re-check publishes a newer one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/thread_annotations.h"
#include "config/config.h"

namespace orv {

class ConfigHolder {
 public:
  using Snapshot = std::shared_ptr<const Config>;

  explicit ConfigHolder(Snapshot initial);
  explicit ConfigHolder(Config initial);
  ConfigHolder(const ConfigHolder&) = delete;
  ConfigHolder& operator=(const ConfigHolder&) = delete;

  // The current configuration; never null. Hold it in a local while you
  // read through it: a temporary dies at the end of its expression, and
  // the next publish may free what it pointed to (tests/lint/snapshot_reads.py).
  Snapshot snapshot() const EXCLUDES(mutex_);
  // The number of configurations published after the first one.
  uint64_t generation() const EXCLUDES(mutex_);
  // Replaces the current configuration with `next` (never null).
  void publish(Snapshot next) EXCLUDES(mutex_);

  // Runs `check` on a copy of the current configuration and publishes the
  // copy once the check is done; readers never see it half-built. Then
  // `published` (if given) is called with the new configuration, still in
  // turn, so that what it derives from it is never overwritten by an older
  // check's result. One check runs at a time: a caller that arrives while
  // another's check runs waits for it and returns its result instead of
  // running a second one. Neither function may call recheck.
  Snapshot recheck(const std::function<void(Config&)>& check,
                   const std::function<void(const Config&)>& published = {}) EXCLUDES(recheckMutex_, mutex_);

 private:
  // Lock order: recheckMutex_, then mutex_ (then the log's mutex, which
  // every lock precedes). mutex_ is held only to copy or swap the pointer.
  Mutex recheckMutex_ ACQUIRED_BEFORE(mutex_);  // one re-check at a time; held while it runs
  mutable Mutex mutex_;
  Snapshot current_ GUARDED_BY(mutex_);
  uint64_t generation_ GUARDED_BY(mutex_) = 0;
};

}  // namespace orv
