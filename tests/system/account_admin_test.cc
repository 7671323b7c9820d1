// The administrator's account commands (Orvane --add-user, --passwd,
// --del-user) beside a running daemon: the accounts they make log in at
// once, through the protocol client and through pelorin; every refused
// name, address and password leaves the file as it was; on a terminal the
// password is asked for twice without echo; started by root they write as
// the service user. And `Orvane -t` warns when no mail program could mail
// the accounts that newAccount makes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/sys.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

extern char** environ;

namespace orv {
namespace {

struct AdminRun {
  int status = -1;
  std::string out;  // standard output and error
};

std::string orvane() { return buildDir() + "/bin/Orvane"; }

// Runs Orvane with `args` (shell words) on the sandbox's configuration,
// `input` on its standard input (a pipe, not a terminal); `prefix` goes in
// front of the command (setpriv, say).
AdminRun admin(const Sandbox& box, const std::string& args, const std::string& input,
               const std::string& prefix = "") {
  AdminRun run;
  run.out = capture("printf %s " + shellQuote(input) + " | " + prefix +
                        " env OrvaneConfig=" + shellQuote(box.path("config/config")) + " " +
                        shellQuote(orvane()) + " " + args + " 2>&1",
                    &run.status);
  return run;
}

// The reply to a login at protocol level 3.
std::string login(const Sandbox& box, const std::string& user, const std::string& password) {
  Client client = box.connect();
  EXPECT_TRUE(client.command("setProtocol 3").ok());
  client.setProtocol(3);
  return client.command("login " + client.escape(user) + " " + client.escape(password)).finalLine();
}

TEST(AccountAdminTest, AddedAccountLogsInThenPasswordChangesThenItIsRemoved) {
  Sandbox box;
  const std::string accounts = box.path("config/accounts");
  AdminRun add = admin(box, "--add-user ann ann@example.org", "open sesame\n");
  ASSERT_EQ(add.status, 0) << add.out;
  EXPECT_EQ(add.out, "Orvane: account ann added to " + accounts + "\n");
  const std::string file = box.read("config/accounts");
  EXPECT_TRUE(std::regex_match(file, std::regex("ann:\\$[^:\n]+:ann@example.org\n"))) << file;
  EXPECT_EQ(file.find("sesame"), std::string::npos);
  EXPECT_EQ(box.mailLog(), "") << "no mail is needed";

  // The running daemon reads the file for each login: no signal, no restart.
  EXPECT_EQ(login(box, "ann", "open sesame"), "OK LOGIN completed");
  EXPECT_EQ(login(box, "ann", "open"), "ERR Invalid password.");
  box.write("pw", "open sesame\n", 0600);
  int status = -1;
  std::string out =
      box.pelorin("--user ann --password-file " + shellQuote(box.path("pw")) + " sessions", &status);
  EXPECT_EQ(status, 0) << out;

  AdminRun passwd = admin(box, "--passwd ann", "new one\n");
  ASSERT_EQ(passwd.status, 0) << passwd.out;
  EXPECT_EQ(passwd.out, "Orvane: password of ann changed\n");
  EXPECT_EQ(login(box, "ann", "open sesame"), "ERR Invalid password.");
  EXPECT_EQ(login(box, "ann", "new one"), "OK LOGIN completed");
  EXPECT_NE(("\n" + box.read("config/accounts")).find(":ann@example.org\n"), std::string::npos)
      << "the address stays";

  // Without an address the account's third field is "-", which is never mailed.
  AdminRun bob = admin(box, "--add-user bob", "bobs word\n");
  ASSERT_EQ(bob.status, 0) << bob.out;
  EXPECT_NE(box.read("config/accounts").find("\nbob:$"), std::string::npos);
  EXPECT_NE(box.read("config/accounts").find(":-\n"), std::string::npos) << box.read("config/accounts");
  EXPECT_EQ(login(box, "bob", "bobs word"), "OK LOGIN completed");

  Client loggedIn = box.connect();
  ASSERT_TRUE(loggedIn.command("setProtocol 3").ok());
  loggedIn.setProtocol(3);
  ASSERT_EQ(loggedIn.command("login ann " + loggedIn.escape("new one")).finalLine(), "OK LOGIN completed");
  AdminRun del = admin(box, "--del-user ann", "");
  ASSERT_EQ(del.status, 0) << del.out;
  EXPECT_EQ(del.out, "Orvane: account ann removed\n");
  EXPECT_EQ(login(box, "ann", "new one"), "ERR Unknown user.");
  // A connection that logged in before cannot bring the account back.
  EXPECT_EQ(loggedIn.command("changePassword again").finalLine(), "ERR Unknown user.");
  EXPECT_EQ(("\n" + box.read("config/accounts")).find("\nann:"), std::string::npos);
  EXPECT_EQ(login(box, "bob", "bobs word"), "OK LOGIN completed");
  AdminRun again = admin(box, "--del-user ann", "");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "Orvane: no account \"ann\" in " + accounts + "\n");
  EXPECT_FALSE(std::filesystem::exists(accounts + ".new"));

  // An account the daemon made by mail is the administrator's to change too.
  Client client = box.connect();
  const std::string mailed = box.newAccount(client, "carl");
  ASSERT_FALSE(mailed.empty());
  EXPECT_EQ(admin(box, "--passwd carl", "chosen\n").status, 0);
  EXPECT_EQ(login(box, "carl", mailed), "ERR Invalid password.");
  EXPECT_EQ(login(box, "carl", "chosen"), "OK LOGIN completed");
}

TEST(AccountAdminTest, RefusedNamesAddressesAndPasswordsChangeNothing) {
  Sandbox box;
  ASSERT_EQ(admin(box, "--add-user taken", "pw\n").status, 0);
  const std::string before = box.read("config/accounts");
  const std::string longName(256, 'n');
  struct Case {
    std::string args, input;
    int status;
    std::string out;
  } cases[] = {
      // The rules of newAccount.
      {"--add-user a-b", "pw\n", 1, "Orvane: invalid user name \"a-b\"\n"},
      {"--add-user a/b", "pw\n", 1, "Orvane: invalid user name \"a/b\"\n"},
      {"--add-user a:b", "pw\n", 1, "Orvane: invalid user name \"a_b\"\n"},
      {"--add-user ..", "pw\n", 1, "Orvane: invalid user name \"..\"\n"},
      {"--add-user '#x'", "pw\n", 1, "Orvane: invalid user name \"#x\"\n"},
      {"--add-user " + shellQuote("a\nb"), "pw\n", 1, "Orvane: invalid user name \"a_b\"\n"},
      {"--add-user ''", "pw\n", 1, "Orvane: invalid user name \"\"\n"},
      {"--add-user log.old", "pw\n", 1, "Orvane: reserved user name \"log.old\"\n"},
      {"--add-user sessions", "pw\n", 1, "Orvane: reserved user name \"sessions\"\n"},
      {"--add-user " + longName, "pw\n", 1, "Orvane: user name longer than 255 bytes \"" + longName + "\"\n"},
      {"--add-user taken", "pw\n", 1, "Orvane: ID already in use.\n"},
      {"--add-user x -oQueueDirectory=/tmp", "pw\n", 1, "Orvane: invalid e-mail address\n"},
      {"--add-user x ''", "pw\n", 1, "Orvane: invalid e-mail address\n"},
      // Passwords.
      {"--add-user x", "", 1, "Orvane: the password is empty\n"},
      {"--add-user x", "\n", 1, "Orvane: the password is empty\n"},
      {"--add-user x", std::string(257, 'p') + "\n", 1, "Orvane: the password is longer than 256 bytes\n"},
      {"--passwd taken", "", 1, "Orvane: the password is empty\n"},
      // Only an account that exists, named exactly.
      {"--passwd nobody", "pw\n", 1,
       "Orvane: no account \"nobody\" in " + box.path("config/accounts") + "\n"},
      {"--passwd tak:en", "pw\n", 1, "Orvane: invalid user name \"tak_en\"\n"},
      {"--del-user nobody", "", 1, "Orvane: no account \"nobody\" in " + box.path("config/accounts") + "\n"},
      {"--del-user ''", "", 1, "Orvane: invalid user name \"\"\n"},
      // Wrong arguments.
      {"--add-user", "", 2, "usage: Orvane --add-user NAME [EMAIL]\n"},
      {"--add-user a b c", "", 2, "usage: Orvane --add-user NAME [EMAIL]\n"},
      {"--passwd", "", 2, "usage: Orvane --passwd NAME\n"},
      {"--del-user a b", "", 2, "usage: Orvane --del-user NAME\n"},
  };
  for (const Case& c : cases) {
    AdminRun run = admin(box, c.args, c.input);
    EXPECT_EQ(run.status, c.status) << c.args << "\n" << run.out;
    EXPECT_EQ(run.out, c.out) << c.args;
    EXPECT_EQ(box.read("config/accounts"), before) << c.args;
  }
  EXPECT_FALSE(std::filesystem::exists(box.path("config/accounts.new")));
  EXPECT_EQ(login(box, "taken", "pw"), "OK LOGIN completed");

  // The usage text names the commands, ahead of the classic lines.
  AdminRun usage = admin(box, "--help", "");
  EXPECT_EQ(usage.status, 0);
  EXPECT_NE(usage.out.find("\t--add-user NAME [EMAIL]\tmake an account (the password is asked for)\n"
                           "\t--passwd NAME\tset an account's password\n"
                           "\t--del-user NAME\tremove an account\n\t--fg\t"),
            std::string::npos)
      << usage.out;

  // A broken configuration is reported, as the daemon's check does.
  box.write("config/config", box.read("config/config") + "noSuchKey=1\n");
  AdminRun broken = admin(box, "--add-user y", "pw\n");
  EXPECT_EQ(broken.status, 1);
  EXPECT_NE(broken.out.find("\"noSuchKey=1\": unknown symbol"), std::string::npos) << broken.out;
}

// Orvane on a pseudo-terminal: what it wrote there, how it ended, and
// whether the terminal echoes again afterwards.
struct TerminalRun {
  std::string shown;
  int status = -1;  // the wait status
  bool echoAfterwards = false;
};

// Starts `args` (no shell) on a new pseudo-terminal; each of `typed` is
// written once the output ends with the prompt before it.
TerminalRun onTerminal(const Sandbox& box, const std::vector<std::string>& args,
                       const std::vector<std::pair<std::string, std::string>>& typed) {
  std::string configEnv = "OrvaneConfig=" + box.path("config/config");
  std::vector<char*> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("OrvaneConfig=")) env.push_back(*e);
  env.push_back(configEnv.data());
  env.push_back(nullptr);
  std::string program = orvane();
  std::vector<std::string> words = args;
  words.insert(words.begin(), "Orvane");
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  TerminalRun run;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed";
    return run;
  }
  if (pid == 0) {
    execve(program.c_str(), argv.data(), env.data());
    _exit(127);
  }
  Fd terminal(master);
  const std::string slave = ptsname(master);
  size_t next = 0;
  for (;;) {
    if (next < typed.size() && run.shown.ends_with(typed[next].first)) {
      writeAll(terminal.get(), typed[next].second);
      ++next;
    }
    // A bound for a program that hangs; a busy machine never comes near it.
    if (pollOne(terminal.get(), POLLIN, 60000) <= 0) break;
    char buffer[256];
    ssize_t n = ::read(terminal.get(), buffer, sizeof buffer);
    if (n <= 0) break;  // EIO once the program has ended
    run.shown.append(buffer, static_cast<size_t>(n));
  }
  if (waitpid(pid, &run.status, 0) != pid) ADD_FAILURE() << "waitpid failed";
  // The terminal's settings outlive the program while the master is open.
  Fd again = openFile(slave, O_RDWR | O_NOCTTY);
  struct termios settings {};
  run.echoAfterwards = again && tcgetattr(again.get(), &settings) == 0 && (settings.c_lflag & ECHO);
  return run;
}

TEST(AccountAdminTest, OnATerminalThePasswordIsAskedTwiceWithoutEcho) {
  Sandbox box;
  const std::string first = "New password for tia: ", second = "Retype the new password: ";
  TerminalRun ok =
      onTerminal(box, {"--add-user", "tia"}, {{first, "typed secret\n"}, {second, "typed secret\n"}});
  EXPECT_TRUE(WIFEXITED(ok.status) && WEXITSTATUS(ok.status) == 0) << ok.shown;
  EXPECT_NE(ok.shown.find(first), std::string::npos) << ok.shown;
  EXPECT_NE(ok.shown.find(second), std::string::npos) << ok.shown;
  EXPECT_EQ(ok.shown.find("typed secret"), std::string::npos) << "echoed: " << ok.shown;
  EXPECT_NE(ok.shown.find("Orvane: account tia added"), std::string::npos) << ok.shown;
  EXPECT_TRUE(ok.echoAfterwards);
  EXPECT_EQ(login(box, "tia", "typed secret"), "OK LOGIN completed");

  TerminalRun differ =
      onTerminal(box, {"--passwd", "tia"}, {{"New password for tia: ", "one\n"}, {second, "other\n"}});
  EXPECT_TRUE(WIFEXITED(differ.status) && WEXITSTATUS(differ.status) == 1) << differ.shown;
  EXPECT_NE(differ.shown.find("Orvane: the passwords do not match"), std::string::npos) << differ.shown;
  EXPECT_TRUE(differ.echoAfterwards);
  EXPECT_EQ(login(box, "tia", "typed secret"), "OK LOGIN completed");

  // Ctrl-C at the prompt ends the program and gives the echo back.
  TerminalRun interrupted = onTerminal(box, {"--passwd", "tia"}, {{"New password for tia: ", "\x03"}});
  EXPECT_TRUE(WIFSIGNALED(interrupted.status) && WTERMSIG(interrupted.status) == SIGINT) << interrupted.shown;
  EXPECT_TRUE(interrupted.echoAfterwards);
  EXPECT_EQ(login(box, "tia", "typed secret"), "OK LOGIN completed");
}

// Where the mail fails, pelorin's request for an account says who can make one.
TEST(AccountAdminTest, PelorinPointsToTheAdministratorWhenNoMailGoesOut) {
  Sandbox box;
  box.setMailFails(true);
  int status = 0;
  std::string out = box.pelorin("account new joe joe@example.org", &status);
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("could not mail the password, so it made no account: ask its administrator for one "
                     "(Orvane --add-user) (Sending an eMail to joe@example.org failed.)"),
            std::string::npos)
      << out;
  EXPECT_EQ(box.read("config/accounts"), "");
}

// Started by root, the commands become the service user before they write,
// so that the daemon (running as that user) still owns and reads the file;
// the service user may run them as well, another user may not.
TEST(AccountAdminTest, RootWritesAsTheServiceUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  struct passwd* nobody = getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody";
  if (!buildReachableByOthers()) GTEST_SKIP() << "the build folder is not reachable by other users";
  const uid_t uid = nobody->pw_uid;
  const gid_t gid = nobody->pw_gid;
  SandboxOptions options;
  options.serviceUser = "nobody";
  Sandbox box(options);
  const std::string accounts = box.path("config/accounts");

  AdminRun add = admin(box, "--add-user rooted", "by root\n");
  ASSERT_EQ(add.status, 0) << add.out;
  struct stat st {};
  ASSERT_EQ(stat(accounts.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(login(box, "rooted", "by root"), "OK LOGIN completed");

  const std::string asNobody =
      "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) + " --clear-groups";
  AdminRun passwd = admin(box, "--passwd rooted", "by nobody\n", asNobody);
  ASSERT_EQ(passwd.status, 0) << passwd.out;
  EXPECT_EQ(login(box, "rooted", "by nobody"), "OK LOGIN completed");

  const std::string before = box.read("config/accounts");
  AdminRun stranger =
      admin(box, "--add-user other", "pw\n", "setpriv --reuid=54321 --regid=54321 --clear-groups");
  EXPECT_EQ(stranger.status, 1) << stranger.out;
  EXPECT_EQ(box.read("config/accounts"), before);
}

// Whether one of the folders of `dirs` (":"-separated) holds an executable mail.
bool mailProgramIn(const std::string& dirs) {
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    if (access((dirs.substr(at, end - at) + "/mail").c_str(), X_OK) == 0) return true;
    at = end + 1;
  }
  return false;
}

// Runs `Orvane -t` with `path` as its PATH.
AdminRun checkWithPath(const Sandbox& box, const std::string& path) {
  AdminRun run;
  run.out = capture(
      "env PATH=" + shellQuote(path) + " OrvaneConfig=" + shellQuote(box.path("config/config")) +
          " ORVANE_VDRIVE=" + shellQuote(box.path("vdrive")) + " " + shellQuote(orvane()) + " -t 2>&1",
      &run.status);
  return run;
}

TEST(AccountAdminTest, CheckWarnsWhenNoMailProgramCouldMailAnAccount) {
  Sandbox box;  // its bin/ holds a stand-in mail program
  const std::string warning = "Orvane: warning: no mail program mail on PATH";
  const std::string system = "/usr/bin:/bin";
  AdminRun withMail = checkWithPath(box, box.path("bin") + ":" + system);
  EXPECT_EQ(withMail.status, 0) << withMail.out;
  EXPECT_EQ(withMail.out.find(warning), std::string::npos) << withMail.out;

  if (mailProgramIn(system)) GTEST_SKIP() << "this machine has a mail program in " << system;
  // A mail program that cannot be run is none.
  chmod(box.path("bin/mail").c_str(), 0644);
  for (const std::string& path : {system, box.path("bin") + ":" + system}) {
    AdminRun without = checkWithPath(box, path);
    EXPECT_EQ(without.status, 0) << "a warning, no error\n" << without.out;
    EXPECT_NE(without.out.find(warning + " (" + path +
                               "): accounts asked for with newAccount (pelorin account new) "
                               "cannot be mailed, and are refused\n"
                               "Try one of\n  - make accounts with Orvane --add-user NAME [EMAIL]\n"),
              std::string::npos)
        << without.out;
    EXPECT_NE(without.out.find("Orvane: configuration " + box.path("config/config") + " OK\n"),
              std::string::npos)
        << without.out;
  }
}

}  // namespace
}  // namespace orv
