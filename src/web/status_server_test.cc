// Tests of the status port's redirect.
#include "web/status_server.h"

#include <gtest/gtest.h>

#include "web/web_test_support.h"

namespace orv {
namespace {

TEST(StatusServer, RedirectsToTheClientPort) {
  testutil::TempDir dir;
  std::shared_ptr<Config> config = webtest::configIn(dir);
  config->findItem("portNo")->set(4711);
  ConfigHolder configs(config);
  StatusServer server(configs);
  struct Case {
    const char* request;
    const char* location;  // nullptr: nothing is sent
  } cases[] = {
      {"GET /status.html HTTP/1.0\r\nHost: box.example:8080\r\n\r\n", "http://box.example:4711"},
      {"HEAD /x HTTP/1.1\r\nhost: h\r\n\r\n", "http://h:4711"},
      {"GET / HTTP/1.0\r\n\r\n", "http://:4711"},
      {"GET / HTTP/1.0\r\nHost: h\r\n", nullptr},  // the header never ends
      {"", nullptr},
  };
  for (const Case& c : cases) {
    webtest::SocketPair pair(c.request);
    server.serve(*pair.server, 1);
    std::string reply = pair.response();
    if (!c.location) {
      EXPECT_EQ(reply, "") << c.request;
      continue;
    }
    EXPECT_EQ(reply.rfind("HTTP/1.0 301 Moved Permanently\r\nLocation: " + std::string(c.location) + "\r\n", 0), 0u)
        << c.request << "\n" << reply;
    EXPECT_NE(reply.find("<h1>Error 301: Moved Permanently</h1>"), std::string::npos);
  }
}

TEST(StatusServer, SilentPeerIsDropped) {
  testutil::TempDir dir;
  ConfigHolder configs(webtest::configIn(dir));
  StatusServer server(configs);
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Fd peer(fds[1]);  // stays open and silent
  {
    Socket socket{Fd(fds[0])};
    server.serve(socket, 1, 0);
    socket.setClosedElsewhere();  // skip the drain, which would wait for the peer
    ::close(fds[0]);
  }
  char c;
  EXPECT_EQ(::read(peer.get(), &c, 1), 0);  // closed, nothing sent
}

}  // namespace
}  // namespace orv
