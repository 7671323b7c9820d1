// The request bounds of the web listeners.
#include "web/request_slots.h"

#include <utility>

namespace orv {

RequestSlots::Ticket::Ticket(Ticket&& other) noexcept
    : slots_(std::exchange(other.slots_, nullptr)), peer_(std::move(other.peer_)) {}

RequestSlots::Ticket& RequestSlots::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    release();
    slots_ = std::exchange(other.slots_, nullptr);
    peer_ = std::move(other.peer_);
  }
  return *this;
}

void RequestSlots::Ticket::release() {
  if (slots_) std::exchange(slots_, nullptr)->give(peer_);
}

RequestSlots::Ticket RequestSlots::take(const std::string& peer, int maxPerPeer) {
  MutexLock lock(mutex_);
  auto found = perPeer_.find(peer);
  int mine = found == perPeer_.end() ? 0 : found->second;
  if (total_ >= maxTotal_ || mine >= maxPerPeer) return Ticket();
  ++total_;
  ++perPeer_[peer];
  return Ticket(this, peer);
}

void RequestSlots::give(const std::string& peer) {
  MutexLock lock(mutex_);
  --total_;
  auto found = perPeer_.find(peer);
  if (found != perPeer_.end() && --found->second <= 0) perPeer_.erase(found);
}

int RequestSlots::active() const {
  MutexLock lock(mutex_);
  return total_;
}

int RequestSlots::activeFor(const std::string& peer) const {
  MutexLock lock(mutex_);
  auto found = perPeer_.find(peer);
  return found == perPeer_.end() ? 0 : found->second;
}

}  // namespace orv
