// `Thread`: the base class of the program's own threads (a connection, the
// status listener). A started thread owns its object and deletes it when
// `run` returns; nobody joins it.
#pragma once

#include <memory>

namespace orv {

class Thread {
 public:
  Thread() = default;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  virtual ~Thread() = default;

  // The work of the thread; the base class does nothing.
  virtual void run() {}

  // Runs `thread->run()` on a new detached thread, then destroys the object.
  // Returns false (and the object is destroyed) when no thread could be
  // created. An exception that escapes `run` is logged at level 1 instead
  // of ending the process.
  static bool start(std::unique_ptr<Thread> thread);
};

}  // namespace orv
