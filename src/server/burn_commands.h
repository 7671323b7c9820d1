// The burn option commands and the burn job commands of the client
// protocol, with the per-connection burn state they work on and the
// connection as the burn engine sees it.
#pragma once

#include <memory>
#include <string>

#include "base/tool_group.h"
#include "burn/burn_options.h"
#include "drive/cdrecord.h"
#include "server/commands.h"
#include "server/session_commands.h"

namespace orv {

class DriveQueues;
class ProtocolConnection;

// The burn side of one connection: its options and what the tools said
// about the disc in its writer.
struct BurnState {
  explicit BurnState(int defaultSpeed) { options.reset(defaultSpeed); }

  BurnOptions options;
  MediumInfo medium;

  // Options back to the values of a new session at the connection's
  // protocol level (protocol and volume ID are kept).
  void resetOptions(int protocol, int defaultSpeed);
};

// The connection as a burn job sees it: the store's view, plus the offline
// option, the medium record, tool lines, tool log files and usage records.
class BurnJobContext : public ServerJob {
 public:
  // The job `jobID` of the kind `kind` (its command word), listed in the
  // job table of `queues` for as long as this context lives. The ID is
  // announced as the hint "job N" when the job first enters a drive queue;
  // an anonymous job then also gets "cancel key K" (see JobEntry).
  BurnJobContext(ProtocolConnection& server, BurnState& state, DriveQueues& queues, int jobID,
                 const char* kind);
  ~BurnJobContext() override;
  BurnJobContext(const BurnJobContext&) = delete;
  BurnJobContext& operator=(const BurnJobContext&) = delete;
  void enteredQueue() override;
  void tookDrive(bool writer, int index) override;
  bool cancelRequested() const override;
  bool beginWork() override;
  bool endWork(bool final) override;
  std::shared_ptr<ToolGroup> tools() override { return tools_; }
  bool burnOffline() const override { return state_.options.burnOffline; }
  void resetMediumInfo() override { state_.medium.reset(); }
  void toolLine(const char* kind, std::string_view line) override;
  std::string subprocessLogPath() override;
  void recordDisc(const DiscOutcome& disc) override;
  void writtenSoFar(int64_t bytes) override;

 private:
  ProtocolConnection& server_;
  BurnState& state_;
  DriveQueues& queues_;
  const int jobID_;
  std::string cancelKey_;
  bool announced_ = false;
  // The tools of the disc at work, shared with the job table's entry.
  const std::shared_ptr<ToolGroup> tools_ = std::make_shared<ToolGroup>();
};

// Option commands: switches, and the commands with a value.
void runSetSwitch(ProtocolConnection& server, BurnState& state, bool BurnOptions::*option);
void runSetBootImage(ProtocolConnection& server, const Command& command, BurnState& state);
void runSetCopies(ProtocolConnection& server, const Command& command, BurnState& state);
void runSetMedium(ProtocolConnection& server, const Command& command, BurnState& state);
void runSetSpeed(ProtocolConnection& server, const Command& command, BurnState& state);
void runSetVerify(ProtocolConnection& server, const Command& command, BurnState& state);
void runSetVolumeID(ProtocolConnection& server, const Command& command, BurnState& state);
void runResetOptions(ProtocolConnection& server, const Command& command, BurnState& state);

// Job commands. burnSession closes the open session whatever the job's outcome.
void runBurnSession(ProtocolConnection& server, const Command& command, BurnState& state,
                    SessionState& session, DriveQueues* queues);
void runBurnCopy(ProtocolConnection& server, const Command& command, BurnState& state);
void runBlank(ProtocolConnection& server, const Command& command, BurnState& state);
// One HINT line per job: "ID state user drive kind rank percent", then OK.
void runListJobs(ProtocolConnection& server, const Command& command);
// cancelJob ID [KEY]: the job's logged-in owner, the connection that
// started an anonymous job (or any connection with its cancel key), or an
// admin asks the job to end; its client then gets "job cancelled". Throws
// "no such job" or "not your job".
void runCancelJob(ProtocolConnection& server, const Command& command);

// The row of a burn option or burn job command word (any case), or nullptr.
const CommandRow* findBurnCommand(std::string_view word);

}  // namespace orv
