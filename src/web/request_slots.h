// Bounds on the HTTP requests served at once: in all, and per peer address,
// so that neither a crowd of slow peers nor one busy address can take every
// thread of a listener.
#pragma once

#include <map>
#include <string>

#include "base/thread_annotations.h"

namespace orv {

// The bounds of one listener: requests at once, in all and from one peer
// address, and the time in which a request line and header must arrive.
struct RequestLimits {
  int maxRequests;
  int maxRequestsPerPeer;
  int requestTimeoutMs;
};

class RequestSlots {
 public:
  RequestSlots(int maxTotal, int maxPerPeer) : maxTotal_(maxTotal), maxPerPeer_(maxPerPeer) {}
  RequestSlots(const RequestSlots&) = delete;
  RequestSlots& operator=(const RequestSlots&) = delete;

  // One taken slot, given back when the ticket goes. An empty ticket (false)
  // means a bound was reached; the slots must outlive every ticket.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket() { release(); }
    explicit operator bool() const { return slots_ != nullptr; }

   private:
    friend class RequestSlots;
    Ticket(RequestSlots* slots, std::string peer) : slots_(slots), peer_(std::move(peer)) {}
    void release();

    RequestSlots* slots_ = nullptr;
    std::string peer_;
  };

  // A slot for a request from `peer`, or an empty ticket when all slots are
  // taken or `peer` holds its share already.
  Ticket take(const std::string& peer) { return take(peer, maxPerPeer_); }
  // The same with a share given by the caller (one read from the current
  // configuration, say) instead of the one built in.
  Ticket take(const std::string& peer, int maxPerPeer) EXCLUDES(mutex_);
  // Slots taken now, in all and by `peer`.
  int active() const EXCLUDES(mutex_);
  int activeFor(const std::string& peer) const EXCLUDES(mutex_);

 private:
  void give(const std::string& peer) EXCLUDES(mutex_);

  const int maxTotal_, maxPerPeer_;
  mutable Mutex mutex_;
  int total_ GUARDED_BY(mutex_) = 0;
  std::map<std::string, int> perPeer_ GUARDED_BY(mutex_);  // only peers holding a slot
};

}  // namespace orv
