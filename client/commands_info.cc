// The commands of pelorin that ask a server about itself: sessions, info
// and ping.
#include <chrono>
#include <cstdio>

#include "client/commands.h"
#include "client/connect.h"
#include "client/endpoints.h"

namespace orv::pelorin {

const char kSessionsHelp[] =
    "usage: pelorin sessions\n\nLists the names of the sessions the server keeps for this user.\n";
const char kInfoHelp[] =
    "usage: pelorin info\n\nShows the server's greeting and the features it announces (speeds, copies, "
    "audio...).\n";
const char kPingHelp[] = "usage: pelorin ping\n\nConnects, sends a no-op and prints the round-trip time.\n";

int commandSessions(const Global& g, const Arguments& args) {
  if (!args.empty()) usageError("sessions", "sessions takes no arguments");
  Client client = connectTo(g);
  Reply reply = client.command("listSessions");
  expectOK(reply, "listSessions");
  const std::vector<std::string> names = reply.texts("HINT");
  // Said on standard error: standard output stays a list of names for scripts.
  if (names.empty()) std::fprintf(stderr, "no sessions kept on %s\n", serverText(g).c_str());
  for (const std::string& name : names) std::printf("%s\n", name.c_str());
  return kDone;
}

int commandInfo(const Global& g, const Arguments& args) {
  if (!args.empty()) usageError("info", "info takes no arguments");
  Reply greeting;
  Client client = connectTo(g, &greeting);
  std::printf("server %s\n", serverText(g).c_str());
  for (const std::string& line : greeting.texts("INFO")) std::printf("%s\n", line.c_str());
  for (const std::string& hint : greeting.texts("HINT")) std::printf("  supports: %s\n", hint.c_str());
  client.command("quit");
  return kDone;
}

int commandPing(const Global& g, const Arguments& args) {
  if (!args.empty()) usageError("ping", "ping takes no arguments");
  Client client = connectTo(g);
  auto start = std::chrono::steady_clock::now();
  expectOK(client.command("noop"), "noop");
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s answers (%.1f ms)\n", serverText(g).c_str(), ms);
  client.command("quit");
  return kDone;
}

}  // namespace orv::pelorin
