// The commands of pelorin that show or change a server's jobs: queue,
// status (one server or several) and cancel.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/exception.h"
#include "base/format.h"
#include "base/number.h"
#include "base/protocol_texts.h"
#include "client/commands.h"
#include "client/connect.h"
#include "client/endpoints.h"
#include "client/job_keys.h"
#include "client/status.h"
#include "client/terminal.h"

namespace orv::pelorin {

const char kQueueHelp[] =
    "usage: pelorin queue [--json]\n"
    "\n"
    "Lists the server's jobs, one line each (like lpstat -o): ID, user, kind, state, the drive\n"
    "it holds or how many jobs are ahead of it, and how far it is. With several servers, a\n"
    "line \"server HOST:PORT\" heads each one's jobs and each job is shown as HOST:PORT:ID,\n"
    "as pelorin cancel takes it. --json prints the server's /status.json as it came (several\n"
    "servers: a JSON array of {\"server\", \"status\", \"error\"}).\n";
const char kCancelHelp[] =
    "usage: pelorin cancel ID\n"
    "       pelorin cancel HOST:PORT:ID\n"
    "\n"
    "Cancels job ID (see pelorin queue): a job of the --user given, or any job for a user the\n"
    "server names in its admins. A waiting job leaves its queue at once. HOST:PORT:ID (as\n"
    "pelorin queue shows jobs with several servers) names the server. With several servers and\n"
    "a bare ID, the job is cancelled on the one server that has a job ID; when more than one\n"
    "has, pelorin asks which on the terminal, and without one it lists them and stops (exit\n"
    "status 2). Exit status 1 when the server refuses (not your job, no such job).\n";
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

// The listJobs lines of the server of `g`.
std::vector<std::string> listJobs(const Global& g) {
  Client client = connectTo(g);
  Reply reply = client.command("listJobs");
  expectOK(reply, "listJobs");
  client.command("quit");
  return reply.texts("HINT");
}

// cancelJob ID on the server of `g`, with the job's key when this user's
// pelorin kept one.
int cancelOn(const Global& g, int id) {
  Client client = connectTo(g);
  // An anonymous job started by this user's pelorin left its key behind.
  const std::string key = jobKey(g.host, g.port, id);
  Reply reply = client.command(format("cancelJob %d", id) + (key.empty() ? "" : " " + client.escape(key)));
  if (!reply.ok() && reply.text() == protocol::kJobAlreadyCancelled) {
    // A second cancel while the job ends: it ends as cancelled all the same.
    std::fprintf(stderr, "pelorin: job %d is being cancelled already (%s)\n", id, reply.text().c_str());
    return kFailed;
  }
  if (!reply.ok()) {
    // The job has ended: a key kept for it (an offline burn's) is of no use.
    if (!key.empty() && reply.text() == protocol::kNoSuchJob) forgetJobKey(g.host, g.port, id);
    std::fprintf(stderr, "pelorin: job %d was not cancelled: %s\n", id, failureText(reply).c_str());
    return kFailed;
  }
  if (!key.empty()) forgetJobKey(g.host, g.port, id);
  std::printf("job %d cancelled\n", id);
  client.command("quit");
  return kDone;
}

// The servers of `g` whose jobs include `id`; a server that does not
// answer is reported and left out (*missed says that one was).
std::vector<Endpoint> serversWithJob(const Global& g, int id, bool* missed) {
  std::vector<Endpoint> having;
  for (const Endpoint& e : g.servers) {
    Global one = at(g, e);
    try {
      if (listsJob(listJobs(one), id)) having.push_back(e);
      g.password = one.password;  // asked for once, not once per server
    } catch (const Unreachable& u) {
      std::fprintf(stderr, "pelorin: warning: %s (skipped)\n", u.text.c_str());
      *missed = true;
    } catch (const Exception& x) {
      std::fprintf(stderr, "pelorin: warning: %s: %s (skipped)\n", serverText(one).c_str(),
                   x.message().c_str());
      *missed = true;
    }
  }
  return having;
}

}  // namespace

int commandQueue(const Global& g, const Arguments& args) {
  if (jsonFlag(args, "queue")) return printStatusDocuments(g);
  const bool several = g.servers.size() > 1;
  return forEachServer(g, [several](const Global& one) {
    const std::string prefix = several ? serverText(one) + ":" : std::string();
    std::fputs(queueLines(listJobs(one), prefix).c_str(), stdout);
    std::fflush(stdout);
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
  const JobRef ref = parseJobRef(args[0], "cancel");
  if (ref.server) return cancelOn(at(g, *ref.server), ref.id);
  if (g.servers.size() == 1) return cancelOn(g, ref.id);

  // Several servers count their jobs each from 1: the one that has the job.
  bool missed = false;
  const std::vector<Endpoint> having = serversWithJob(g, ref.id, &missed);
  if (having.size() == 1) return cancelOn(at(g, having[0]), ref.id);
  if (having.empty()) {
    if (missed) throw Unreachable{format("job %d is on none of the servers that answered", ref.id)};
    std::fprintf(stderr, "pelorin: job %d was not cancelled: no such job on any of the servers\n", ref.id);
    return kFailed;
  }
  std::string list;
  for (size_t i = 0; i < having.size(); ++i)
    list += format("  %zu) %s:%d\n", i + 1, endpointText(having[i]).c_str(), ref.id);
  if (::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1) {
    const int choice = askChoice(format("job %d is on %zu servers:\n", ref.id, having.size()) + list +
                                     format("which one? [1-%zu, Enter: none] ", having.size()),
                                 static_cast<int>(having.size()));
    if (choice > 0) return cancelOn(at(g, having[static_cast<size_t>(choice - 1)]), ref.id);
    std::fprintf(stderr, "pelorin: no job was cancelled\n");
    return kFailed;
  }
  std::string forms;
  for (const Endpoint& e : having)
    forms += (forms.empty() ? "" : ", ") + format("%s:%d", endpointText(e).c_str(), ref.id);
  usageError("cancel", format("job %d is on %zu servers (%s): say which, as in pelorin cancel %s:%d", ref.id,
                              having.size(), forms.c_str(), endpointText(having[0]).c_str(), ref.id));
}

}  // namespace orv::pelorin
