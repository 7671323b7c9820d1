// The account commands of `Orvane`'s command line: one table of options,
// the password read from a terminal without echo or from standard input,
// and the change made through Accounts as the service user.
#include "server/account_admin.h"

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "base/exception.h"
#include "base/format.h"
#include "base/string.h"
#include "base/sys.h"
#include "config/config.h"
#include "server/accounts.h"
#include "server/commands.h"
#include "server/daemon.h"

namespace orv {

namespace {

constexpr const char* kName = "Orvane";
// The longest password taken: a login must still carry it in one command line.
constexpr size_t kMaxPassword = 256;
// A user ID names folders below logDir and homeDir.
constexpr size_t kMaxUserID = 255;
// The e-mail field of an account made without an address: the field may
// not be empty, and an address that starts with "-" is never mailed.
constexpr const char* kNoAddress = "-";

enum class Action { Add, Password, Delete };

struct AccountOption {
  const char* option;
  Action action;
  int minArgs, maxArgs;  // after the option
  const char* usage;
};

const AccountOption kAccountOptions[] = {
    {"--add-user", Action::Add, 1, 2, "--add-user NAME [EMAIL]"},
    {"--passwd", Action::Password, 1, 1, "--passwd NAME"},
    {"--del-user", Action::Delete, 1, 1, "--del-user NAME"},
};

const AccountOption* findOption(const char* option) {
  for (const AccountOption& row : kAccountOptions)
    if (strcmp(row.option, option) == 0) return &row;
  return nullptr;
}

// The terminal's settings while echo is off, for the handler that puts them
// back when a signal ends the program at the password prompt (the one
// state of this process that a signal handler must reach).
struct termios gSavedTerminal;
volatile sig_atomic_t gEchoIsOff = 0;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

extern "C" void restoreTerminalAndEnd(int sig) {
  if (gEchoIsOff) ::tcsetattr(STDIN_FILENO, TCSANOW, &gSavedTerminal);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

// Echo off on the standard input for as long as it lives.
class EchoOff {
 public:
  EchoOff() {
    if (::tcgetattr(STDIN_FILENO, &gSavedTerminal) != 0)
      throw Exception("cannot read the terminal's settings: %s", errnoText(errno).c_str());
    for (int sig : kEndingSignals) ::signal(sig, restoreTerminalAndEnd);
    struct termios quiet = gSavedTerminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    gEchoIsOff = 1;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
  }
  ~EchoOff() {
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &gSavedTerminal);
    gEchoIsOff = 0;
    for (int sig : kEndingSignals) ::signal(sig, SIG_DFL);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;
};

// The bytes up to a LF (not kept, nor a CR before it) or the end of input;
// nullopt for a line longer than kMaxPassword, which is read to its end all
// the same (the next prompt must not get its rest).
std::optional<std::string> readPasswordLine() {
  std::string line;
  line.reserve(kMaxPassword + 1);  // no copy of the password is left behind by a reallocation
  bool tooLong = false;
  char c = 0;
  while (retryEintr([&] { return ::read(STDIN_FILENO, &c, 1); }) == 1 && c != '\n') {
    if (line.size() == kMaxPassword + 1) tooLong = true;
    if (!tooLong) line += c;
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (tooLong || line.size() > kMaxPassword) {
    explicit_bzero(line.data(), line.size());
    return std::nullopt;
  }
  return line;
}

std::string checkedPassword(std::optional<std::string> password) {
  if (!password) throw Exception("the password is longer than %zu bytes", kMaxPassword);
  if (password->empty()) throw Exception("the password is empty");
  return std::move(*password);
}

// The new password of `user`: typed twice without echo on a terminal, or
// the first line of standard input (for scripts).
std::string readNewPassword(const std::string& user) {
  if (!::isatty(STDIN_FILENO)) return checkedPassword(readPasswordLine());
  std::optional<std::string> first, second;
  {
    EchoOff quiet;
    // The prompts come once echo is off: nothing typed after them is shown.
    fprintf(stderr, "New password for %s: ", user.c_str());
    fflush(stderr);
    first = readPasswordLine();
    fprintf(stderr, "\nRetype the new password: ");
    fflush(stderr);
    second = readPasswordLine();
    fprintf(stderr, "\n");
  }
  const bool same = first == second;
  if (second) explicit_bzero(second->data(), second->size());
  if (!same) {
    if (first) explicit_bzero(first->data(), first->size());
    throw Exception("the passwords do not match");
  }
  return checkedPassword(std::move(first));
}

// A new account's ID by newAccount's rules.
std::string newUserID(std::string_view raw) {
  std::string problem = userIDProblem(raw);
  const std::string id = Accounts::clean(raw);
  if (problem.empty() && raw.size() > kMaxUserID)
    problem = format("user name longer than %zu bytes", kMaxUserID);
  if (!problem.empty()) throw Exception("%s \"%s\"", problem.c_str(), id.c_str());
  return id;
}

// The ID of an account that exists, taken as written: a name that cleaning
// would change could name another account.
std::string existingUserID(const Accounts& accounts, std::string_view raw) {
  const std::string id = Accounts::clean(raw);
  if (id != raw || id.empty()) throw Exception("invalid user name \"%s\"", id.c_str());
  if (!accounts.getByID(id)) throw Exception("no account \"%s\" in %s", id.c_str(), accounts.path().c_str());
  return id;
}

std::string emailOf(std::string_view raw) {
  const std::string address = Accounts::clean(raw);
  if (address.empty() || startsWith(address, "-")) throw Exception("invalid e-mail address");
  return address;
}

// Reads the configuration and becomes the service user, who owns the
// accounts file: a file rewritten by root would be root's.
Config serviceConfiguration() {
  Config config;
  config.readFile();
  std::string switchError = switchToServiceUser(config);
  if (!switchError.empty()) throw Exception("cannot switch to the service user: %s", switchError.c_str());
  if (geteuid() != config.userId)
    throw Exception("run this as root or as the service user %s, who owns %s", config.user.c_str(),
                    config.accountsFile.c_str());
  umask(077);
  return config;
}

}  // namespace

bool isAccountCommand(const char* option) { return findOption(option) != nullptr; }

int runAccountCommand(int argc, char** argv) {
  const AccountOption* row = argc >= 2 ? findOption(argv[1]) : nullptr;
  const int args = argc - 2;
  if (!row || args < row->minArgs || args > row->maxArgs) {
    fprintf(stderr, "usage: %s %s\n", kName, row ? row->usage : "--add-user NAME [EMAIL]");
    return 2;
  }
  try {
    const Config config = serviceConfiguration();
    Accounts accounts(config.accountsFile);
    switch (row->action) {
      case Action::Add: {
        const std::string id = newUserID(argv[2]);
        const std::string address = args == 2 ? emailOf(argv[3]) : std::string(kNoAddress);
        if (accounts.getByID(id)) throw Exception("ID already in use.");
        std::string password = readNewPassword(id);
        const std::string hash = Accounts::hashPassword(password);
        explicit_bzero(password.data(), password.size());
        accounts.add(id, hash, address);
        printf("%s: account %s added to %s\n", kName, id.c_str(), config.accountsFile.c_str());
        break;
      }
      case Action::Password: {
        const std::string id = existingUserID(accounts, argv[2]);
        std::string password = readNewPassword(id);
        const std::string hash = Accounts::hashPassword(password);
        explicit_bzero(password.data(), password.size());
        accounts.changePassword(id, hash);
        printf("%s: password of %s changed\n", kName, id.c_str());
        break;
      }
      case Action::Delete: {
        const std::string id = existingUserID(accounts, argv[2]);
        if (!accounts.remove(id))
          throw Exception("no account \"%s\" in %s", id.c_str(), config.accountsFile.c_str());
        printf("%s: account %s removed\n", kName, id.c_str());
        break;
      }
    }
  } catch (const Exception& e) {
    fprintf(stderr, "%s: %s\n", kName, e.message().c_str());
    return 1;
  }
  return 0;
}

}  // namespace orv
