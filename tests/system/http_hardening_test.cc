// The client port's web side against hostile peers: other spellings of the
// refused names, and slow peers that must not shut out the status page,
// the protocol clients or the status port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/sys.h"
#include "client/client.h"
#include "tests/system/http_get.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

TEST(HttpHardeningTest, RefusedNamesUnderOtherSpellings) {
  Sandbox box;
  box.write("config/accounts", "alice:xyHASHxy:alice@example.org\n", 0600);
  for (const char* uri : {"//accounts", "/./accounts", "//config", "/%61ccounts", "/%2Faccounts",
                          "/.%2Fconfig", "/ACCOUNTS", "/accounts/", "/Pelorin/%2e%2e/accounts"}) {
    HttpReply reply = httpGet(box.port(), uri);
    EXPECT_EQ(reply.status, 404) << uri << "\n" << reply.header;
    EXPECT_EQ(reply.body.find("alice"), std::string::npos) << uri;
    EXPECT_EQ(reply.body.find("portNo"), std::string::npos) << uri;
  }
  EXPECT_EQ(httpGet(box.port(), "//status.html").status, 200);
}

// Sends `request` from `source` and reads the answer up to the server's
// close, waiting at most `ms` for each part: a server that is held shows
// as a short or empty answer, not as a hanging test.
std::string askFrom(const char* source, uint16_t port, const std::string& request, int ms = 5000) {
  Fd fd = connectFrom(source, port);
  if (!fd || !writeAll(fd.get(), request)) return "";
  std::string all;
  char buffer[8192];
  while (pollOne(fd.get(), POLLIN, ms) > 0) {
    ssize_t n = retryEintr([&] { return ::read(fd.get(), buffer, sizeof buffer); });
    if (n <= 0) break;
    all.append(buffer, static_cast<size_t>(n));
  }
  return all;
}

// Forty slow HTTP peers on the client port and six on the status port, all
// from one other address: half of them stop inside the method word, half
// after the request line. Protocol clients, the status page and the status
// port's redirect are still served to everybody else at once, and the
// slow address gets 503 for what it asks over its share.
TEST(HttpHardeningTest, SlowPeersShutOutNobody) {
  uint16_t statusPort = freePort();
  SandboxOptions options;
  options.config = {"statusPortNo = " + std::to_string(statusPort)};
  Sandbox box(options);
  // The daemon accepts once its start-up is done; a first client waits for
  // that, and the status port's first redirect for its listener.
  box.connect().command("quit");
  for (int i = 0; i < 1200 && askFrom("127.0.0.1", statusPort, "GET / HTTP/1.0\r\n\r\n").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));

  // The first slow peer tells whether the second address exists.
  std::vector<Fd> slow;
  for (int i = 0; i < 40; ++i) {
    slow.push_back(connectFrom("127.0.0.2", box.port()));
    if (i == 0 && !slow.back()) GTEST_SKIP() << "no second loopback address";
    ASSERT_TRUE(slow.back()) << i;
    std::string bytes = i % 2 ? "G" : "GET /status.html HTTP/1.0\r\nX-Slow: ";
    ASSERT_TRUE(writeAll(slow.back().get(), bytes));
  }
  for (int i = 0; i < 6; ++i) {
    slow.push_back(connectFrom("127.0.0.2", statusPort));
    ASSERT_TRUE(slow.back()) << i;
    ASSERT_TRUE(writeAll(slow.back().get(), "GET / HTTP/1.0\r\n"));
  }
  // Once the daemon holds them all, the slow address gets 503 for more; a
  // request it still served meanwhile holds nothing after its answer.
  auto overTheShare = [&](uint16_t port) {
    std::string busy;
    for (int i = 0; i < 1200; ++i) {
      busy = askFrom("127.0.0.2", port, "GET / HTTP/1.0\r\n\r\n");
      if (busy.rfind("HTTP/1.0 503", 0) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return busy;
  };
  const std::string kBusy = "HTTP/1.0 503 Service Unavailable\r\nRetry-After: 1\r\n";
  std::string busy = overTheShare(box.port());
  EXPECT_EQ(busy.rfind(kBusy, 0), 0u) << busy;
  busy = overTheShare(statusPort);
  EXPECT_EQ(busy.rfind(kBusy, 0), 0u) << busy;

  Client client;
  client.setReadTimeout(5000);
  Reply greeting = client.connect("127.0.0.1", box.port());
  EXPECT_TRUE(greeting.ok()) << joined(greeting.lines);
  EXPECT_TRUE(client.command("noop").ok());
  int status = -1;
  std::string ping = box.pelorin("ping", &status);
  EXPECT_EQ(status, 0) << ping;

  std::string page = askFrom("127.0.0.1", box.port(), "GET / HTTP/1.0\r\nHost: h\r\n\r\n");
  EXPECT_EQ(page.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << page.substr(0, 200);
  std::string redirect = askFrom("127.0.0.1", statusPort, "GET / HTTP/1.0\r\nHost: h\r\n\r\n");
  EXPECT_EQ(redirect.rfind("HTTP/1.0 301 Moved Permanently\r\nLocation: http://h:", 0), 0u) << redirect;

  // All of it while the slow peers were still held: they hold their places
  // to the end (a second ask of theirs still gets 503 at once).
  busy = askFrom("127.0.0.2", box.port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(busy.rfind(kBusy, 0), 0u) << busy;
  busy = askFrom("127.0.0.2", statusPort, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(busy.rfind(kBusy, 0), 0u) << busy;
  EXPECT_NE(box.logText().find("503 sent to 127.0.0.2"), std::string::npos);
}

}  // namespace
}  // namespace orv
