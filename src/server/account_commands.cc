// The commands that settle who the connection's user is: login,
// changePassword, newAccount, system and user.
#include <sys/random.h>

#include <array>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

#include "base/exception.h"
#include "base/format.h"
#include "base/log.h"
#include "base/protocol_texts.h"
#include "base/string.h"
#include "config/config.h"
#include "server/accounts.h"
#include "server/commands.h"
#include "server/decode.h"
#include "server/login_throttle.h"
#include "server/protocol_connection.h"
#include "store/file_tree.h"

namespace orv {

namespace {

// Names of files and directories that share the log and home directories
// with the per-user directories.
constexpr const char* kReservedNames[] = {"CDinfos", "archive",  "bin",      "connects", "lineStr",
                                          "log",     "projects", "sessions", "vlog"};

Accounts& accountsOf(ProtocolConnection& server) {
  Accounts* accounts = server.context().accounts.load();
  if (!accounts) throw Exception("Cannot open %s.", server.config().accountsFile.c_str());
  return *accounts;
}

// Eight capital letters from the system's random source.
std::string generatePassword() {
  std::string password;
  while (password.size() < 8) {
    std::array<unsigned char, 16> bytes;
    ssize_t n = getrandom(bytes.data(), bytes.size(), 0);
    if (n <= 0) throw Exception("cannot generate a password");
    for (ssize_t i = 0; i < n && password.size() < 8; ++i) {
      if (bytes[static_cast<size_t>(i)] >= 26 * 9) continue;  // keeps the letters uniform
      password += static_cast<char>('A' + bytes[static_cast<size_t>(i)] % 26);
    }
  }
  return password;
}

}  // namespace

std::string userIDProblem(std::string_view id) {
  for (const char* name : kReservedNames) {
    // Rotated copies of the record files ("log.old", "connects.1") are theirs too.
    if (id == name || (startsWith(id, name) && id.size() > strlen(name) && id[strlen(name)] == '.'))
      return "reserved user name";
  }
  if (id.find(".log") != std::string_view::npos || id.find(".vlog") != std::string_view::npos)
    return "reserved user name";
  // An empty ID would make a line that no reader takes for an account.
  if (id.empty() || id.find_first_of("-:/") != std::string_view::npos || id == "." || id == ".." ||
      startsWith(id, "#") || hasControlCharacter(id))
    return "invalid user name";
  return {};
}

void commandLogin(ProtocolConnection& server, const Command& command) {
  // Old clients (levels 1 and 2) log in without a check and stay anonymous.
  if (server.protocol() <= 2) {
    server.sendOK("LOGIN completed");
    return;
  }
  std::string user = Accounts::clean(command.arg(1));
  Accounts& accounts = accountsOf(server);
  const std::string peer = textOf(server.identity().peerAddress);
  LoginThrottle& throttle = server.context().loginThrottle;
  // After repeated failures from this address or for this account the
  // password is checked only after a wait. Nothing is locked meanwhile: the
  // thread of this connection alone waits.
  const LoginThrottle::Milliseconds wait =
      throttle.waitBefore(peer, user, std::chrono::seconds(server.config().maxLoginDelay));
  if (wait.count() > 0) {
    log().note(3, "login from %s for user %s checked after %lld ms (failed logins before)", peer.c_str(),
               user.c_str(), static_cast<long long>(wait.count()));
    std::this_thread::sleep_for(wait);
  }
  std::string hash;
  try {
    hash = accounts.check(user, command.arg(2));
  } catch (const Exception& e) {
    if (e.code() == ErrorCode::UnknownUser || e.code() == ErrorCode::InvalidPassword) {
      const int failures = throttle.failed(
          peer, e.code() == ErrorCode::InvalidPassword ? std::optional<std::string>(user) : std::nullopt);
      log().write(1, failedLoginText(peer, failures, user, e.message()));
    }
    throw;
  }
  throttle.succeeded(user);
  server.identity().userID = user;
  server.identity().passwordHash = hash;
  server.sendOK("LOGIN completed");
}

void commandChangePassword(ProtocolConnection& server, const Command& command) {
  if (!server.loggedIn()) throw Exception("Not logged in.");
  std::string hash = Accounts::hashPassword(command.arg(1));
  accountsOf(server).changePassword(*server.identity().userID, hash);
  server.sendOK();
}

void commandNewAccount(ProtocolConnection& server, const Command& command) {
  const std::string& raw = command.arg(1);
  std::string problem = userIDProblem(raw);
  if (!problem.empty()) throw Exception(problem);
  std::string user = Accounts::clean(raw);
  std::string address = Accounts::clean(command.arg(2));
  if (startsWith(address, "-")) throw Exception("invalid e-mail address");

  Accounts& accounts = accountsOf(server);
  std::string password = generatePassword();
  accounts.add(user, Accounts::hashPassword(password), address);

  std::string text = "User: " + user + ", Password: " + password + "\n";
  explicit_bzero(password.data(), password.size());
  bool sent = server.context().mail && server.context().mail("Tamsel Account", address, text);
  explicit_bzero(text.data(), text.size());
  if (sent) {
    server.sendOK("added");
    return;
  }
  accounts.remove(user);
  throw Exception(protocol::kMailFailed, address.c_str());
}

void commandSystem(ProtocolConnection& server, const Command& command) {
  ClientIdentity& id = server.identity();
  if (command.argc() >= 1) id.clientSystem = cleanText(command.arg(1));
  if (command.argc() >= 2) id.clientSystemVersion = cleanText(command.arg(2));
  server.sendOK();
}

void commandUser(ProtocolConnection& server, const Command& command) {
  ClientIdentity& id = server.identity();
  if (command.argc() >= 1 && !equalsIgnoreCase(command.arg(1), "noID"))
    id.clientHostID = cleanText(command.arg(1));
  if (command.argc() >= 2) id.clientUser = cleanText(command.arg(2));
  if (!id.userID) {
    std::string name = id.clientHostID
                           ? textOf(id.clientSystem) + "-" + *id.clientHostID + "-" + textOf(id.clientUser)
                           : textOf(id.clientSystem) + "-" + textOf(id.clientUser);
    id.userID = cleanText(name, "/");
  }
  server.sendOK();
}

}  // namespace orv
