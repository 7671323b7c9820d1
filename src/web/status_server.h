// The status port: a thread that accepts the connections on statusPortNo
// and answers every request there with a permanent redirect to the root of
// the client port, each on a short-lived thread of its own.
#pragma once

#include <memory>
#include <string>

#include "base/socket.h"
#include "base/thread.h"
#include "config/config.h"
#include "web/request_slots.h"
#include "config/config_holder.h"
#include "web/status.h"

namespace orv {

class StatusServer : public Thread {
 public:
  // A peer that has not sent its request line and header within this time
  // is dropped; so is one that does not take the redirect within it.
  static constexpr int kRequestTimeoutMs = 10000;
  // Redirects served at once, in all and for one peer address; a request
  // over either bound gets "503 Service Unavailable" at once.
  static constexpr int kMaxRequests = 16;
  static constexpr int kMaxRequestsPerPeer = 4;

  static constexpr RequestLimits kLimits = {kMaxRequests, kMaxRequestsPerPeer, kRequestTimeoutMs};

  explicit StatusServer(const ConfigHolder& configs, RequestLimits limits = kLimits)
      : configs_(configs), limits_(limits), slots_(limits.maxRequests, limits.maxRequestsPerPeer) {}

  // Opens statusPortNo and redirects for ever. When the port cannot be
  // opened the thread logs the error at level 1 and ends; the daemon goes on.
  void run() override;

  // Serves one accepted connection on a thread of its own, so that a slow
  // peer holds only that thread and never the port. Over the bounds the
  // peer gets the 503 response at once, from the calling thread, which
  // never waits for the peer. The server
  // must outlive the request threads (activeRequests() back to 0).
  void handle(std::unique_ptr<Socket> socket, int requestNo);

  // Reads one request from `socket` and sends the redirect to
  // "http://<host>:<portNo>", where host is the Host header's, or without
  // one the address the connection came in on (Socket::localHost). HEAD
  // gets the header alone. Errors (parse, time-out, send) are trace lines;
  // a request line that is not HTTP/1.x gets "400 Bad Request", and nothing
  // is sent for a request whose line never ended.
  void serve(Socket& socket, int requestNo) const;

  // The redirect address for a request with Host `host`.
  std::string address(const std::string& host) const;
  // Requests being served now.
  int activeRequests() const { return slots_.active(); }

 private:
  const ConfigHolder& configs_;
  const RequestLimits limits_;
  RequestSlots slots_;
};

// Start of the status listener: loads the statistics history into `status`,
// then starts the StatusServer thread unless statusPortNo is 0.
void startStatusListener(const ConfigHolder& configs, Status& status);

}  // namespace orv
