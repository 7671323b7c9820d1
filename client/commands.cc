// The command line of pelorin: the global options, the table of commands,
// and the exit status of what ended a run.
#include "client/commands.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/exception.h"
#include "base/format.h"
#include "base/version.h"
#include "client/endpoints.h"
#include "client/pelorin.h"

namespace orv::pelorin {

namespace {

// The main help: this head, each command's summary, then kMainHelpEnd.
constexpr char kMainHelpHead[] =
    "usage: pelorin [--server HOST[:PORT][,HOST[:PORT]...]] [--user NAME [--password-file FILE]]\n"
    "               [--yes] COMMAND [ARGS]\n"
    "       pelorin --version\n"
    "\n"
    "Talks to an Orvane disc-writing server (default localhost:12411, or $PELORIN_SERVER).\n"
    "An IPv6 server is given in brackets: --server [::1]:12411. Several servers, separated by\n"
    "commas: burn uses the one that can take the disc soonest, queue and status show them all\n"
    "(queue names each job SERVER:ID), cancel finds the job's server, the other commands use\n"
    "the first. Without --user the server is used anonymously; with\n"
    "--user and no --password-file the password is asked for. --yes answers yes to the question\n"
    "Ctrl-C asks during a job (whether to cancel it), for scripts.\n"
    "\n"
    "commands:\n";

constexpr char kMainHelpEnd[] =
    "\n"
    "exit status: 0 done, 1 the job failed, was cancelled or refused (or the cancel was refused),\n"
    "2 usage error, 3 a server cannot be reached or did not answer (or the connection to it\n"
    "was lost).\n"
    "\n"
    "`pelorin COMMAND --help` explains each command.\n";

// In the order the main help lists them.
const CommandRow kCommands[] = {
    {"burn", "  burn PATH...          upload files, folders, tracks or an image and burn them\n", kBurnHelp,
     commandBurn},
    {"copy", "  copy                  copy the master disc in the server's CD-ROM drive\n", kCopyHelp,
     commandCopy},
    {"blank", "  blank [all|fast|session]  blank the rewritable disc in the writer\n", kBlankHelp,
     commandBlank},
    {"queue", "  queue [--json]        list the jobs on the server's drives and in its queues\n", kQueueHelp,
     commandQueue},
    {"cancel", "  cancel ID             cancel job ID (yours, or any with an admin account)\n", kCancelHelp,
     commandCancel},
    {"status", "  status [--json]       show the server's drives, queues and spool\n", kStatusHelp,
     commandStatus},
    {"sessions", "  sessions              list the sessions stored for this user\n", kSessionsHelp,
     commandSessions},
    {"info", "  info                  show the server's greeting and what it supports\n", kInfoHelp,
     commandInfo},
    {"account",
     "  account new NAME EMAIL    ask for an account (the password is mailed)\n"
     "  account password      change the password (the new one is read from --new-password-file)\n",
     kAccountHelp, commandAccount},
    {"ping", "  ping                  check that the server answers\n", kPingHelp, commandPing},
};

bool wantsHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

int run(int argc, char** argv) {
  Global g;
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  bool serverGiven = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* name) {
      if (i + 1 >= args.size()) usageError("", format("%s needs a value", name));
      return args[++i];
    };
    if (a == "--server") {
      parseServers(value("--server"), g);
      serverGiven = true;
    } else if (a == "--user")
      g.user = value("--user");
    else if (a == "--yes")
      g.yes = true;
    else if (a == "--password-file")
      g.passwordFile = value("--password-file");
    else if (a == "--help" || a == "-h") {
      std::fputs(mainHelp().c_str(), stdout);
      return kDone;
    } else if (a == "--version") {
      std::printf("pelorin %s\n", ORVANE_VERSION);
      return kDone;
    } else if (a.size() > 1 && a[0] == '-')
      usageError("", "unknown option " + a);
    else
      break;
  }
  if (!serverGiven)
    if (const char* env = std::getenv("PELORIN_SERVER"); env && *env) parseServers(env, g, "PELORIN_SERVER");
  if (g.servers.empty()) g.servers.push_back({g.host, g.port});
  if (i >= args.size()) usageError("", "no command given");
  std::string command = args[i];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  installInterruptHandler();
  const CommandRow* row = findCommand(command);
  if (!row) usageError("", "unknown command " + command);
  if (wantsHelp(rest)) {
    std::fputs(row->help, stdout);
    return kDone;
  }
  return row->run(g, rest);
}

}  // namespace

std::string mainHelp() {
  std::string help = kMainHelpHead;
  for (const CommandRow& row : kCommands) help += row.summary;
  return help + kMainHelpEnd;
}

std::span<const CommandRow> commandRows() { return kCommands; }

const CommandRow* findCommand(std::string_view name) {
  for (const CommandRow& row : kCommands)
    if (name == row.name) return &row;
  return nullptr;
}

int runPelorin(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "pelorin: %s\nsee pelorin %s--help\n", e.problem.c_str(),
                 e.command.empty() ? "" : (e.command + " ").c_str());
    return kUsage;
  } catch (const Unreachable& e) {
    std::fprintf(stderr, "pelorin: %s\n", e.text.c_str());
    return kUnreachable;
  } catch (const Interrupted&) {
    std::fprintf(stderr, "pelorin: cancelled before the burn: nothing was written\n");
    return kFailed;
  } catch (const Exception& e) {
    std::fprintf(stderr, "pelorin: %s\n", e.message().c_str());
    return kFailed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pelorin: %s\n", e.what());
    return kFailed;
  }
}

}  // namespace orv::pelorin
