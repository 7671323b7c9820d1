// The daemon on IPv6 and IPv4 at once: protocol clients, pelorin and pages
// over [::1], the peer addresses in the log, the failed-login lines that
// fail2ban reads and the status as each family writes them (an IPv4 client
// stays dotted, never "::ffff:127.0.0.1"), and the per-address share
// counting ::1 and 127.0.0.1 apart (skipped where the machine has no IPv6
// loopback); and a host without IPv6, where the daemon serves IPv4 alone.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/format.h"
#include "base/socket.h"
#include "base/sys.h"
#include "base/testutil.h"
#include "client/client.h"
#include "tests/system/http_get.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

// True when a socket can listen on the IPv6 loopback address here.
bool haveIPv6Loopback() {
  Fd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  struct sockaddr_in6 a = {};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  return fd && ::bind(fd.get(), reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
}

#define REQUIRE_IPV6_LOOPBACK() \
  if (!haveIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1): IPv6 not tested"

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// A client over ::1 and one over 127.0.0.1 each fail a login: the log names
// each peer in its own form, pelorin reaches the daemon at [::1]:PORT, and
// the shipped fail2ban filter reads both addresses from the daemon's own
// lines.
TEST(IPv6Test, ClientsOverIPv6AndIPv4AreNamedInTheirOwnForm) {
  REQUIRE_IPV6_LOOPBACK();
  SandboxOptions options;
  options.config = {"maxLoginDelay = 0"};
  Sandbox box(options);
  {
    Client v6;
    EXPECT_EQ(v6.connect("::1", box.port()).finalLine(), "OK connected");
    ASSERT_TRUE(v6.command("setProtocol 3").ok());
    EXPECT_EQ(v6.command("login nobody WRONG").finalLine(), "ERR Unknown user.");
    Client v4 = box.connect();
    ASSERT_TRUE(v4.command("setProtocol 3").ok());
    EXPECT_EQ(v4.command("login nobody WRONG").finalLine(), "ERR Unknown user.");
  }
  int status = -1;
  std::string out = box.pelorin("ping", &status);
  EXPECT_EQ(status, 0) << out;
  const std::string pelorin = shellQuote(buildDir() + "/bin/pelorin");
  out = capture(pelorin + format(" --server '[::1]:%d' ping 2>&1", box.port()), &status);
  EXPECT_EQ(status, 0) << out;

  const std::string log = box.logText();
  EXPECT_TRUE(contains(log, format("listening on port %d for IPv6 and IPv4", box.port()))) << log;
  EXPECT_TRUE(contains(log, "peerName <::1> port = ")) << log;
  EXPECT_TRUE(contains(log, "peerName <127.0.0.1> port = ")) << log;
  EXPECT_TRUE(contains(log, " login failed from ::1 (failure 1 from this address), user nobody: ")) << log;
  EXPECT_TRUE(contains(log, " login failed from 127.0.0.1 (failure 1 from this address), user nobody: "))
      << log;
  EXPECT_FALSE(contains(log, "::ffff:")) << log;

  const std::string regexTool = findProgram("fail2ban-regex");
  ASSERT_FALSE(regexTool.empty()) << "fail2ban-regex is missing: run scripts/setup";
  std::string ips =
      capture(shellQuote(regexTool) + " -o ip " + shellQuote(box.path("log/log")) + " " +
                  shellQuote(std::string(ORVANE_SOURCE_DIR) + "/dist/orvane.fail2ban-filter") + " 2>&1",
              &status);
  EXPECT_EQ(status, 0) << ips;
  EXPECT_EQ(ips, "::1\n127.0.0.1\n") << log;
}

// The status page over [::1] links back to [::1] (the Host header's IPv6
// literal, not its first colon), the access line names ::1, and the status
// port redirects an IPv6 browser to the client port at the same literal.
TEST(IPv6Test, PagesOverIPv6NameTheBracketedHost) {
  REQUIRE_IPV6_LOOPBACK();
  const uint16_t statusPort = freePort();
  SandboxOptions options;
  options.config = {"statusPortNo = " + std::to_string(statusPort)};
  Sandbox box(options);
  const std::string host = format("[::1]:%d", box.port());
  HttpReply page = httpGetAt("::1", box.port(), "/status.html?interval=5", host);
  ASSERT_EQ(page.status, 200) << page.header;
  EXPECT_TRUE(contains(page.body, format("url=http://[::1]:%d/status.html?interval=5", box.port())))
      << page.body;
  EXPECT_TRUE(contains(box.logText(), "::1 <GET> </status.html?interval=5> <HTTP/1.0>"));

  // The status port's listener starts beside the client port's.
  HttpReply redirect;
  for (int i = 0; i < 1200 && redirect.status == 0; ++i) {
    try {
      redirect = httpGetAt("::1", statusPort, "/", format("[::1]:%d", statusPort));
    } catch (const Exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(redirect.status, 301) << redirect.header;
  EXPECT_TRUE(contains(redirect.header, format("\r\nLocation: http://[::1]:%d\r\n", box.port())))
      << redirect.header;
  // And an IPv4 browser as before.
  redirect = httpGetAt("127.0.0.1", statusPort, "/", format("127.0.0.1:%d", statusPort));
  EXPECT_TRUE(contains(redirect.header, format("\r\nLocation: http://127.0.0.1:%d\r\n", box.port())))
      << redirect.header;
  EXPECT_TRUE(
      contains(box.logText(), format("StatusServer: listening on port %d for IPv6 and IPv4", statusPort)));
}

// ::1 and 127.0.0.1 are two addresses: each holds its own share of the
// connections, and the refusal names the IPv6 one as it is.
TEST(IPv6Test, EachFamilysAddressHoldsItsOwnShare) {
  REQUIRE_IPV6_LOOPBACK();
  SandboxOptions options;
  options.config = {"maxConnectionsPerAddress = 2"};
  Sandbox box(options);
  std::vector<Client> held;
  for (int i = 0; i < 2; ++i) {
    held.emplace_back();
    EXPECT_EQ(held.back().connect("::1", box.port()).finalLine(), "OK connected") << i;
  }
  Client over;
  EXPECT_EQ(over.connect("::1", box.port()).finalLine(),
            "ERR 2 connections (the most from one address) are already open from ::1");
  Reply hello;
  Client v4 = box.connect(&hello);
  EXPECT_EQ(hello.finalLine(), "OK connected");
  EXPECT_TRUE(contains(box.logText(), "connection from ::1 refused: it holds 2 connections already"));
}

// A disc burned by pelorin over [::1] is shown on the status with its
// client's IPv6 address, as an IPv4 client's is with its dotted one.
TEST(IPv6Test, ADiscBurnedOverIPv6ShowsItsPeer) {
  REQUIRE_IPV6_LOOPBACK();
  REQUIRE_VDRIVE();
  Sandbox box;
  testutil::TempDir dir;
  std::filesystem::create_directories(dir.file("tree"));
  std::ofstream(dir.file("tree/data.txt")) << "data\n";
  const std::string pelorin = shellQuote(buildDir() + "/bin/pelorin");
  int status = -1;
  std::string out = capture(pelorin + format(" --server '[::1]:%d' burn --yes ", box.port()) +
                                shellQuote(dir.file("tree")) + " 2>&1",
                            &status);
  ASSERT_EQ(status, 0) << out;
  out = box.pelorin("burn --yes " + shellQuote(dir.file("tree")), &status);
  ASSERT_EQ(status, 0) << out;

  HttpReply reply = httpGet(box.port(), "/status.json");
  ASSERT_EQ(reply.status, 200) << reply.header;
  nlohmann::json doc = nlohmann::json::parse(reply.body);
  ASSERT_EQ(doc["lastDiscs"].size(), 2u) << reply.body;
  std::vector<std::string> users;
  for (const nlohmann::json& d : doc["lastDiscs"]) users.push_back(d["user"]);
  // Newest first; pelorin names no client user.
  EXPECT_EQ(users, (std::vector<std::string>{"unknown@127.0.0.1", "unknown@::1"})) << reply.body;
}

// On a host without IPv6 (here: a daemon whose socket() refuses AF_INET6)
// the daemon starts all the same, says in its log that it listens on IPv4
// alone and why, and serves IPv4 clients on both of its ports.
TEST(IPv6Test, AHostWithoutIPv6IsServedOverIPv4) {
  const std::string shim = buildDir() + "/tests/liborvane_no_ipv6.so";
  ASSERT_EQ(access(shim.c_str(), R_OK), 0) << shim;
  const uint16_t statusPort = freePort();
  SandboxOptions options;
  options.config = {"statusPortNo = " + std::to_string(statusPort)};
  std::unique_ptr<Sandbox> box;
  {
    // Only the daemon gets the stand-in; an ASan runtime would otherwise
    // refuse a library loaded ahead of it.
    const char* asan = getenv("ASAN_OPTIONS");
    testutil::ScopedEnv preload("LD_PRELOAD", shim);
    testutil::ScopedEnv asanOptions("ASAN_OPTIONS",
                                    std::string(asan && *asan ? asan : "") + ":verify_asan_link_order=0");
    box = std::make_unique<Sandbox>(options);
  }
  Reply hello;
  Client client = box->connect(&hello);
  EXPECT_EQ(hello.finalLine(), "OK connected");
  HttpReply redirect;
  for (int i = 0; i < 1200 && redirect.status == 0; ++i) {
    try {
      redirect = httpGetAt("127.0.0.1", statusPort, "/", format("127.0.0.1:%d", statusPort));
    } catch (const Exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_EQ(redirect.status, 301) << redirect.header;
  const std::string why = " for IPv4 only (no IPv6 socket: " + errnoText(EAFNOSUPPORT) + ")";
  const std::string log = box->logText();
  EXPECT_TRUE(contains(log, format(" L1 listening on port %d", box->port()) + why)) << log;
  EXPECT_TRUE(contains(log, format(" L1 StatusServer: listening on port %d", statusPort) + why)) << log;
  if (haveIPv6Loopback()) {
    EXPECT_THROW(connectTcp("::1", box->port()), Exception);
  }
}

}  // namespace
}  // namespace orv
