// `ProtocolConnection`: the state of one client-protocol connection, its greeting, its
// command loop and its reply operations. Every command line gets exactly one
// final "OK" or "ERR" reply, preceded by any number of INFO, HINT and tool
// lines; `openCommands` pairs commands with their final replies.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>

#include "base/number.h"
#include "base/socket.h"
#include "base/string.h"
#include "base/sys.h"
#include "server/burn_commands.h"
#include "server/commands.h"
#include "server/context.h"
#include "server/records.h"
#include "server/session_commands.h"

namespace orv {

class Config;

// What the client said about itself and who it is; unset fields count as
// "unknown" (see textOf).
struct ClientIdentity {
  std::optional<std::string> userID;        // account name, or composed by `user`
  std::optional<std::string> passwordHash;  // set by a checked login only
  std::optional<std::string> clientSystem, clientSystemVersion, clientHostID, clientUser;
  std::optional<std::string> peerAddress;  // dotted IPv4 address, or IPv6 (addressText)
};

// Times of the connection used by the records.
struct ConnectionTimes {
  time_t start = 0;          // greeted
  time_t sessionOpened = 0;  // newSession / openSession
  time_t jobStart = 0, writingStart = 0;
};

class ProtocolConnection {
 public:
  // Builds the connection's state on `socket`, which stays owned by the
  // caller and outlives the ProtocolConnection. Commands and uploads are read through
  // the socket's input stream, so bytes it already holds are not lost.
  // Counts the connection as open.
  ProtocolConnection(ServerContext& context, Socket& socket);
  ProtocolConnection(const ProtocolConnection&) = delete;
  ProtocolConnection& operator=(const ProtocolConnection&) = delete;
  // Records the connection ("connects"), releases what it holds and counts
  // it as closed.
  ~ProtocolConnection();

  // The greeting, then one command after the other until quit, the end of
  // input, a line with control characters or a refused greeting. Throws
  // only what the greeting's configuration reads throw, or "timeout" when a
  // reply could not be written for 60 seconds.
  void run();

  // Final replies: nothing while quiet; refused (logged) when no command is
  // owed a reply; else "OK "/"ERR " + text cut at its first newline.
  void sendOK();
  void sendOK(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void sendERR(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Informational and tool lines ("INFO", "HINT", "CDRECORD", ...). CDRECORD
  // and MKISOFS lines are dropped unless the client asked for them.
  void toClient(const char* kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  // The same for a finished text; one that contains a newline is not sent.
  void toClient(const char* kind, const String& text);

  bool quiet() const { return quiet_; }
  void setQuiet() { quiet_ = true; }
  void requestQuit() { quitRequested_ = true; }
  // logDir/userID/<start>.NNN, with the next number of this connection.
  std::string subprocessLogPath();

  // State used by the command handlers.
  ServerContext& context() { return context_; }
  // The configuration snapshot of the current command (taken at the
  // greeting and again before each command).
  const Config& config() const { return *config_; }
  InputStream& input() { return input_; }
  int connectionNumber() const { return connectionNumber_; }
  ClientIdentity& identity() { return identity_; }
  const ClientIdentity& identity() const { return identity_; }
  bool loggedIn() const { return identity_.passwordHash.has_value(); }
  ConnectionTimes& times() { return times_; }
  int64_t bytesReceived() const { return bytesReceived_; }
  // The byte counts of putFile and putTrack, as the peer announced them.
  void addBytesReceived(int64_t n) { bytesReceived_ = saturatingAdd(bytesReceived_, n); }
  int protocol() const { return protocol_; }
  void setProtocol(int level) { protocol_ = level; }
  bool showCdrecord() const { return showCdrecord_; }
  bool showMkisofs() const { return showMkisofs_; }
  void setShowCdrecord() { showCdrecord_ = true; }
  void setShowMkisofs() { showMkisofs_ = true; }
  int openCommands() const { return openCommands_; }

  // The project file that records add/mkdir/mv/rm/type lines while open.
  bool projectOpen() const { return projectFile_.valid(); }
  void setProjectFile(Fd file) { projectFile_ = std::move(file); }
  void closeProjectFile() { projectFile_.reset(); }

  // The open session, the temporary session and the store they live in.
  SessionState& sessions() { return sessions_; }
  // The burn options and the medium record of the connection.
  BurnState& burn() { return burn_; }

  // Splits a command buffer into at most five blank-separated words.
  static std::vector<std::string> splitWords(std::string_view line);

 private:
  // Keeps the open-connections count right on every path out of the object.
  class OpenCount {
   public:
    explicit OpenCount(std::atomic<int>& count) : count_(count) { ++count_; }
    ~OpenCount() { --count_; }
    OpenCount(const OpenCount&) = delete;
    OpenCount& operator=(const OpenCount&) = delete;

   private:
    std::atomic<int>& count_;
  };

  void greet();
  // Waits until a byte of the command line is at hand. False when the
  // connection has been silent since idleSince_ for idleTimeout seconds
  // while another client waits for room (othersWaitForRoom): it is then
  // closed, and every later call answers false too.
  bool awaitInput();
  bool othersWaitForRoom(std::chrono::steady_clock::time_point idleSince) const;
  // Reads up to 1023 characters or to the LF; false at the end of input
  // or when the connection was silent too long (awaitInput).
  // `cut` tells whether the line went on beyond the characters read.
  bool readLine(std::string& line, bool& cut);
  // Reads and drops the rest of a line up to its LF (or the end of input).
  void discardRestOfLine();
  void execute(const std::string& line);
  void finalReply(const char* kind, const std::string& text);
  void writeLine(const char* kind, std::string_view text);

  ServerContext& context_;
  std::shared_ptr<const Config> config_;
  int fd_;
  ConnectionTimes times_;
  OpenCount openCount_;
  RequestSlots::Ticket addressSlot_;  // this connection in its address's share
  int connectionNumber_;
  InputStream& input_;
  PrintWriter out_;
  int processLogCounter_ = 0;
  int64_t bytesReceived_ = 0;
  int openCommands_ = 0;
  bool quiet_ = false;
  bool broken_ = false;  // a reply timed out: nothing more is written
  bool quitRequested_ = false;
  std::chrono::steady_clock::time_point idleSince_;  // the wait for the current command line began
  bool silent_ = false;                              // closed for its silence (awaitInput)
  int protocol_ = 1;
  bool showCdrecord_ = false, showMkisofs_ = false;
  ClientIdentity identity_;
  LineStrQuota lineStrQuota_;
  Fd projectFile_;
  SessionState sessions_;
  BurnState burn_{config_->defaultSpeed};
};

}  // namespace orv
