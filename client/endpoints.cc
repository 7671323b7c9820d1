// Reading the servers of the command line.
#include "client/endpoints.h"

#include <cstdint>
#include <optional>

#include "base/format.h"
#include "base/number.h"

namespace orv::pelorin {

Global at(const Global& g, const Endpoint& e) {
  Global one = g;
  one.host = e.host;
  one.port = e.port;
  return one;
}

Endpoint parseEndpoint(const std::string& text, const char* where) {
  std::string host = text, port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) usageError("", format("%s %s: a ] is missing", where, text.c_str()));
    host = text.substr(1, close - 1);
    std::string rest = text.substr(close + 1);
    if (!rest.empty() && rest[0] != ':')
      usageError("", format("%s %s: only :PORT may follow the ]", where, text.c_str()));
    if (!rest.empty()) port = rest.substr(1);
    if (rest == ":") port = "x";
  } else if (size_t colon = text.rfind(':'); colon != std::string::npos && text.find(':') == colon) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) port = "x";
  }
  if (host.empty()) usageError("", format("%s %s: no host", where, text.c_str()));
  Endpoint e{host, kDefaultPort};
  if (port.empty()) return e;
  std::optional<int64_t> p = parseDecimal(port, false);
  if (!p || *p < 1 || *p > 65535)
    usageError("", format("%s %s: the port must be 1 to 65535", where, text.c_str()));
  e.port = static_cast<uint16_t>(*p);
  return e;
}

JobRef parseJobRef(const std::string& text, const char* command) {
  JobRef ref;
  const size_t colon = text.rfind(':');
  const std::string number = colon == std::string::npos ? text : text.substr(colon + 1);
  std::optional<int64_t> id = parseDecimal(number, false);
  if (!id || *id < 1 || *id > INT32_MAX)
    usageError(command, "the job ID must be a positive number, not " + text);
  ref.id = static_cast<int>(*id);
  if (colon != std::string::npos) {
    if (colon == 0) usageError(command, "no server before the job ID in " + text);
    ref.server = parseEndpoint(text.substr(0, colon), command);
  }
  return ref;
}

void parseServers(const std::string& text, Global& g, const char* where) {
  constexpr size_t kMaxServers = 64;
  g.servers.clear();
  size_t at = 0;
  for (;;) {
    size_t comma = text.find(',', at);
    std::string one = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (one.empty()) usageError("", format("%s %s: an empty server in the list", where, text.c_str()));
    g.servers.push_back(parseEndpoint(one, where));
    if (g.servers.size() > kMaxServers) usageError("", format("%s: at most %zu servers", where, kMaxServers));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  g.host = g.servers[0].host;
  g.port = g.servers[0].port;
}

std::string serverText(const Global& g) {
  return (g.host.find(':') != std::string::npos ? "[" + g.host + "]" : g.host) + format(":%d", g.port);
}

}  // namespace orv::pelorin
