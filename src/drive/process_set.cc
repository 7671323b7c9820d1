// Polling the line readers of several processes.
#include "drive/process_set.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

#include "base/exception.h"
#include "base/sys.h"

namespace orv {

void ProcessSet::remove(Process& p) { members_.erase(std::remove(members_.begin(), members_.end(), &p), members_.end()); }

bool ProcessSet::contains(const Process& p) const {
  return std::find(members_.begin(), members_.end(), &p) != members_.end();
}

std::vector<Process*> ProcessSet::waitReady() {
  std::vector<Process*> ready;
  // A member without a descriptor (never started, or collected) reads its
  // end at once; poll would pass over it and wait for ever.
  for (Process* p : members_)
    if (p->lineBuffered() || p->lineFd() < 0) ready.push_back(p);
  if (!ready.empty() || members_.empty()) return ready;

  std::vector<struct pollfd> fds;
  fds.reserve(members_.size());
  for (Process* p : members_) fds.push_back({p->lineFd(), POLLIN, 0});
  for (;;) {
    int r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), -1);
    if (r >= 0) break;
    if (errno != EINTR) throw Exception("poll failed: %s", errnoText(errno).c_str());
  }
  for (size_t i = 0; i < fds.size(); ++i)
    if (fds[i].revents != 0) ready.push_back(members_[i]);
  return ready;
}

}  // namespace orv
