// Starting detached threads that own and delete their Thread object.
#include "base/thread.h"

#include <exception>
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

}  // namespace

bool Thread::start(std::unique_ptr<Thread> thread) {
  if (!thread) return false;
  try {
    // If creation fails, the moved-in object is destroyed with the thread's state.
    std::thread t(runAndDelete, std::move(thread));
    t.detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

}  // namespace orv
