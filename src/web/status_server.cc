// The status port's redirecting listener.
#include "web/status_server.h"

#include <chrono>
#include <thread>

#include "base/exception.h"
#include "base/log.h"
#include "web/http_request.h"
#include "web/http_response.h"

namespace orv {

std::string StatusServer::address(const std::string& host) const {
  return "http://" + host + ":" + std::to_string(configs_.snapshot()->getActiveInt("portNo"));
}

void StatusServer::serve(Socket& socket, int requestNo, int timeoutMs) const {
  try {
    HTTPRequest request = HTTPRequest::parse(socket.input(), timeoutMs);
    PrintWriter out(socket.fd(), timeoutMs);
    HTTPResponse::redirect(address(request.host)).send(out);
    log().trace("StatusServer", "Status-Request %d terminated", requestNo);
  } catch (const Exception& e) {
    log().trace("StatusServer", "Exception: %s", e.message().c_str());
  }
}

void StatusServer::run() {
  log().trace("StatusServer", "started");
  std::unique_ptr<ServerSocket> listener;
  try {
    listener = std::make_unique<ServerSocket>(static_cast<uint16_t>(configs_.snapshot()->statusPortNo));
  } catch (const Exception& e) {
    log().note(1, "StatusServer: %s", e.message().c_str());
    return;
  }
  for (int requestNo = 1;; ++requestNo) {
    std::unique_ptr<Socket> socket;
    try {
      socket = listener->accept();
    } catch (const Exception& e) {
      log().trace("StatusServer", "Exception: %s", e.message().c_str());
      std::this_thread::sleep_for(std::chrono::seconds(1));  // no busy loop on a lasting failure
      continue;
    }
    log().trace("StatusServer", "Status-Request %d accepted", requestNo);
    serve(*socket, requestNo);
  }
}

void startStatusListener(const ConfigHolder& configs, Status& status) {
  status.loadHistory();
  if (configs.snapshot()->statusPortNo == 0) return;
  if (!Thread::start(std::make_unique<StatusServer>(configs))) {
    log().write(1, "StatusServer: cannot start its thread");
  }
}

}  // namespace orv
