// The session, project, file and track commands of the client protocol,
// written against the ProtocolConnection's public operations and the per-connection
// session state below. The ProtocolConnection keeps one SessionState and hands the
// command words to these handlers from its command table.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "queues/job_context.h"
#include "server/commands.h"
#include "store/session.h"
#include "store/store.h"

namespace orv {

class ProtocolConnection;

struct SessionState {
  Store* store = nullptr;  // null while no store exists (configuration error)
  std::unique_ptr<Session> session;
  std::optional<std::string> autoSessionID;  // a temporary session to remove later
  // newSession/openSession: reset the burn options, then set volumeID.
  std::function<void(const std::string& volumeID)> resetOptions;

  // End of the connection: closes the open session and removes the
  // temporary one. Never throws.
  void release();
};

// The connection as the store sees it while a client waits for a slot.
// (Burn jobs need the ProtocolConnection's burnOffline option and medium information,
// which this adapter does not know: it answers false and does nothing.)
class ServerJob : public JobContext {
 public:
  explicit ServerJob(ProtocolConnection& server) : server_(server) {}
  int connectionNumber() const override;
  void hint(std::string_view text) override;
  void info(std::string_view text) override;
  void sendOK(std::string_view text) override;
  bool quiet() const override;
  void setQuiet() override;
  bool burnOffline() const override { return false; }
  bool inputPending(int ms) override;
  void resetMediumInfo() override {}
  std::string ownerText() const override;

 private:
  ProtocolConnection& server_;
};

// Session and project commands.
void runNewSession(ProtocolConnection& server, const Command& command, SessionState& state, bool isNew);
void runCloseSession(ProtocolConnection& server, const Command& command, SessionState& state);
void runGetSessionInfo(ProtocolConnection& server, const Command& command, SessionState& state);
void runListSessions(ProtocolConnection& server, const Command& command, SessionState& state);
void runListProjects(ProtocolConnection& server, const Command& command, SessionState& state);
void runSaveProject(ProtocolConnection& server, const Command& command, SessionState& state);
void runLoadProject(ProtocolConnection& server, const Command& command, SessionState& state);

// File and track commands.
void runPutFile(ProtocolConnection& server, const Command& command, SessionState& state);
void runPutTrack(ProtocolConnection& server, const Command& command, SessionState& state);
void runMkdir(ProtocolConnection& server, const Command& command, SessionState& state);
void runLinkFile(ProtocolConnection& server, const Command& command, SessionState& state);
void runLinkTrack(ProtocolConnection& server, const Command& command, SessionState& state);
void runList(ProtocolConnection& server, const Command& command, SessionState& state);

// Names in listings are escaped as protocol arguments are (escapeArgument in
// base/string.h); the number words of the commands are read by
// parseDecimal and parseOctal (base/number.h).

}  // namespace orv
