// The status port: a thread that answers every request on statusPortNo with
// a permanent redirect to the root of the client port, one connection at a
// time.
#pragma once

#include <memory>
#include <string>

#include "base/socket.h"
#include "base/thread.h"
#include "config/config.h"
#include "config/config_holder.h"
#include "web/status.h"

namespace orv {

class StatusServer : public Thread {
 public:
  // A silent peer is dropped after this long, so it cannot hold the port.
  static constexpr int kRequestTimeoutMs = 30000;

  explicit StatusServer(const ConfigHolder& configs) : configs_(configs) {}

  // Opens statusPortNo and redirects for ever. When the port cannot be
  // opened the thread logs the error at level 1 and ends; the daemon goes on.
  void run() override;

  // Reads one request from `socket` and sends the redirect to
  // "http://<host>:<portNo>". Errors (parse, time-out, send) are trace
  // lines; nothing is sent for a request that could not be read.
  void serve(Socket& socket, int requestNo, int timeoutMs = kRequestTimeoutMs) const;

  // The redirect address for a request with Host `host`.
  std::string address(const std::string& host) const;

 private:
  const ConfigHolder& configs_;
};

// Start of the status listener: loads the statistics history into `status`,
// then starts the StatusServer thread unless statusPortNo is 0.
void startStatusListener(const ConfigHolder& configs, Status& status);

}  // namespace orv
