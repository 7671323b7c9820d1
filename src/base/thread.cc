// Running Thread objects on reused detached worker threads. A worker that
// has finished its object waits a short while for the next one before it
// ends, so that a load of short connections does not pay for creating and
// ending a thread (and returning its stack) per connection.
#include "base/thread.h"

#include <malloc.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace orv {

namespace {

void runAndDelete(std::unique_ptr<Thread> thread) {
  try {
    thread->run();
  } catch (const std::exception& e) {
    log().note(1, "thread ended by an uncaught error: %s", e.what());
  } catch (...) {
    log().write(1, "thread ended by an uncaught error");
  }
  thread.reset();
}

// The workers. An object handed to start() goes to an idle worker when one
// waits for work, else to a new worker, unless kMaxThreads workers exist.
// Never destroyed: detached workers may still wait on it while the process
// exits.
class Workers {
 public:
  bool start(std::unique_ptr<Thread>& thread) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (idle_ > static_cast<int>(handedOver_.size())) {
        handedOver_.push_back(std::move(thread));
        // Woken after the unlock, the worker finds the mutex free instead
        // of blocking on it at once (the condition variable outlives all).
        lock.unlock();
        wake_.notify_one();
        return true;
      }
      if (workers_ >= Thread::kMaxThreads) return false;
      ++workers_;
    }
    try {
      std::thread t([this](std::unique_ptr<Thread> first) { work(std::move(first)); }, std::move(thread));
      t.detach();
      return true;
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> lock(mutex_);
      --workers_;
      return false;
    }
  }

  int threads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return workers_;
  }
  int idleThreads() {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_ - static_cast<int>(handedOver_.size());
  }

 private:
  void work(std::unique_ptr<Thread> next) {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    for (;;) {
      runAndDelete(std::move(next));
      lock.lock();
      if (handedOver_.empty()) {
        if (idle_ >= Thread::kMaxIdleThreads) break;
        ++idle_;
        bool got = wake_.wait_for(lock, std::chrono::milliseconds(Thread::kIdleMs),
                                  [this] { return !handedOver_.empty(); });
        --idle_;
        if (!got) break;
      }
      next = std::move(handedOver_.front());
      handedOver_.pop_front();
      lock.unlock();
    }
    --workers_;  // under the lock
    // The last idle worker to go returns what the malloc arenas of all
    // threads hold free: a burst of connections leaves its memory to the
    // system once it is over, not in a hundred per-thread arenas.
    if (idle_ == 0) {
      lock.unlock();
      ::malloc_trim(0);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::unique_ptr<Thread>> handedOver_;  // never more than idle_
  int idle_ = 0;     // workers waiting for an object
  int workers_ = 0;  // all workers, busy or idle
};

Workers& workers() {
  static Workers* all = new Workers;
  return *all;
}

}  // namespace

bool Thread::start(std::unique_ptr<Thread> thread) {
  if (!thread) return false;
  // When no worker takes it, the object is destroyed here.
  return workers().start(thread);
}

int Thread::threads() { return workers().threads(); }
int Thread::idleThreads() { return workers().idleThreads(); }

}  // namespace orv
