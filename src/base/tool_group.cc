// Stopping the tools of one job from another thread, without ever
// signalling a pid that was reaped already.
#include "base/tool_group.h"

#include <signal.h>

#include <algorithm>

#include "base/exception.h"
#include "base/log.h"
#include "base/protocol_texts.h"

namespace orv {

namespace {

thread_local std::shared_ptr<ToolGroup> tCurrent;

}  // namespace

ToolGroup::Scope::Scope(std::shared_ptr<ToolGroup> group) : previous_(std::move(tCurrent)) {
  tCurrent = std::move(group);
}

ToolGroup::Scope::~Scope() { tCurrent = std::move(previous_); }

std::shared_ptr<ToolGroup> ToolGroup::current() { return tCurrent; }

void ToolGroup::terminate() {
  MutexLock lock(mutex_);
  stopped_ = true;
  for (pid_t pid : members_) ::kill(pid, SIGTERM);
}

void ToolGroup::killAfter(std::chrono::milliseconds grace) {
  MutexLock lock(mutex_);
  if (left_.wait_for(mutex_, grace, [this]() REQUIRES(mutex_) { return members_.empty(); })) return;
  for (pid_t pid : members_) {
    log().note(3, "tool %d still runs %lld ms after SIGTERM: SIGKILL", static_cast<int>(pid),
               static_cast<long long>(grace.count()));
    ::kill(pid, SIGKILL);
  }
}

bool ToolGroup::stopped() const {
  MutexLock lock(mutex_);
  return stopped_;
}

size_t ToolGroup::members() const {
  MutexLock lock(mutex_);
  return members_.size();
}

void ToolGroup::checkNotStopped() const {
  if (stopped()) throw Exception(std::string(protocol::kJobCancelled));
}

void ToolGroup::join(pid_t pid) {
  MutexLock lock(mutex_);
  members_.push_back(pid);
  if (stopped_) ::kill(pid, SIGKILL);
}

void ToolGroup::leave(pid_t pid) {
  {
    MutexLock lock(mutex_);
    members_.erase(std::remove(members_.begin(), members_.end(), pid), members_.end());
  }
  left_.notify_all();
}

}  // namespace orv
