// The commands of pelorin: one table of {name, help, run}, in commands.cc,
// as the server keeps its command words. Each group of commands lives in a
// commands_*.cc file of its own with its help texts; the table runs a
// command's help when any of its arguments is --help or -h, so a command
// itself never looks for it.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/cli.h"

namespace orv::pelorin {

using Arguments = std::vector<std::string>;
// Runs a command with the arguments after its name; returns the exit status.
using CommandRun = int (*)(const Global& g, const Arguments& args);

struct CommandRow {
  const char* name;
  const char* summary;  // its lines in the main help's list of commands
  const char* help;     // printed for `pelorin NAME --help`
  CommandRun run;
};

// The row of `name`, or nullptr.
const CommandRow* findCommand(std::string_view name);

// Every row, in the order of the main help.
std::span<const CommandRow> commandRows();

// `pelorin --help`: the options, the rows' summaries, the exit statuses.
std::string mainHelp();

// The whole of pelorin: the global options, the command, and the exit
// status with a line on standard error for what ended it.
int runPelorin(int argc, char** argv);

// Commands and their help, by the file that holds them.
// commands_jobs.cc
extern const char kBurnHelp[], kCopyHelp[], kBlankHelp[];
int commandBurn(const Global& g, const Arguments& args);
int commandCopy(const Global& g, const Arguments& args);
int commandBlank(const Global& g, const Arguments& args);
// commands_queue.cc
extern const char kQueueHelp[], kCancelHelp[], kStatusHelp[];
int commandQueue(const Global& g, const Arguments& args);
int commandCancel(const Global& g, const Arguments& args);
int commandStatus(const Global& g, const Arguments& args);
// commands_info.cc
extern const char kSessionsHelp[], kInfoHelp[], kPingHelp[];
int commandSessions(const Global& g, const Arguments& args);
int commandInfo(const Global& g, const Arguments& args);
int commandPing(const Global& g, const Arguments& args);
// commands_account.cc
extern const char kAccountHelp[];
int commandAccount(const Global& g, const Arguments& args);

}  // namespace orv::pelorin
