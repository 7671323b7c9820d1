// Service queues and the polling wait for a place in them.
#include "queues/service_queue.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/exception.h"
#include "base/format.h"
#include "base/log.h"
#include "base/protocol_texts.h"

namespace orv {

void sleepMs(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

bool ClientWait::waitOrCancelled(int ms) {
  for (int left = ms;;) {
    if (cancelRequested()) return true;
    const int step = std::min(left, kCancelPollMs);
    if (quiet())
      sleepMs(step);
    else if (inputPending(step))
      return true;
    left -= step;
    if (left <= 0) return cancelRequested();
  }
}

ServiceQueue::ServiceQueue(int capacity) : capacity_(capacity > 0 ? capacity : 0) {
  entries_.reserve(static_cast<size_t>(capacity_));
}

void ServiceQueue::enter(int connection) {
  MutexLock lock(mutex_);
  if (static_cast<int>(entries_.size()) >= capacity_) throw Exception(std::string(protocol::kTooManyUsers));
  entries_.push_back(connection);
}

void ServiceQueue::leave(int connection) {
  MutexLock lock(mutex_);
  auto it = std::find(entries_.begin(), entries_.end(), connection);
  if (it != entries_.end()) entries_.erase(it);
}

int ServiceQueue::position(int connection) const {
  MutexLock lock(mutex_);
  auto it = std::find(entries_.begin(), entries_.end(), connection);
  return static_cast<int>(it - entries_.begin());
}

int ServiceQueue::size() const {
  MutexLock lock(mutex_);
  return static_cast<int>(entries_.size());
}

std::vector<int> ServiceQueue::entries() const {
  MutexLock lock(mutex_);
  return entries_;
}

int waitForService(ClientWait& ctx, const ServiceQueue& queue, int slots, const WaitTiming& timing) {
  log().note(2, "Server::waitForService %d", slots);
  const int me = ctx.connectionNumber();
  int p = queue.position(me);
  int previous = p + 1;
  bool cancelled = false;
  while (p > slots) {
    if (p < previous) {
      log().note(3, "Server::waitForService until %d now %d", slots + 1, p + 1);
      ctx.hint(format("%s %d", protocol::hint::kRank, p - slots));
    }
    if (ctx.waitOrCancelled(timing.servicePollMs)) cancelled = true;
    previous = p;
    p = queue.position(me);
    if (cancelled) break;
  }
  if (cancelled) {
    log().note(2, "Server::waitForService cancelled");
    return 1;
  }
  log().note(2, "Server::waitForService %d <= %d", p, slots);
  return 0;
}

}  // namespace orv
