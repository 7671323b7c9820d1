// What the parts of the pelorin command share: its exit statuses, the
// global options every command gets, and the two errors that end a run
// with their own exit status (a wrong command line, a server out of reach).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/status.h"

namespace orv::pelorin {

// Exit statuses (documented in the help and the README).
constexpr int kDone = 0;
constexpr int kFailed = 1;       // the job failed or was refused
constexpr int kUsage = 2;        // a usage error
constexpr int kUnreachable = 3;  // a server cannot be reached or did not answer, or the connection was lost
constexpr uint16_t kDefaultPort = 12411;

// The options given before the command.
struct Global {
  std::string host = "localhost";  // the server a command talks to (the first given)
  uint16_t port = kDefaultPort;
  std::vector<Endpoint> servers;  // all that were given
  std::string user;
  std::string passwordFile;
  bool yes = false;  // Ctrl-C during a job cancels it without asking
  // The password once read or asked for: a second connection (the cancel)
  // logs in without asking again.
  mutable std::optional<std::string> password;
};

// A wrong command line: one line, and where the help is.
struct UsageError {
  std::string command;  // "" for pelorin's own options
  std::string problem;
};
// The server cannot be reached, or the connection to it was lost.
struct Unreachable {
  std::string text;
};

[[noreturn]] inline void usageError(const std::string& command, const std::string& problem) {
  throw UsageError{command, problem};
}

}  // namespace orv::pelorin
