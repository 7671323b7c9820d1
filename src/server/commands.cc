// The one table of command words. Words that no row names answer
// "unknown command".
#include "server/commands.h"

#include <iterator>

#include "base/exception.h"
#include "base/format.h"
#include "base/string.h"
#include "server/burn_commands.h"
#include "server/protocol_connection.h"
#include "server/session_commands.h"

namespace orv {

namespace {

constexpr ArgRule kAnyArgs{0, ArgRule::kAny, "error in command"};

const CommandRow kCommands[] = {
    // word, handler, arguments, anonymous, log level, masked from
    {"changePassword", commandChangePassword, {1, 1, "error in command"}, false, 3, 1},
    {"client", commandClient, kAnyArgs, true},
    {"login", commandLogin, {2, 2, "error in command"}, true, 3, 2},
    {"newAccount", commandNewAccount, {2, 2, "error in command"}, true},
    {"noop", commandNoop, kAnyArgs},
    {"quit", commandQuit, kAnyArgs},
    {"setProtocol", commandSetProtocol, {1, 1, "invalid"}, true},
    {"system", commandSystem, kAnyArgs, true},
    {"user", commandUser, kAnyArgs, true},
    {"vm", commandNoop, kAnyArgs, true},
    // Sessions and projects; the handlers check their own arguments.
    {"closeSession", [](ProtocolConnection& s, const Command& c) { runCloseSession(s, c, s.sessions()); },
     kAnyArgs},
    {"getSessionInfo", [](ProtocolConnection& s, const Command& c) { runGetSessionInfo(s, c, s.sessions()); },
     kAnyArgs},
    {"listProjects", [](ProtocolConnection& s, const Command& c) { runListProjects(s, c, s.sessions()); },
     kAnyArgs},
    {"listSessions", [](ProtocolConnection& s, const Command& c) { runListSessions(s, c, s.sessions()); },
     kAnyArgs},
    {"loadProject", [](ProtocolConnection& s, const Command& c) { runLoadProject(s, c, s.sessions()); },
     kAnyArgs},
    {"newSession", [](ProtocolConnection& s, const Command& c) { runNewSession(s, c, s.sessions(), true); },
     kAnyArgs},
    {"openSession", [](ProtocolConnection& s, const Command& c) { runNewSession(s, c, s.sessions(), false); },
     kAnyArgs},
    {"saveProject", [](ProtocolConnection& s, const Command& c) { runSaveProject(s, c, s.sessions()); },
     kAnyArgs},
    // Files and tracks.
    {"linkFile", [](ProtocolConnection& s, const Command& c) { runLinkFile(s, c, s.sessions()); }, kAnyArgs},
    {"linkTrack", [](ProtocolConnection& s, const Command& c) { runLinkTrack(s, c, s.sessions()); },
     kAnyArgs},
    {"list", [](ProtocolConnection& s, const Command& c) { runList(s, c, s.sessions()); }, kAnyArgs},
    {"mkdir", [](ProtocolConnection& s, const Command& c) { runMkdir(s, c, s.sessions()); }, kAnyArgs, false,
     4},
    {"putFile", [](ProtocolConnection& s, const Command& c) { runPutFile(s, c, s.sessions()); }, kAnyArgs,
     false, 4},
    {"putTrack", [](ProtocolConnection& s, const Command& c) { runPutTrack(s, c, s.sessions()); }, kAnyArgs},
};

}  // namespace

const CommandRow* findCommand(std::string_view word) {
  for (const CommandRow& row : kCommands)
    if (equalsIgnoreCase(row.word, word)) return &row;
  return findBurnCommand(word);
}

void checkArguments(const CommandRow& row, const Command& command) {
  int n = command.argc();
  if (n >= row.args.min && n <= row.args.max) return;
  std::string error = row.args.error;
  if (error.find("%s") != std::string::npos) {
    size_t at = error.find("%s");
    error.replace(at, 2, row.word);
  }
  throw Exception(error);
}

}  // namespace orv
