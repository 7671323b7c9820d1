// The servers of the command line: "HOST[:PORT]" and lists of them, and
// the server as people write it.
#pragma once

#include <optional>
#include <string>

#include "client/cli.h"
#include "client/status.h"

namespace orv::pelorin {

// "host", "host:port", "[v6]", "[v6]:port", or a bare IPv6 address; a
// usage error names `where` (the option or variable it came from).
Endpoint parseEndpoint(const std::string& text, const char* where);

// A comma-separated list of servers into g.servers; the first is the one
// most commands use (g.host, g.port).
void parseServers(const std::string& text, Global& g, const char* where = "--server");

// A job as `pelorin cancel` takes it: "ID", or "SERVER:ID" as `pelorin
// queue` shows it with several servers (SERVER as for parseEndpoint:
// "host:12411:7", "[::1]:12411:7"). A usage error names `command`.
struct JobRef {
  std::optional<Endpoint> server;  // none: a bare ID
  int id = 0;
};
JobRef parseJobRef(const std::string& text, const char* command);

// `g` talking to the server `e`.
Global at(const Global& g, const Endpoint& e);

// The server of `g` as people write it: an IPv6 address in brackets.
std::string serverText(const Global& g);

}  // namespace orv::pelorin
