// Account commands against the running daemon: creating an account (the
// password arrives by mail), logging in at protocol level 3, changing the
// password, and every refusal with its exact text.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include "client/client.h"
#include "tests/system/sandbox.h"

namespace orv {
namespace {

// Drives account commands through real client connections and checks the replies, the accounts
// file, the mail log and the server log. One sandbox serves the whole suite, so accounts and logs
// pile up from test to test; each test therefore uses its own user names and compares against a
// snapshot where older content could mislead. create() makes an account and takes the password out
// of the mail; level3() gives a connection on which login really checks that password.
class AccountCommandsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { box_ = new Sandbox(); }
  static void TearDownTestSuite() {
    delete box_;
    box_ = nullptr;
  }

  // Creates the account and returns the password the mail carried.
  static std::string create(Client& client, const std::string& user, const std::string& address,
                            std::string mailedAddress = "") {
    if (mailedAddress.empty()) mailedAddress = address;
    // The log still holds the mails of earlier tests, so its present length marks where the new
    // mail begins.
    std::string before = box_->mailLog();
    Reply r = client.command("newAccount " + user + " " + address);
    EXPECT_EQ(r.finalLine(), "OK added") << user;
    std::string mail = box_->mailLog().substr(before.size());
    std::smatch m;
    // The match must cover everything logged since the snapshot, and a dot does not match a line
    // break, so a second mail or a stray line fails here too.
    if (!std::regex_match(mail, m, std::regex("-s\nTamsel Account\n(.*)\n--\nUser: (.*), Password: ([A-Z]{8})\n"))) {
      ADD_FAILURE() << "mail: " << mail;
      // An empty password means failure; a caller that goes on to use the password has to check
      // for it.
      return "";
    }
    EXPECT_EQ(m[1].str(), mailedAddress);
    EXPECT_EQ(m[2].str(), user);
    return m[3].str();
  }

  static Client level3() {
    Client client = box_->connect();
    // The ASSERT macros return without a value and so cannot be used in a function that returns a
    // Client.
    EXPECT_TRUE(client.command("setProtocol 3").ok());
    return client;
  }

  static Sandbox* box_;
};
Sandbox* AccountCommandsTest::box_ = nullptr;

TEST_F(AccountCommandsTest, CreateLoginChangePasswordQuit) {
  std::string password;
  {
    Client client = box_->connect();
    password = create(client, "joe", "joe@example.org");
    ASSERT_FALSE(password.empty());
  }
  std::string accounts = box_->read("config/accounts");
  EXPECT_EQ(accounts.find(password), std::string::npos) << "no clear password in the file";
  EXPECT_TRUE(std::regex_search(accounts, std::regex("(^|\n)joe:\\$[^:\n]+:joe@example.org\n"))) << accounts;

  {
    Client client = level3();
    EXPECT_EQ(client.command("login joe WRONGPWD").finalLine(), "ERR Invalid password.");
    // User names are case-sensitive: joe exists, Joe does not.
    EXPECT_EQ(client.command("login Joe " + password).finalLine(), "ERR Unknown user.");
    EXPECT_EQ(client.command("login joe " + password).finalLine(), "OK LOGIN completed");
    EXPECT_EQ(client.command("changePassword s3cret").finalLine(), "OK ");
    EXPECT_EQ(client.command("quit").finalLine(), "OK ");
    // The connects record is read only once the server has ended the connection.
    ASSERT_TRUE(client.closedByServer());
  }
  std::string connects = box_->read("log/connects");
  // The count applies to the blank before it: joe and 18 blanks fill 21 columns ahead of the first
  // time.
  EXPECT_TRUE(std::regex_search(connects, std::regex("\\d{8} \\d\\d:\\d\\d:\\d\\d joe {18}\\d\\d:\\d\\d:\\d\\d +0\n")))
      << connects;
  {
    Client client = level3();
    // On a new connection the mailed password has stopped working, so the change outlives the
    // session that made it.
    EXPECT_EQ(client.command("login joe " + password).finalLine(), "ERR Invalid password.");
    EXPECT_EQ(client.command("login joe s3cret").finalLine(), "OK LOGIN completed");
  }
  // Neither a password nor a hash reaches the log.
  std::string log = box_->logText();
  EXPECT_EQ(log.find(password), std::string::npos);
  EXPECT_EQ(log.find("s3cret"), std::string::npos);
  EXPECT_EQ(log.find("$y$"), std::string::npos);
  // The commands must appear with the password starred out; otherwise the checks above would also
  // pass on a log that recorded nothing.
  EXPECT_NE(log.find("command: <login joe *>"), std::string::npos);
  EXPECT_NE(log.find("command: <changePassword *>"), std::string::npos);
}

TEST_F(AccountCommandsTest, OldClientsLogInWithoutCheck) {
  Client client = box_->connect();  // protocol level 1
  EXPECT_EQ(client.command("login nobody anything").finalLine(), "OK LOGIN completed");
  // A login accepted without a check does not count as one here, so there is no account whose
  // password could change.
  EXPECT_EQ(client.command("changePassword x").finalLine(), "ERR Not logged in.");
  EXPECT_TRUE(client.command("setProtocol 2").ok());
  EXPECT_EQ(client.command("login nobody anything").finalLine(), "OK LOGIN completed");
  EXPECT_EQ(client.command("changePassword x").finalLine(), "ERR Not logged in.");
}

TEST_F(AccountCommandsTest, LegacyHashStillLogsIn) {
  // crypt("ABCDEFGH", "Zv") without its two salt characters, as accounts
  // written by earlier servers hold it.
  std::string accounts = box_->read("config/accounts");
  // The line is appended while the daemon runs, and the login below must find it without a
  // restart.
  box_->write("config/accounts", accounts + "old:idVVAxmNzh.:old@example.org\n", 0600);
  Client client = level3();
  // Differs from the right password only in the eighth character, the last one that traditional
  // crypt looks at.
  EXPECT_EQ(client.command("login old ABCDEFGX").finalLine(), "ERR Invalid password.");
  EXPECT_EQ(client.command("login old ABCDEFGH").finalLine(), "OK LOGIN completed");
  // A changed password is stored in the modern form.
  EXPECT_EQ(client.command("changePassword newer").finalLine(), "OK ");
  // The leading line break lets the pattern match an entry on the first line too. The old hash has
  // no dollar sign, so only a rewritten entry matches.
  EXPECT_TRUE(std::regex_search("\n" + box_->read("config/accounts"), std::regex("\nold:\\$[^:]+:old@example.org\n")));
}

TEST_F(AccountCommandsTest, Refusals) {
  Client client = box_->connect();
  // The first case below needs this name to exist already.
  create(client, "taken", "t@example.org");
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"newAccount taken other@example.org", "ERR ID already in use."},
      {"newAccount log.old a@example.org", "ERR reserved user name"},
      {"newAccount archive a@example.org", "ERR reserved user name"},
      {"newAccount sessions a@example.org", "ERR reserved user name"},
      {"newAccount my.vlog a@example.org", "ERR reserved user name"},
      {"newAccount a-b a@example.org", "ERR invalid user name"},
      {"newAccount a/b a@example.org", "ERR invalid user name"},
      {"newAccount a:b a@example.org", "ERR invalid user name"},
      {"newAccount .. a@example.org", "ERR invalid user name"},
      {"newAccount dash -oQueueDirectory=/tmp", "ERR invalid e-mail address"},
      {"newAccount", "ERR error in command"},
      {"newAccount a b c", "ERR error in command"},
  };
  // Taken after the account above was mailed, so any growth comes from a refused command.
  std::string mailBefore = box_->mailLog();
  for (const Case& c : cases) EXPECT_EQ(client.command(c.line).finalLine(), c.reply) << c.line;
  EXPECT_EQ(box_->mailLog(), mailBefore) << "no refused account was mailed";
  // Reserved names are compared with case: archive is refused above, Archive is accepted.
  create(client, "Archive", "a@example.org");
}

TEST_F(AccountCommandsTest, FailedMailRemovesTheAccount) {
  Client client = box_->connect();
  box_->setMailFails(true);
  // Not an ASSERT, which would leave the test before the switch is reset and make mail fail for
  // later tests in the shared sandbox.
  EXPECT_EQ(client.command("newAccount unlucky u@example.org").finalLine(),
            "ERR Sending an eMail to u@example.org failed.");
  box_->setMailFails(false);
  EXPECT_EQ(box_->read("config/accounts").find("unlucky"), std::string::npos);
  // Would be refused as already in use if the failed attempt had left its entry behind.
  create(client, "unlucky", "u@example.org");  // the owner can try again
}

TEST_F(AccountCommandsTest, AddressesCannotAddLinesOrFields) {
  Client client = box_->connect();
  ASSERT_TRUE(client.command("setProtocol 4").ok());
  std::string before = box_->read("config/accounts");
  // The escaped line break and both colons each become one underscore, so the address stays a
  // single field on a single line.
  create(client, "nl", "x%0Aevil:$1$:y", "x_evil_$1$_y");
  std::string after = box_->read("config/accounts");
  // Exactly one line more than before: the new account and nothing split off from its address.
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), std::count(before.begin(), before.end(), '\n') + 1);
  EXPECT_NE(("\n" + after).find("\nnl:"), std::string::npos);
  EXPECT_NE(after.find(":x_evil_$1$_y\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("\nevil"), std::string::npos);
}

}  // namespace
}  // namespace orv
