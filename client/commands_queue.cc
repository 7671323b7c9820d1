// The commands of pelorin that show or change a server's jobs: queue,
// status (one server or several) and cancel.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/exception.h"
#include "base/format.h"
#include "base/number.h"
#include "client/commands.h"
#include "client/connect.h"
#include "client/endpoints.h"
#include "client/job_keys.h"
#include "client/status.h"

namespace orv::pelorin {

const char kQueueHelp[] =
    "usage: pelorin queue [--json]\n"
    "\n"
    "Lists the server's jobs, one line each (like lpstat -o): ID, user, kind, state, the drive\n"
    "it holds or how many jobs are ahead of it, and how far it is. With several servers, a\n"
    "line \"server HOST:PORT\" heads each one's jobs. --json prints the server's /status.json\n"
    "as it came (several servers: a JSON array of {\"server\", \"status\", \"error\"}).\n";
const char kCancelHelp[] =
    "usage: pelorin cancel ID\n"
    "\n"
    "Cancels job ID (see pelorin queue): a job of the --user given, or any job for a user the\n"
    "server names in its admins. A waiting job leaves its queue at once. With several servers,\n"
    "the first one's job. Exit status 1 when the server refuses (not your job, no such job).\n";
const char kStatusHelp[] =
    "usage: pelorin status [--json]\n"
    "\n"
    "Shows the server's drives (state, progress, job, owner), its queues and its spool as a\n"
    "short table, read from its /status.json; with several servers one table each. --json\n"
    "prints the document as it came (several servers: as for queue --json).\n";

namespace {

// --json alone, or nothing.
bool jsonFlag(const std::vector<std::string>& args, const char* command) {
  bool json = false;
  for (const std::string& a : args) {
    if (a == "--json" && !json)
      json = true;
    else
      usageError(command, "unknown argument " + a);
  }
  return json;
}

// The /status.json of the server of `g`; Unreachable when it does not answer.
std::string statusDocument(const Global& g) {
  try {
    return httpGet(g.host, g.port, "/status.json", kStatusTimeoutMs, kMaxStatusBytes);
  } catch (const Exception& e) {
    throw Unreachable{format("no status from the server %s: %s", serverText(g).c_str(), e.message().c_str())};
  }
}

// The servers' /status.json: one as it came; several as a JSON array of
// {"server", "status", "error"}. Exit status 3 when one did not answer.
int printStatusDocuments(const Global& g) {
  if (g.servers.size() == 1) {
    const std::string body = statusDocument(g);
    std::fwrite(body.data(), 1, body.size(), stdout);
    if (body.empty() || body.back() != '\n') std::fputc('\n', stdout);
    return kDone;
  }
  int status = kDone;
  nlohmann::json all = nlohmann::json::array();
  for (const Endpoint& e : g.servers) {
    nlohmann::json one = {{"server", endpointText(e)}, {"status", nullptr}, {"error", nullptr}};
    try {
      nlohmann::json doc = nlohmann::json::parse(
          httpGet(e.host, e.port, "/status.json", kStatusTimeoutMs, kMaxStatusBytes), nullptr, false);
      if (doc.is_discarded()) throw Exception("its /status.json is not JSON");
      one["status"] = std::move(doc);
    } catch (const Exception& x) {
      one["error"] = x.message();
      status = kUnreachable;
    }
    all.push_back(std::move(one));
  }
  std::printf("%s\n", all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return status;
}

// Runs `show` for each server, under a heading line when there are
// several; a server that fails is reported and the others still shown.
template <typename F>
int forEachServer(const Global& g, F&& show) {
  if (g.servers.size() == 1) return show(g);
  int status = kDone;
  for (const Endpoint& e : g.servers) {
    Global one = at(g, e);
    std::printf("server %s\n", serverText(one).c_str());
    std::fflush(stdout);
    try {
      int s = show(one);
      if (s != kDone) status = std::max(status, s);
      g.password = one.password;  // asked for once, not once per server
    } catch (const Unreachable& u) {
      std::fprintf(stderr, "pelorin: %s\n", u.text.c_str());
      status = kUnreachable;
    } catch (const Exception& x) {
      std::fprintf(stderr, "pelorin: %s: %s\n", serverText(one).c_str(), x.message().c_str());
      status = std::max(status, kFailed);
    }
    std::fflush(stderr);
  }
  return status;
}

}  // namespace

int commandQueue(const Global& g, const Arguments& args) {
  if (jsonFlag(args, "queue")) return printStatusDocuments(g);
  return forEachServer(g, [](const Global& one) {
    Client client = connectTo(one);
    Reply reply = client.command("listJobs");
    expectOK(reply, "listJobs");
    std::fputs(queueLines(reply.texts("HINT")).c_str(), stdout);
    std::fflush(stdout);
    client.command("quit");
    return kDone;
  });
}

int commandStatus(const Global& g, const Arguments& args) {
  if (jsonFlag(args, "status")) return printStatusDocuments(g);
  return forEachServer(g, [](const Global& one) {
    const std::string body = statusDocument(one);
    std::fputs(statusTable(body).c_str(), stdout);
    std::fflush(stdout);
    return kDone;
  });
}

int commandCancel(const Global& g, const Arguments& args) {
  if (args.size() != 1) usageError("cancel", "cancel needs one job ID");
  std::optional<int64_t> id = parseDecimal(args[0], false);
  if (!id || *id < 1 || *id > INT32_MAX)
    usageError("cancel", "the job ID must be a positive number, not " + args[0]);
  Client client = connectTo(g);
  // An anonymous job started by this user's pelorin left its key behind.
  const std::string key = jobKey(g.host, g.port, static_cast<int>(*id));
  Reply reply = client.command(format("cancelJob %lld", static_cast<long long>(*id)) +
                               (key.empty() ? "" : " " + client.escape(key)));
  if (!reply.ok()) {
    std::fprintf(stderr, "pelorin: job %lld was not cancelled: %s\n", static_cast<long long>(*id),
                 failureText(reply).c_str());
    return kFailed;
  }
  if (!key.empty()) forgetJobKey(g.host, g.port, static_cast<int>(*id));
  std::printf("job %lld cancelled\n", static_cast<long long>(*id));
  client.command("quit");
  return kDone;
}

}  // namespace orv::pelorin
