// The client protocol against the running daemon: greeting, reply rules and
// texts, line limits, argument decoding, connection limits, the anonymous
// gate, the usage records, and the HTTP side of the client port.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/version.h"
#include "client/client.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

// Lines of the reply without the first INFO line (the version).
std::vector<std::string> afterVersion(const Reply& r) {
  return std::vector<std::string>(r.lines.begin() + (r.lines.empty() ? 0 : 1), r.lines.end());
}

TEST(GreetingTest, LinesInOrderWithTheirConditions) {
  std::string longLine(1500, 'g');
  struct Case {
    const char* name;
    std::vector<std::string> config;
    int readers;
    std::vector<std::string> hints;
  } cases[] = {
      {"defaults",
       {},
       0,
       {"HINT anonymousUse", "HINT audioCDSupport", "HINT defaultSpeed 4", "HINT maxCopies 10",
        "HINT maxMBytesPerSession 800", "HINT maxSpeed 8",
        "HINT mp3", "HINT verify"}},
      {"switched",
       {"anonymousUse = off", "audioCDSupport = off", "cdrdao = on", "defaultSpeed = 2", "maxCopies = 1",
        "maxMBytesPerSession = 50", "maxSpeed = 12", "MP3decoding = off", "overburnSupport = on", "verify = off"},
       1,
       {"HINT cdrdao", "HINT copySupport", "HINT defaultSpeed 2", "HINT maxMBytesPerSession 50", "HINT maxSpeed 12",
        "HINT overburnSupport"}},
  };
  for (const Case& c : cases) {
    SandboxOptions options;
    options.config = c.config;
    options.readers = c.readers;
    options.greeting = "Hello.\n\n" + longLine + "\n";
    Sandbox box(options);
    Reply greeting;
    Client client = box.connect(&greeting);
    std::vector<std::string> expected = c.hints;
    expected.push_back("INFO Hello.");
    expected.push_back("INFO ");
    expected.push_back("INFO " + longLine.substr(0, 1023));
    expected.push_back("INFO " + longLine.substr(1023));
    expected.push_back("OK connected");
    ASSERT_FALSE(greeting.lines.empty()) << c.name;
    EXPECT_EQ(greeting.lines[0], "INFO Orvane " ORVANE_VERSION) << c.name;
    EXPECT_EQ(joined(afterVersion(greeting)), joined(expected)) << c.name << "\n" << box.logText();
  }
}

class ProtocolTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { box_ = new Sandbox(); }
  static void TearDownTestSuite() {
    delete box_;
    box_ = nullptr;
  }
  static Sandbox* box_;
};
Sandbox* ProtocolTest::box_ = nullptr;

TEST_F(ProtocolTest, ReplyTexts) {
  Client client = box_->connect();
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"noop", "OK "},
      {"NOOP", "OK "},
      {"nOoP with args", "OK "},
      {"client Pelorin 2.0", "OK "},
      {"vm", "OK "},
      {"VM x", "OK "},
      {"bogus", "ERR unknown command"},
      {"", "ERR empty command"},
      {"   ", "ERR unknown command"},
      {"setProtocol", "ERR invalid"},
      {"setProtocol x", "ERR invalid"},
      {"setProtocol 1 2", "ERR invalid"},
      {"setProtocol 1", "OK "},
      {"login a", "ERR error in command"},
      {"login a b c", "ERR error in command"},
      {"changePassword", "ERR error in command"},
      {"changePassword x", "ERR Not logged in."},
      {"newAccount onlyone", "ERR error in command"},
  };
  for (const Case& c : cases) {
    Reply r = client.command(c.line);
    EXPECT_EQ(joined(r.lines), std::string(c.reply) + "\n") << "line: <" << c.line << ">";
  }
  Reply quit = client.command("quit");
  EXPECT_EQ(joined(quit.lines), "OK \n");
  EXPECT_TRUE(client.closedByServer());
}

TEST_F(ProtocolTest, CarriageReturnIsTolerated) {
  Client client = box_->connect();
  client.send("noop\r\n");
  EXPECT_EQ(joined(client.readReply().lines), "OK \n");
}

TEST_F(ProtocolTest, ControlCharactersEndTheConnection) {
  for (const char* line : {"noop\tx\n", "no\x01op\n"}) {
    Client client = box_->connect();
    client.send(line);
    EXPECT_EQ(joined(client.readReply().lines), "ERR command contains control-characters\n") << line;
    EXPECT_TRUE(client.closedByServer()) << line;
  }
}

TEST_F(ProtocolTest, LongLineIsTwoCommands) {
  Client client = box_->connect();
  std::string line = "noop " + std::string(1495, 'a');  // 1500 characters
  client.send(line + "\n");
  EXPECT_EQ(joined(client.readReply().lines), "OK \n");
  EXPECT_EQ(joined(client.readReply().lines), "ERR unknown command\n");  // the last 477 characters
  EXPECT_EQ(joined(client.command("noop").lines), "OK \n");
}

// The tail of an over-long line of a command that carries a password is
// dropped: run as the next command, it would put the rest of the password
// into the log and into a lineStr file.
TEST_F(ProtocolTest, OverLongPasswordLinesDropTheirTail) {
  std::filesystem::remove_all(box_->path("log/lineStr"));
  struct Case {
    std::string line;
    const char* reply;
  } cases[] = {
      {"login joe " + std::string(1100, 'p') + "TAILSECRET", "OK LOGIN completed"},  // level 1: no check
      {"changePassword " + std::string(2000, 'q') + "TAILSECRET", "ERR Not logged in."},
      {"  LOGIN joe " + std::string(1011, 'r') + "\r", "OK LOGIN completed"},  // the CR alone is over
  };
  Client client = box_->connect();
  for (const Case& c : cases) {
    client.send(c.line + "\nnoop\n");
    EXPECT_EQ(joined(client.readReply().lines), std::string(c.reply) + "\n") << c.line.substr(0, 20);
    EXPECT_EQ(joined(client.readReply().lines), "OK \n") << c.line.substr(0, 20);
  }
  EXPECT_EQ(box_->logText().find("TAILSECRET"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(box_->path("log/lineStr")));
  // Other long lines keep going on as the next command.
  client.send("noop " + std::string(1100, 'n') + "\n");
  EXPECT_EQ(joined(client.readReply().lines), "OK \n");
  EXPECT_EQ(joined(client.readReply().lines), "ERR unknown command\n");
}

// Unknown commands need no login and cost a file each: a connection saves
// at most ten, and the log says once that the rest is dropped.
TEST_F(ProtocolTest, UnknownCommandCopiesAreBoundedPerConnection) {
  std::filesystem::remove_all(box_->path("log/lineStr"));
  auto files = [&] {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(box_->path("log/lineStr"), ec);
         !ec && it != std::filesystem::directory_iterator(); ++it)
      ++n;
    return n;
  };
  std::string before = box_->logText();
  for (int connection = 0; connection < 2; ++connection) {
    Client client = box_->connect();
    std::string lines;
    for (int i = 0; i < 300; ++i) lines += format("x%d\n", i);
    client.send(lines);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(client.readReply().finalLine(), "ERR unknown command") << i;
    EXPECT_EQ(files(), 10u * static_cast<size_t>(connection + 1));
  }
  std::string log = box_->logText().substr(before.size());
  size_t first = log.find("further lines are not saved");
  ASSERT_NE(first, std::string::npos) << log.substr(0, 2000);
  size_t second = log.find("further lines are not saved", first + 1);
  ASSERT_NE(second, std::string::npos);
  EXPECT_EQ(log.find("further lines are not saved", second + 1), std::string::npos) << "once per connection";
}

TEST_F(ProtocolTest, UnknownCommandIsSaved) {
  std::filesystem::remove_all(box_->path("log/lineStr"));
  Client client = box_->connect();
  client.command("frobnicate the\\_disc %41");
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(box_->path("log/lineStr")))
    files.push_back(e.path().filename());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(pid\d{4,}\.\d{3})"))) << files[0];
  std::string saved = box_->read("log/lineStr/" + files[0]);
  ASSERT_EQ(saved.size(), 1024u);
  EXPECT_EQ(saved.substr(0, saved.find('\0')), "frobnicate the\\_disc %41");  // the raw buffer
}

TEST_F(ProtocolTest, ConnectsRecordAndUserIdentity) {
  struct Case {
    std::vector<std::string> commands;
    const char* userID;
  } cases[] = {
      {{"system Linux 2.6", "user noID joe"}, "Linux-joe"},
      {{"system Linux", "user host42 joe", "user other sam"}, "Linux-host42-joe"},  // named once only
      {{"user h\\_x a/b"}, "unknown-h_x-a_b"},  // one field: the blank is written as "_"
      {{}, "unknown"},
  };
  for (const Case& c : cases) {
    std::string before = box_->read("log/connects");
    {
      Client client = box_->connect();
      for (const std::string& line : c.commands) EXPECT_TRUE(client.command(line).ok()) << line;
      client.command("quit");
      ASSERT_TRUE(client.closedByServer());
    }
    std::string after = box_->read("log/connects");
    ASSERT_GT(after.size(), before.size()) << c.userID;
    // Other connections of earlier tests may end meanwhile and add their lines.
    std::string added = after.substr(before.size());
    std::string name = format("%-20s", c.userID);
    std::regex form("(^|\n)\\d{8} \\d\\d:\\d\\d:\\d\\d " +
                    std::regex_replace(name, std::regex(R"([.^$|()\[\]{}*+?\\/-])"), R"(\$&)") +
                    " \\d\\d:\\d\\d:\\d\\d {10}0\n");
    EXPECT_TRUE(std::regex_search(added, form)) << added;
  }
}

TEST_F(ProtocolTest, ArgumentDecodingOfBothLevels) {
  // newAccount stores its arguments decoded: the accounts file and the mail
  // program's address argument show what the server made of them.
  struct Case {
    int level;
    const char* user;
    const char* address;
    std::string storedUser, storedAddress;
  } cases[] = {
      {1, "dec1", "a\\_b\\\\c", "dec1", "a b\\c"},
      {1, "dec\\_2", "x\\", "dec 2", "x"},
      {3, "dec3", "%20\\%", "dec3", "%20%"},
      {4, "dec4", "a%20b%u00e9", "dec4", "a b\xE9"},
      {4, "d%65c5", "%zz%4", "dec5", "_z_"},
      {4, "dec6", "back\\slash%u", "dec6", "back\\slash"},
  };
  for (const Case& c : cases) {
    Client client = box_->connect();
    ASSERT_TRUE(client.command(format("setProtocol %d", c.level)).ok());
    std::string before = box_->mailLog();
    Reply r = client.command(format("newAccount %s %s", c.user, c.address));
    EXPECT_EQ(r.finalLine(), "OK added") << c.user;
    std::string mail = box_->mailLog().substr(before.size());
    EXPECT_EQ(mail.substr(0, mail.find("\n--\n")), "-s\nTamsel Account\n" + c.storedAddress) << c.user;
    EXPECT_NE(("\n" + box_->read("config/accounts")).find("\n" + c.storedUser + ":"), std::string::npos)
        << c.user << "\n" << box_->read("config/accounts");
  }
}

TEST_F(ProtocolTest, TooManyConnections) {
  SandboxOptions options;
  options.config = {"maxOpenConnections = 2"};
  Sandbox box(options);
  Client first = box.connect(), second = box.connect();
  Reply greeting;
  Client third = box.connect(&greeting);
  EXPECT_EQ(greeting.finalLine(), "ERR 3 users (the maximum) are already connected");
  EXPECT_EQ(greeting.lines.front(), "INFO Orvane " ORVANE_VERSION);
  EXPECT_TRUE(third.closedByServer());
  // A refused connection leaves no trace in the count.
  first.command("quit");
  ASSERT_TRUE(first.closedByServer());
  Reply again;
  Client fourth = box.connect(&again);
  EXPECT_EQ(again.finalLine(), "OK connected");
}

TEST(ConfigurationErrorTest, EveryConnectionIsRefused) {
  SandboxOptions options;
  options.config = {"noSuchKey = 1"};
  Sandbox box(options);
  Reply greeting;
  Client client = box.connect(&greeting);
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  EXPECT_EQ(greeting.finalLine(),
            format("ERR server configuration error - see http://%s:%d/ for details", host, box.port()));
  EXPECT_TRUE(client.closedByServer());
}

TEST(AnonymousGateTest, OnlyIdentifyingCommandsBeforeLogin) {
  SandboxOptions options;
  options.config = {"anonymousUse = off"};
  Sandbox box(options);
  Client client = box.connect();
  struct Case {
    const char* line;
    const char* reply;
  } cases[] = {
      {"noop", "ERR Anonymous use is not permitted."},
      {"quit", "ERR Anonymous use is not permitted."},
      {"bogus", "ERR Anonymous use is not permitted."},
      {"", "ERR Anonymous use is not permitted."},
      {"changePassword x", "ERR Anonymous use is not permitted."},
      {"client x", "OK "},
      {"vm", "OK "},
      {"system Linux", "OK "},
      {"user noID joe", "OK "},
      {"login joe pw", "OK LOGIN completed"},  // level 1: no check, still anonymous
      {"noop", "ERR Anonymous use is not permitted."},
      {"setProtocol 3", "OK "},
      {"login nobody pw", "ERR Unknown user."},
      {"newAccount gated gated@example.org", "OK added"},
  };
  for (const Case& c : cases) EXPECT_EQ(client.command(c.line).finalLine(), c.reply) << "line: <" << c.line << ">";

  std::string mail = box.mailLog();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(mail, m, std::regex("User: gated, Password: ([A-Z]{8})\n"))) << mail;
  EXPECT_EQ(client.command("login gated " + m[1].str()).finalLine(), "OK LOGIN completed");
  EXPECT_EQ(client.command("noop").finalLine(), "OK ");
  EXPECT_EQ(client.command("quit").finalLine(), "OK ");
}

TEST_F(ProtocolTest, HttpOnTheClientPort) {
  struct Case {
    const char* request;
    const char* status;
    bool body;
  } cases[] = {
      {"POST /x HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented\r\n", true},
      // Refused names answer the error page; HEAD gets its header alone.
      {"GET /accounts HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n", true},
      {"HEAD /export/x HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found\r\n", false},
      // A request line that is not HTTP/1.x is told so.
      {"GET /status.html\r\n\r\n", "HTTP/1.0 400 Bad Request\r\n", true},
  };
  for (const Case& c : cases) {
    Client client;
    client.connectSilently("127.0.0.1", box_->port());
    client.send(c.request);
    std::string response, line;
    while (client.readLine(line)) response += line + "\n";
    EXPECT_EQ(response.substr(0, response.find('\n') + 1), std::string(c.status).substr(0, strlen(c.status) - 1) + "\n")
        << c.request;
    EXPECT_NE(response.find("Server: Orvane/" ORVANE_VERSION "\r\n"), std::string::npos) << response;
    EXPECT_NE(response.find("Connection: close\r\n"), std::string::npos) << response;
    std::string code = std::string(c.status).substr(9, 3);
    EXPECT_EQ(response.find("<h1>Error " + code) != std::string::npos, c.body) << response;
  }
}

TEST_F(ProtocolTest, SilentClientIsGreetedAfterTheWait) {
  Client client;
  client.connectSilently("127.0.0.1", box_->port());
  Reply greeting = client.readReply();  // after the server's 10-second wait
  EXPECT_EQ(greeting.finalLine(), "OK connected");
  EXPECT_EQ(client.command("noop").finalLine(), "OK ");
}

TEST_F(ProtocolTest, ConnectionsAreLogged) {
  {
    Client client = box_->connect();
    EXPECT_TRUE(client.command("noop").ok());
    client.command("quit");
    ASSERT_TRUE(client.closedByServer());
  }
  std::string log = box_->logText();
  EXPECT_NE(log.find("Server::Server started "), std::string::npos);
  EXPECT_NE(log.find("command: <noop>"), std::string::npos);
}

}  // namespace
}  // namespace orv
