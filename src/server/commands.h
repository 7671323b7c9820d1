// The command words of the client protocol: one table of {word, handler,
// argument rule, ...}, looked up without regard to case. Each group of
// commands lives in a .cc file of its own and adds its rows to the table in
// commands.cc.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv {

class ProtocolConnection;

// One command line as the handlers see it.
struct Command {
  std::string line;                // the command buffer; password words masked
  std::vector<std::string> words;  // at most five; [0] is the command word, the arguments decoded
  int argc() const { return words.empty() ? 0 : static_cast<int>(words.size()) - 1; }
  const std::string& arg(int i) const { return words.at(static_cast<size_t>(i)); }  // 1-based
  const std::string& word() const { return words.at(0); }
};

using CommandHandler = void (*)(ProtocolConnection& server, const Command& command);

// Number of arguments a command takes; outside the range the command fails
// with `error` (a "%s" in it is filled with the command word).
struct ArgRule {
  static constexpr int kAny = 4;
  int min = 0;
  int max = kAny;
  const char* error = "error in command";
};

struct CommandRow {
  const char* word;
  CommandHandler handler;
  ArgRule args;
  bool anonymous = false;  // allowed before a checked login while anonymousUse is off
  int logLevel = 3;        // level of the "command: <...>" log line
  int maskFrom = 0;        // words from this index on are passwords: masked in the command buffer
};

// The row of `word` (case-insensitive), or nullptr.
const CommandRow* findCommand(std::string_view word);
// Throws the row's error unless the argument count fits its rule.
void checkArguments(const CommandRow& row, const Command& command);

// Handlers, by the file that holds them.
// server.cc
void commandClient(ProtocolConnection& server, const Command& command);
void commandNoop(ProtocolConnection& server, const Command& command);
void commandQuit(ProtocolConnection& server, const Command& command);
void commandSetProtocol(ProtocolConnection& server, const Command& command);
// account_commands.cc
void commandLogin(ProtocolConnection& server, const Command& command);
void commandChangePassword(ProtocolConnection& server, const Command& command);
void commandNewAccount(ProtocolConnection& server, const Command& command);
void commandSystem(ProtocolConnection& server, const Command& command);
void commandUser(ProtocolConnection& server, const Command& command);

// Rules of account names (account_commands.cc): the reply text of a
// refused `newAccount` user ID, or empty when the ID may be used.
std::string userIDProblem(std::string_view id);

}  // namespace orv
