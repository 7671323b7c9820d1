// Session and project commands: open, create, close, list and inspect
// sessions in the spool; save and load projects in the user's home.
#include "server/session_commands.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include "base/exception.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/string.h"
#include "base/sys.h"
#include "base/timestamp.h"
#include "config/config.h"
#include "server/protocol_connection.h"
#include "store/file_tree.h"

namespace orv {

namespace {

Store& requireStore(SessionState& state) {
  if (!state.store) throw Exception("no spool store (server configuration error)");
  return *state.store;
}

std::string projectPath(ProtocolConnection& server, const std::string& name) {
  return server.config().homeDir + "/" + textOf(server.identity().userID) + "/" + name;
}

// Checks of saveProject and loadProject.
void checkProjectCommand(ProtocolConnection& server, const Command& command) {
  if (command.argc() != 1) throw Exception("error in command");
  if (!server.loggedIn()) throw Exception("Not logged in.");
  checkPath(command.arg(1));
  server.closeProjectFile();
}

// Session names become directory names and log text: a decoded escape
// must not put a control character into them.
void checkSessionName(const std::string& name) {
  if (hasControlCharacter(name)) throw Exception("name contains control-characters");
}

}  // namespace

void SessionState::release() {
  session.reset();
  if (autoSessionID && store) {
    try {
      store->removeSession(*autoSessionID);
    } catch (const Exception& e) {
      log().note(3, "removing temporary session %s: %s", autoSessionID->c_str(), e.message().c_str());
    }
  }
  autoSessionID.reset();
}

int ServerJob::connectionNumber() const { return server_.connectionNumber(); }
void ServerJob::hint(std::string_view text) {
  server_.toClient("HINT", "%.*s", static_cast<int>(text.size()), text.data());
}
void ServerJob::info(std::string_view text) {
  server_.toClient("INFO", "%.*s", static_cast<int>(text.size()), text.data());
}
void ServerJob::sendOK(std::string_view text) {
  server_.sendOK("%.*s", static_cast<int>(text.size()), text.data());
}
bool ServerJob::quiet() const { return server_.quiet(); }
void ServerJob::setQuiet() { server_.setQuiet(); }
bool ServerJob::inputPending(int ms) { return server_.input().available(ms); }
std::string ServerJob::ownerText() const {
  return textOf(server_.identity().clientUser) + "@" + textOf(server_.identity().peerAddress);
}

void runNewSession(ProtocolConnection& server, const Command& command, SessionState& state, bool isNew) {
  if (command.argc() > 1) throw Exception("error in command");
  Store& store = requireStore(state);
  const bool named = command.argc() == 1;
  if (named) checkSessionName(command.arg(1));
  const std::string number = format("%04d", server.connectionNumber());
  std::string owner, sessionName;
  if (server.loggedIn()) {
    owner = textOf(server.identity().userID);
    sessionName = named ? command.arg(1) : number;
  } else {
    owner = ":" + textOf(server.identity().userID);
    sessionName = number;
  }
  state.session.reset();
  ServerJob job(server);
  state.session = store.createSession(job, owner, sessionName, isNew);
  const std::string& id = state.session->id();
  if (state.autoSessionID && *state.autoSessionID != id) {
    try {
      store.removeSession(*state.autoSessionID);
    } catch (const Exception& e) {
      // Opened by another connection meanwhile: it stays stored.
      log().note(3, "removing temporary session %s: %s", state.autoSessionID->c_str(), e.message().c_str());
    }
    state.autoSessionID.reset();
  }
  // The mark on disk lets the store delete a temporary session that its
  // connection could not remove (the daemon was killed meanwhile).
  const bool temporary = !server.loggedIn() || !named;
  if (temporary) state.autoSessionID = id;
  state.session->setTemporary(temporary);
  if (!isNew) {
    server.toClient("HINT", "files %d", state.session->files());
    server.toClient("HINT", "tracks %d", state.session->tracks());
  }
  std::string volumeID = named ? command.arg(1) : shortStamp(std::time(nullptr));
  if (state.resetOptions) state.resetOptions(volumeID);
  server.sendOK();
  server.times().sessionOpened = std::time(nullptr);
}

void runCloseSession(ProtocolConnection& server, const Command&, SessionState& state) {
  state.session.reset();
  server.sendOK();
}

void runGetSessionInfo(ProtocolConnection& server, const Command& command, SessionState& state) {
  if (command.argc() != 1) throw Exception("in command %s", command.word().c_str());
  checkSessionName(command.arg(1));
  SessionCounts c = requireStore(state).getSessionInfo(textOf(server.identity().userID), command.arg(1));
  server.toClient("HINT", "files %d", c.files);
  server.toClient("HINT", "tracks %d", c.tracks);
  server.sendOK();
}

void runListSessions(ProtocolConnection& server, const Command&, SessionState& state) {
  for (const std::string& name : requireStore(state).listSessions(textOf(server.identity().userID), 100))
    server.toClient("HINT", "%s", name.c_str());
  server.sendOK();
}

void runListProjects(ProtocolConnection& server, const Command&, SessionState& state) {
  Store& store = requireStore(state);
  const std::string user = textOf(server.identity().userID);
  const std::string dirPath = server.config().homeDir + "/" + user;
  std::vector<std::string> names;
  if (!readDirectory(dirPath, &names)) throw Exception("Cannot open the directory %s", dirPath.c_str());
  for (const std::string& name : names) {
    SessionCounts c = store.getSessionInfo(user, name);
    struct stat st;
    long long changed = ::stat((dirPath + "/" + name).c_str(), &st) == 0 ? st.st_ctime : 0;
    server.toClient("HINT", "%s %d %d %lld %lld", escapeArgument(name).c_str(), c.files, c.tracks,
                    static_cast<long long>(c.sizeKB), changed);
  }
  server.sendOK();
}

void runSaveProject(ProtocolConnection& server, const Command& command, SessionState&) {
  checkProjectCommand(server, command);
  std::string path = projectPath(server, command.arg(1));
  makeDirectories(std::string(dirName(path)), 0700);  // failures show in the open below
  Fd file = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!file) throw Exception("Cannot open %s", path.c_str());
  server.setProjectFile(std::move(file));
  log().note(3, "project %s started", path.c_str());
  server.sendOK();
}

void runLoadProject(ProtocolConnection& server, const Command& command, SessionState&) {
  checkProjectCommand(server, command);
  std::string path = projectPath(server, command.arg(1));
  std::string text;
  if (!tryReadFile(path, &text)) throw Exception("Cannot open %s", path.c_str());
  for (std::string_view line : splitLines(text, 1023))
    server.toClient("HINT", "%.*s", static_cast<int>(line.size()), line.data());
  server.sendOK();
}

}  // namespace orv
