// Polling the line readers of several processes.
#include "drive/process_set.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/exception.h"
#include "base/sys.h"

namespace orv {

void ProcessSet::remove(Process& p) { members_.erase(std::remove(members_.begin(), members_.end(), &p), members_.end()); }

bool ProcessSet::contains(const Process& p) const {
  return std::find(members_.begin(), members_.end(), &p) != members_.end();
}

std::vector<Process*> ProcessSet::waitReady(int timeoutMs) {
  std::vector<Process*> ready;
  // A member without a descriptor (never started, or collected) reads its
  // end at once; poll would pass over it and wait for ever.
  for (Process* p : members_)
    if (p->lineBuffered() || p->lineFd() < 0) ready.push_back(p);
  if (!ready.empty() || members_.empty()) return ready;

  std::vector<struct pollfd> fds;
  fds.reserve(members_.size());
  for (Process* p : members_) fds.push_back({p->lineFd(), POLLIN, 0});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
  for (int wait = timeoutMs;;) {
    int r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), wait);
    if (r == 0) return ready;
    if (r > 0) break;
    if (errno != EINTR) throw Exception("poll failed: %s", errnoText(errno).c_str());
    if (timeoutMs >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      wait = static_cast<int>(std::max<decltype(left)>(left, 0));
    }
  }
  for (size_t i = 0; i < fds.size(); ++i)
    if (fds[i].revents != 0) ready.push_back(members_[i]);
  return ready;
}

}  // namespace orv
