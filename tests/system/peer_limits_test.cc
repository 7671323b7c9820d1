// What one peer may hold or try against the running daemon: its share of the
// connections, silent connections that give their room to waiting clients
// (never one in the middle of its work), and failed logins, which wait
// longer and longer and leave a log line that the shipped fail2ban filter
// matches.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/sys.h"
#include "client/client.h"
#include "tests/system/http_get.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

// A protocol connection to 127.0.0.1:port from the loopback address
// `source` (127.0.0.2 stands for another machine), greeted: its final
// greeting line goes to *greeting. Invalid when it cannot be made.
Fd greetedFrom(const char* source, uint16_t port, std::string* greeting) {
  Fd fd = connectFrom(source, port);
  if (!fd || !writeAll(fd.get(), "ORVX\n")) return Fd();
  std::string line;
  char c;
  while (retryEintr([&] { return ::read(fd.get(), &c, 1); }) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (isFinalLine(line)) {
      *greeting = line;
      return fd;
    }
    line.clear();
  }
  return Fd();
}

TEST(ConnectionShareTest, OneAddressTakesItsShareAndLeavesTheRestToOthers) {
  // Ten silent connections from one address once took every connection.
  SandboxOptions options;
  options.config = {"maxConnectionsPerAddress = auto"};  // half of the default 10
  Sandbox box(options);
  std::string greeting;
  // The first connection tells whether the second address exists; it is
  // kept, as one closed at once would hold its place until its thread ends.
  std::vector<Fd> silent;
  silent.push_back(greetedFrom("127.0.0.2", box.port(), &greeting));
  if (!silent.back()) GTEST_SKIP() << "no second loopback address";
  EXPECT_EQ(greeting, "OK connected");
  for (int i = 1; i < 10; ++i) {
    silent.push_back(greetedFrom("127.0.0.2", box.port(), &greeting));
    ASSERT_TRUE(silent.back()) << i;
    EXPECT_EQ(greeting, i < 5
                            ? "OK connected"
                            : "ERR 5 connections (the most from one address) are already open from 127.0.0.2")
        << i;
  }
  // Everybody else still gets in, pelorin too.
  Reply hello;
  Client other = box.connect(&hello);
  EXPECT_EQ(hello.finalLine(), "OK connected");
  int status = -1;
  std::string ping = box.pelorin("ping", &status);
  EXPECT_EQ(status, 0) << ping;
  EXPECT_NE(box.logText().find("connection from 127.0.0.2 refused: it holds 5 connections already"),
            std::string::npos);

  // A connection that ends gives its place in the share back.
  silent.front().reset();
  silent.erase(silent.begin());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    Fd again = greetedFrom("127.0.0.2", box.port(), &greeting);
    if (greeting == "OK connected") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the closed one is still being ended
  } while (std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(greeting, "OK connected");
}

TEST(ConnectionShareTest, ShareIsSetOrHalfOfTheConnections) {
  struct Case {
    std::vector<std::string> config;
    int share;
  } cases[] = {
      {{"maxOpenConnections = 4", "maxConnectionsPerAddress = auto"}, 2},
      {{"maxOpenConnections = 3", "maxConnectionsPerAddress = auto"}, 1},
      {{"maxOpenConnections = 4", "maxConnectionsPerAddress = 3"}, 3},
  };
  for (const Case& c : cases) {
    SandboxOptions options;
    options.config = c.config;
    Sandbox box(options);
    std::vector<Client> held;
    for (int i = 0; i < c.share; ++i) {
      Reply greeting;
      held.push_back(box.connect(&greeting));
      EXPECT_EQ(greeting.finalLine(), "OK connected") << c.config.back() << " " << i;
    }
    Reply refused;
    Client over = box.connect(&refused);
    EXPECT_EQ(
        refused.finalLine(),
        format("ERR %d connections (the most from one address) are already open from 127.0.0.1", c.share))
        << c.config.front() << ", " << c.config.back();
    EXPECT_TRUE(over.closedByServer());
  }
}

TEST(IdleConnectionTest, SilentConnectionsMakeRoomButAnUploadIsNeverCut) {
  SandboxOptions options;
  options.config = {"maxOpenConnections = 2", "idleTimeout = 1"};
  Sandbox box(options);
  // A client in the middle of an upload: announced, partly sent, paused.
  Client busy = box.connect();
  ASSERT_TRUE(busy.command("setProtocol 4").ok());
  ASSERT_TRUE(busy.command("newSession").ok());
  busy.send("putFile a.txt 10 644 0\n12345");
  Client silent = box.connect();
  // A client refused for want of room ...
  Reply refused;
  Client third = box.connect(&refused);
  EXPECT_EQ(refused.finalLine(), "ERR 3 users (the maximum) are already connected");
  // ... gets the room of the silent one after its time-out (waited for with
  // the client's generous read bound), not the uploading one's.
  EXPECT_TRUE(silent.closedByServer());
  Reply greeting;
  Client next = box.connect(&greeting);
  EXPECT_EQ(greeting.finalLine(), "OK connected");
  // Once more: by the time this one is closed the upload has paused for
  // longer than the time-out.
  Reply refusedAgain;
  Client fifth = box.connect(&refusedAgain);
  EXPECT_EQ(refusedAgain.finalLine(), "ERR 3 users (the maximum) are already connected");
  EXPECT_TRUE(next.closedByServer());

  busy.send("67890");
  EXPECT_EQ(busy.readReply().finalLine(), "OK file stored");
  EXPECT_TRUE(busy.command("noop").ok());
  std::regex line(
      "connection from 127\\.0\\.0\\.1 closed: silent for \\d+ seconds while another client waits for room");
  EXPECT_TRUE(std::regex_search(box.logText(), line)) << box.logText();
}

TEST(IdleConnectionTest, SilentHolderOfASessionSlotMakesRoomForAWaitingClient) {
  SandboxOptions options;
  options.config = {"maxOpenSessions = 1", "idleTimeout = 1"};
  Sandbox box(options);
  Client holder = box.connect(), waiter = box.connect();
  ASSERT_TRUE(holder.command("newSession").ok());
  waiter.send("newSession\n");
  std::string line;
  ASSERT_TRUE(waiter.readLine(line));
  EXPECT_EQ(line, "HINT rank 1");
  // The holder says nothing: after its time-out the slot is the waiter's.
  EXPECT_EQ(waiter.readReply().finalLine(), "OK ");
  EXPECT_TRUE(holder.closedByServer());
  EXPECT_TRUE(waiter.putFile("f", "f").ok());
}

// ------------------------------------------------------------ failed logins

// Creates the account and returns the password the mail carried.
std::string createAccount(const Sandbox& box, const std::string& user) {
  Client client = box.connect();
  return box.newAccount(client, user);
}

TEST(FailedLoginTest, RepeatedFailuresWaitAndTheRightPasswordStillWorks) {
  SandboxOptions options;
  options.config = {"maxLoginDelay = 1"};
  Sandbox box(options);
  const std::string password = createAccount(box, "alice");
  ASSERT_FALSE(password.empty());
  Client client = box.connect();
  ASSERT_TRUE(client.command("setProtocol 3").ok());
  // Three failures cost nothing; from then on each login is checked a
  // second after the failure before it (the ceiling of this configuration).
  // Load can only make it slower, so a lower bound holds on any machine.
  for (int i = 0; i < 4; ++i)
    EXPECT_EQ(client.command("login alice WRONG").finalLine(), "ERR Invalid password.");
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(client.command("login alice WRONG").finalLine(), "ERR Invalid password.");
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
  EXPECT_EQ(client.command("login alice " + password).finalLine(), "OK LOGIN completed");

  std::string log = box.logText();
  for (int n = 1; n <= 6; ++n) {
    std::string expected = format(
        " L1 login failed from 127.0.0.1 (failure %d from this address), user alice: Invalid password.\n", n);
    EXPECT_NE(log.find(expected), std::string::npos) << expected << log;
  }
  EXPECT_NE(log.find("checked after "), std::string::npos);
}

TEST(FailedLoginTest, Fail2banFilterMatchesEveryFailedLoginAndNothingElse) {
  const std::string regexTool = findProgram("fail2ban-regex");
  ASSERT_FALSE(regexTool.empty()) << "fail2ban-regex is missing: run scripts/setup";
  SandboxOptions options;
  options.config = {"maxLoginDelay = 0"};
  Sandbox box(options);
  const std::string password = createAccount(box, "bob");
  ASSERT_FALSE(password.empty());
  {
    Client client = box.connect();
    ASSERT_TRUE(client.command("setProtocol 3").ok());
    EXPECT_EQ(client.command("login bob WRONG").finalLine(), "ERR Invalid password.");
    EXPECT_EQ(client.command("login nobody WRONG").finalLine(), "ERR Unknown user.");
    // A name written to read like a failure of another address.
    EXPECT_EQ(
        client.command("login x\\_from\\_127.0.0.2\\_(failure\\_1\\_from\\_this\\_address) pw").finalLine(),
        "ERR Unknown user.");
    EXPECT_EQ(client.command("login bob " + password).finalLine(), "OK LOGIN completed");
  }
  // The daemon's log, and each of its failed-login lines again as a peer on
  // IPv6 would have it.
  const std::string v4 = " login failed from 127.0.0.1 ", v6 = " login failed from ::1 ";
  std::string log = box.logText();
  std::istringstream lines(log);
  std::string all = log;
  int failures = 0;
  for (std::string line; std::getline(lines, line);) {
    size_t at = line.find(v4);
    if (at == std::string::npos) continue;
    ++failures;
    all += line.substr(0, at) + v6 + line.substr(at + v4.size()) + "\n";
  }
  EXPECT_EQ(failures, 3) << log;
  box.write("fail2ban.log", all);

  int status = -1;
  std::string ips =
      capture(shellQuote(regexTool) + " -o ip " + shellQuote(box.path("fail2ban.log")) + " " +
                  shellQuote(std::string(ORVANE_SOURCE_DIR) + "/dist/orvane.fail2ban-filter") + " 2>&1",
              &status);
  EXPECT_EQ(status, 0) << ips;
  EXPECT_EQ(ips, "127.0.0.1\n127.0.0.1\n127.0.0.1\n::1\n::1\n::1\n") << all;
}

}  // namespace
}  // namespace orv
