// First-come, first-served queues of connections, one per kind of resource
// (writers, readers, session slots), and the wait for a place near the head
// of such a queue with rank hints and cancel by client input.
#pragma once

#include <vector>

#include "base/thread_annotations.h"
#include "queues/job_context.h"

namespace orv {

// Connection numbers in order of arrival, at most `capacity` of them. The
// mutex is held only to append, search or remove; never while waiting.
class ServiceQueue {
 public:
  explicit ServiceQueue(int capacity);
  ServiceQueue(const ServiceQueue&) = delete;
  ServiceQueue& operator=(const ServiceQueue&) = delete;

  // Appends `connection`; throws "too many users at the same time" (nothing
  // appended) when the queue is full.
  void enter(int connection);
  // Removes the first entry equal to `connection`; later entries move up.
  void leave(int connection);
  // Position of `connection` counted from 0, or size() when it is absent.
  int position(int connection) const;
  int size() const;
  int capacity() const { return capacity_; }
  std::vector<int> entries() const;

 private:
  const int capacity_;
  mutable Mutex mutex_;
  std::vector<int> entries_ GUARDED_BY(mutex_);
};

// Blocks until the connection is among the first `slots` + 1 entries of
// `queue`. While it waits it sends the hint "rank N" (N = positions to go,
// 1 = next) each time the rank improves, and polls the client's input every
// `timing.servicePollMs`: any input cancels the wait (the input stays unread
// for the command loop). A quiet connection cannot cancel.
// Returns 0 when the connection may proceed, 1 when the client cancelled.
int waitForService(ClientWait& ctx, const ServiceQueue& queue, int slots, const WaitTiming& timing);

}  // namespace orv
