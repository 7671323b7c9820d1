// The account commands of pelorin: asking for an account and changing its
// password.
#include <cstdio>

#include "base/exception.h"
#include "client/commands.h"
#include "client/connect.h"

namespace orv::pelorin {

const char kAccountHelp[] =
    "usage: pelorin account new NAME EMAIL\n"
    "       pelorin --user NAME --password-file FILE account password --new-password-file FILE\n"
    "\n"
    "new: asks the server for the account NAME; the password is sent to EMAIL.\n"
    "password: logs in and sets the password read from the first line of the file.\n";

int commandAccount(const Global& g, const Arguments& args) {
  if (args.empty()) usageError("account", "account needs new or password");
  if (args[0] == "new") {
    if (args.size() != 3) usageError("account", "account new needs NAME and EMAIL");
    Global anonymous = g;
    anonymous.user.clear();
    Client client = connectTo(anonymous);
    Reply reply = client.command("newAccount " + client.escape(args[1]) + " " + client.escape(args[2]));
    expectOK(reply, "newAccount");
    std::printf("account %s: %s\n", args[1].c_str(), reply.text().c_str());
    return kDone;
  }
  if (args[0] == "password") {
    if (args.size() != 3 || args[1] != "--new-password-file")
      usageError("account", "account password needs --new-password-file FILE");
    if (g.user.empty()) usageError("account", "account password needs --user");
    std::string password = firstLineOf(args[2]);
    if (password.empty()) throw Exception("the new password is empty");
    Client client = connectTo(g);
    expectOK(client.command("changePassword " + client.escape(password)), "changePassword");
    std::printf("password changed\n");
    return kDone;
  }
  usageError("account", "unknown account command " + args[0]);
}

}  // namespace orv::pelorin
