// The holder of the published configuration snapshot.
#include "config/config_holder.h"

#include <utility>

namespace orv {

ConfigHolder::ConfigHolder(Snapshot initial) : current_(std::move(initial)) {
  if (!current_) current_ = std::make_shared<const Config>();
}

ConfigHolder::ConfigHolder(Config initial) : current_(std::make_shared<const Config>(std::move(initial))) {}

ConfigHolder::Snapshot ConfigHolder::snapshot() const {
  MutexLock lock(mutex_);
  return current_;
}

uint64_t ConfigHolder::generation() const {
  MutexLock lock(mutex_);
  return generation_;
}

void ConfigHolder::publish(Snapshot next) {
  if (!next) return;
  Snapshot old;
  {
    MutexLock lock(mutex_);
    old = std::exchange(current_, std::move(next));
    ++generation_;
  }
  // `old` is released here, outside the lock; readers that still hold it
  // keep it alive.
}

ConfigHolder::Snapshot ConfigHolder::recheck(const std::function<void(Config&)>& check,
                                             const std::function<void(const Config&)>& published) {
  const uint64_t seen = generation();
  MutexLock one(recheckMutex_);
  Snapshot base;
  {
    MutexLock lock(mutex_);
    // Another caller's check finished while this one waited: its result is
    // as fresh as a new check would be.
    if (generation_ != seen) return current_;
    base = current_;
  }
  auto next = std::make_shared<Config>(*base);
  base.reset();
  check(*next);
  Snapshot result = std::move(next);
  publish(result);
  if (published) published(*result);
  return result;
}

}  // namespace orv
