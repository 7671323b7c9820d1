// Tests of routing, responses, the access line and page templates, each
// request sent over a socket pair to HTTPServer::run.
#include "web/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "base/exception.h"
#include "base/string.h"
#include "base/version.h"
#include "web/web_test_support.h"

namespace orv {
namespace {

using testutil::writeText;

struct Reply {
  std::string raw, header, body;
  int code = 0;
  // The value of header field `name`, or "-" when it is absent.
  std::string field(const std::string& name) const {
    size_t at = header.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "-";
    at += name.size() + 4;
    return header.substr(at, header.find("\r\n", at) - at);
  }
};

class HTTPServerTest : public ::testing::Test {
 protected:
  HTTPServerTest() {
    config_ = webtest::configIn(dir_);
    config_->findItem("portNo")->set(4711);
    configs_ = std::make_unique<ConfigHolder>(config_);
    status_ = std::make_unique<Status>(*configs_, source_);
    server_ = std::make_unique<HTTPServer>(*configs_, *status_, metrics_);
    writeText(file("head"), "<head><meta name=\"part\" content=\"head\">");
    writeText(file("header"), "<body><div id=\"header\">");
    writeText(file("footer"), "<div id=\"footer\"></div></body>");
    writeText(file("status.html"),
              "<html><head><title>S @STATUSNO@</title></head><body>\n"
              "<div class=\"problem\"><!-- status --></div>\n"
              "<table><!-- writers --></table>\n</body></html>\n");
    writeText(file("plain.html"), "just text");
    writeText(file("config.html"), "<!-- config -->");
    writeText(file("about.html"), "replaced");
    writeText(file("accounts"), "secret");
    writeText(file("messages"), "secret = x\n");
    writeText(file("messages_de"), "secret = y\n");
    writeText(file("notes.txt"), "some notes\n");
    writeText(file("app.jnlp"), "<jnlp codebase=\"http://@SERVER@:@PORT@/\"/>");
    writeText(file("sub/index.html"), "sub index");
    writeText(file("a?b"), "question");
    writeText(file("Pelorin/4netscape.html"), "with jar");
    writeText(file("Pelorin/4netscape/swing.html"), "without jar");
    webtest::copyData(dir_, {"logo.png"});
  }

  std::string file(const std::string& name) const { return dir_.file(name); }

  // Runs one request; the outcome goes to `outcome` when given.
  Reply exchange(const std::string& request, HTTPServer::Outcome* outcome = nullptr) {
    webtest::SocketPair pair(request);
    HTTPServer::Outcome o = server_->run(*pair.server);
    if (outcome) *outcome = o;
    Reply r;
    r.raw = pair.response();
    size_t end = r.raw.find("\r\n\r\n");
    r.header = r.raw.substr(0, end == std::string::npos ? r.raw.size() : end + 2);
    r.body = end == std::string::npos ? "" : r.raw.substr(end + 4);
    if (startsWith(r.raw, "HTTP/1.0 ")) r.code = std::stoi(r.raw.substr(9, 3));
    return r;
  }
  Reply get(const std::string& uri, const std::string& headers = "") {
    return exchange("GET " + uri + " HTTP/1.0\r\n" + headers + "\r\n");
  }

  testutil::TempDir dir_;
  testutil::LogCapture log_{4};
  webtest::FakeSource source_;
  std::shared_ptr<Config> config_;
  std::unique_ptr<ConfigHolder> configs_;
  std::unique_ptr<Status> status_;
  Metrics metrics_;
  std::unique_ptr<HTTPServer> server_;
};

TEST_F(HTTPServerTest, RoutesAndRefusesNames) {
  struct Case {
    const char* uri;
    int code;
    const char* bodyPart;  // expected within the body
  } cases[] = {
      {"/", 200, "<title>S "},
      {"/index.html", 200, "<title>S "},
      {"/status.html", 200, "<title>S "},
      {"/plain.html", 200, "just text"},
      {"/config.html", 200, "# Configuration of Orvane"},
      {"/sub", 200, "sub index"},
      {"/sub/", 200, "sub index"},
      {"/a?b", 200, "question"},  // a "?" elsewhere is part of the name
      {"/Pelorin/4netscape.html", 200, "without jar"},
      {"/config", 404, "Error 404: Not Found"},
      {"/config.html.bak", 404, "Error 404"},
      {"/configuration.html", 404, "Error 404"},
      {"/accounts", 404, "Error 404"},
      {"/accounts.txt", 404, "Error 404"},
      {"/messages", 404, "Error 404"},
      {"/messages_de", 404, "Error 404"},
      {"/export/x", 404, "Error 404"},
      {"/a/../status.html", 404, "Error 404"},
      {"/..", 404, "Error 404"},
      {"status.html", 404, "Error 404"},
      {"/missing.html", 404, "Error 404"},
      {"/missing.png", 404, "Error 404"},
      // The refused names under other spellings of the same path.
      {"//accounts", 404, "Error 404"},
      {"/./accounts", 404, "Error 404"},
      {"//config", 404, "Error 404"},
      {"/%61ccounts", 404, "Error 404"},
      {"/%2Faccounts", 404, "Error 404"},
      {"/sub/%2e%2e/accounts", 404, "Error 404"},
      {"/ACCOUNTS", 404, "Error 404"},
      {"/linked.txt", 404, "Error 404"},   // a link to the accounts file
      {"/outside.txt", 404, "Error 404"},  // a link out of the document root
      {"//status.html", 200, "<title>S "},
      {"/%73ub/", 200, "sub index"},
      // The status document, built in memory, under the same path rules.
      {"/status.json", 200, "\"schemaVersion\": 1"},
      {"/status.json?t=17", 200, "\"schemaVersion\": 1"},
      {"//status.json", 200, "\"schemaVersion\": 1"},
      {"/%73tatus.json", 200, "\"schemaVersion\": 1"},
      {"/status.json/", 200, "\"schemaVersion\": 1"},
      {"/x/../status.json", 404, "Error 404"},
      {"/status.json%00", 404, "Error 404"},
      {"/status.jsonx", 404, "Error 404"},
  };
  std::filesystem::create_symlink("accounts", file("linked.txt"));
  std::filesystem::create_symlink("/etc/hostname", file("outside.txt"));
  for (const Case& c : cases) {
    Reply r = get(c.uri);
    EXPECT_EQ(r.code, c.code) << c.uri;
    EXPECT_NE(r.body.find(c.bodyPart), std::string::npos) << c.uri << "\n" << r.body;
    EXPECT_EQ(r.field("Connection"), "close") << c.uri;
    EXPECT_EQ(r.field("Content-Length"), std::to_string(r.body.size())) << c.uri;
  }
}

TEST_F(HTTPServerTest, NetscapePageWithTheJar) {
  writeText(file("Pelorin/4netscape/swing.jar"), "jar");
  EXPECT_EQ(get("/Pelorin/4netscape.html").body, "with jar");
}

TEST_F(HTTPServerTest, ErrorPageAndHeaderForm) {
  Reply r = get("/missing.html");
  EXPECT_EQ(r.raw,
            "HTTP/1.0 404 Not Found\r\nServer: Orvane/" ORVANE_VERSION
            "\r\nConnection: close\r\nContent-Length: 96\r\nContent-Type: text/html\r\n\r\n"
            "<html>\n<head><title>Not Found</title></head>\n"
            "<body><h1>Error 404: Not Found</h1></body>\n</html>\n");
}

TEST_F(HTTPServerTest, MediaTypesAndFiles) {
  Reply logo = get("/logo.png");
  EXPECT_EQ(logo.code, 200);
  EXPECT_EQ(logo.field("Content-Type"), "image/png");
  EXPECT_EQ(logo.body, testutil::readText(file("logo.png")));
  EXPECT_EQ(logo.field("Content-Length"), std::to_string(std::filesystem::file_size(file("logo.png"))));
  EXPECT_EQ(get("/notes.txt").field("Content-Type"), "text/plain");
  EXPECT_EQ(get("/status.html").field("Content-Type"), "text/html");
  Reply jnlp = get("/app.jnlp", "Host: srv\r\n");
  EXPECT_EQ(jnlp.field("Content-Type"), "application/x-java-jnlp-file");
  EXPECT_EQ(jnlp.body, "<jnlp codebase=\"http://srv:4711/\"/>");

  struct Case {
    const char* name;
    const char* type;
  } types[] = {{"a.html", "text/html"},         {"a.ico", "image/x-icon"},
               {"a.jar", "application/x-jar"},  {"a.jnlp", "application/x-java-jnlp-file"},
               {"a.png", "image/png"},          {"a.gif", "image/gif"},
               {"A.java", "text/plain"},        {"a.txt", "text/plain"},
               {"a.PNG", "application/octet-stream"}, {"a", "application/octet-stream"}};
  for (const Case& c : types) EXPECT_STREQ(HTTPResponse::mediaType(c.name), c.type) << c.name;
}

TEST_F(HTTPServerTest, HeadSendsTheHeaderAndLogsNoBytes) {
  Reply full = get("/plain.html");
  Reply head = exchange("HEAD /plain.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.field("Content-Length"), std::to_string(full.body.size()));
  std::vector<std::string> lines = log_.lines();
  ASSERT_GE(lines.size(), 1u);
  bool found = false;
  for (const std::string& l : lines) {
    if (l.find("\"HEAD /plain.html HTTP/1.0\" 200 0") != std::string::npos) found = true;
  }
  EXPECT_TRUE(found);
}

// HEAD never gets a body, also not with an error page.
TEST_F(HTTPServerTest, HeadOfAnErrorSendsTheHeaderAlone) {
  for (const char* uri : {"/missing.html", "/accounts", "/a/../status.html", "status.html"}) {
    Reply get = this->get(uri);
    Reply head = exchange(std::string("HEAD ") + uri + " HTTP/1.0\r\n\r\n");
    EXPECT_EQ(head.code, 404) << uri;
    EXPECT_EQ(head.body, "") << uri;
    EXPECT_EQ(head.raw.size(), head.header.size() + 2) << uri << ": " << head.raw;
    EXPECT_EQ(head.field("Content-Length"), std::to_string(get.body.size())) << uri;
  }
}

TEST_F(HTTPServerTest, AccessLineShowsTheRoutedURI) {
  Reply r = get("/?x");  // not "/": served as a file name, missing
  EXPECT_EQ(r.code, 404);
  Reply page = get("/");
  std::string access;
  for (const std::string& l : log_.lines()) {
    std::optional<testutil::LogLine> line = testutil::parseLogLine(l);
    if (line && line->level == '1') access = line->text;
  }
  // "unknown - - [2024-01-02 03:04:05] "GET /status.html HTTP/1.0" 200 N"
  ASSERT_NE(access.find(" - - ["), std::string::npos) << access;
  EXPECT_EQ(access.substr(access.find("] ")),
            "] \"GET /status.html HTTP/1.0\" 200 " + std::to_string(page.body.size()));
  std::string date = access.substr(access.find('[') + 1, 19);
  EXPECT_EQ(date.size(), 19u);
  EXPECT_EQ(date[4], '-');
  EXPECT_EQ(date[10], ' ');
  EXPECT_EQ(date[13], ':');
  // The failing request wrote no access line.
  for (const std::string& l : log_.lines()) {
    if (l.find("] \"") != std::string::npos) {
      EXPECT_EQ(l.find("/?x"), std::string::npos) << l;
    }
  }
}

TEST_F(HTTPServerTest, MethodsOtherThanGetAndHead) {
  HTTPServer::Outcome outcome;
  Reply post = exchange("POST /status.html HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", &outcome);
  EXPECT_EQ(post.code, 501);
  EXPECT_NE(post.body.find("Error 501: Not Implemented"), std::string::npos);
  EXPECT_EQ(outcome, HTTPServer::Outcome::kDone);

  webtest::SocketPair pair("orvx\r\nlogin x\n");
  EXPECT_EQ(server_->run(*pair.server), HTTPServer::Outcome::kRunProtocol);
  std::string rest;
  for (int c; (c = pair.server->input().read()) >= 0;) rest.push_back(static_cast<char>(c));
  EXPECT_EQ(rest, "login x\n");
  EXPECT_EQ(pair.response(), "");  // nothing was sent
}

// /metrics comes from the counters and the source, under the same path
// rules as the pages; it re-runs no check even while the configuration is
// broken; every answer before it is counted by its code.
TEST_F(HTTPServerTest, MetricsPageAndEveryAnswerCounted) {
  source_.error = Exception("broken");
  EXPECT_EQ(get("/plain.html").code, 200);
  EXPECT_EQ(get("/missing.html").code, 404);
  EXPECT_EQ(get("/metrics.txt").code, 404);
  EXPECT_EQ(get("/metrics/../accounts").code, 404);
  EXPECT_EQ(exchange("POST /metrics HTTP/1.0\r\n\r\n").code, 501);

  Reply r = get("/metrics");
  ASSERT_EQ(r.code, 200) << r.raw;
  EXPECT_EQ(r.field("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(r.field("Content-Length"), std::to_string(r.body.size()));
  for (const char* line :
       {"orvane_http_requests_total{code=\"200\"} 1\n", "orvane_http_requests_total{code=\"404\"} 3\n",
        "orvane_http_requests_total{code=\"501\"} 1\n", "orvane_configuration_error 1\n",
        "orvane_start_time_seconds 0\n"})
    EXPECT_NE(r.body.find(line), std::string::npos) << line << r.body;
  EXPECT_EQ(source_.rechecks, 0);
  EXPECT_EQ(metrics_.responses(200), 2);  // the page counts once it is answered
  bool logged = false;
  for (const std::string& l : log_.lines())
    logged = logged || l.find("\"GET /metrics HTTP/1.0\" 200 ") != std::string::npos;
  EXPECT_TRUE(logged);

  EXPECT_EQ(get("/metrics?scrape=1").code, 200) << "a query is ignored, as for /status.json";
  Reply head = exchange("HEAD /metrics HTTP/1.0\r\n\r\n");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_NE(head.field("Content-Length"), "0");
}

TEST_F(HTTPServerTest, ParseErrorsSendNothing) {
  webtest::SocketPair pair("");
  try {
    server_->run(*pair.server);
    FAIL() << "no parse error";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "method expected");
  }
  EXPECT_EQ(pair.response(), "");
}

// A request line that was read but is not HTTP/1.x is answered "400 Bad
// Request" (the header alone for HEAD), and run() still throws the parse
// error, which the connection logs; a request that never got its line gets
// nothing, and "ORVX" still switches to the protocol whatever follows it.
TEST_F(HTTPServerTest, RequestsThatAreNotHttp1GetA400) {
  struct Case {
    std::string request;
    const char* error;
    int code;  // 0: nothing is sent
    bool body;
  } cases[] = {
      {"GET /status.html\r\n\r\n", "protocol expected", 400, true},
      {"GET http://h/status.html HTTP/1.1\r\nHost: h\r\n\r\n", "EOL expected", 400, true},
      {"GET / HTTP/2.0\r\n\r\n", "HTTP/1.x expected", 400, true},
      {"HEAD / HTTP/2.0\r\n\r\n", "HTTP/1.x expected", 400, false},
      {"GET / HTTP/1.0\r\nno colon here\r\n\r\n", ": expected", 400, true},
      {std::string("GET /\0 HTTP/1.0\r\n\r\n", 19), "NUL in request", 400, true},
      {"GET / HTTP/1.0", "protocol expected", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.request));
    webtest::SocketPair pair(c.request);
    try {
      server_->run(*pair.server);
      ADD_FAILURE() << "no parse error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message(), c.error);
    }
    const std::string reply = pair.response();
    if (c.code == 0) {
      EXPECT_EQ(reply, "");
      continue;
    }
    EXPECT_EQ(reply.rfind("HTTP/1.0 400 Bad Request\r\n", 0), 0u) << reply;
    const size_t end = reply.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << reply;
    EXPECT_EQ(reply.substr(end + 4), c.body ? std::string(HTTPResponse::error(400).body()) : "");
    EXPECT_NE(reply.find("Content-Length: " + std::to_string(HTTPResponse::error(400).body().size()) + "\r\n"),
              std::string::npos)
        << reply;
  }
  EXPECT_EQ(metrics_.responses(400), 6);

  webtest::SocketPair orvx(std::string("ORVX\0\x01 HTTP/0.9\r\nlogin x\n", 25));
  EXPECT_EQ(server_->run(*orvx.server), HTTPServer::Outcome::kRunProtocol);
  EXPECT_EQ(orvx.response(), "");
}

TEST_F(HTTPServerTest, RefreshIntervalAndHost) {
  Reply r = get("/status.html?interval=15", "Host: box.local:4711\r\n");
  EXPECT_EQ(r.code, 200);
  EXPECT_NE(r.body.find("<head>\n<meta http-equiv=\"Refresh\" content=\"15; "
                        "url=http://box.local:4711/status.html?interval=15\">"
                        "<meta name=\"part\" content=\"head\">"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(get("/status.html?interval=0").body.find("Refresh"), std::string::npos);
  // A host that would break out of the attribute is escaped.
  Reply evil = get("/status.html?interval=5", "Host: \"><script>x\r\n");
  EXPECT_EQ(evil.body.find("<script>"), std::string::npos);
  EXPECT_NE(evil.body.find("http://&quot;&gt;&lt;script&gt;x:4711/"), std::string::npos) << evil.body;
}

TEST_F(HTTPServerTest, StatusPageShowsSectionsOrTheProblem) {
  source_.writerRows = {{"VIRTUAL WRITER 1.0", DriveState::Writing, "", 0, 42}};
  Reply ok = get("/status.html");
  EXPECT_NE(ok.body.find("VIRTUAL WRITER 1.0"), std::string::npos);
  EXPECT_NE(ok.body.find("<!-- status -->"), std::string::npos);
  EXPECT_NE(ok.body.find("<title>S 1</title>"), std::string::npos);
  EXPECT_NE(get("/").body.find("<title>S 2</title>"), std::string::npos);

  source_.error = Exception("spoolDir /nowhere does not exist");
  Reply broken = get("/status.html");
  EXPECT_NE(broken.body.find("<h3>spoolDir /nowhere does not exist</h3>"), std::string::npos);
  EXPECT_NE(broken.body.find("<!-- writers -->"), std::string::npos);
  EXPECT_EQ(broken.body.find("VIRTUAL WRITER"), std::string::npos);
}

TEST_F(HTTPServerTest, StatusDocumentIsJsonAndRunsNoCheck) {
  source_.error = Exception(std::string("spoolDir /nowhere does not exist"));
  Reply r = get("/status.json");
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.field("Content-Type"), "application/json; charset=utf-8");
  EXPECT_NE(r.body.find("\"message\": \"spoolDir /nowhere does not exist\""), std::string::npos) << r.body;
  EXPECT_EQ(source_.rechecks, 0) << "a pending error is reported as it is, no tool is run";
  Reply head = exchange("HEAD /status.json HTTP/1.0\r\n\r\n");
  EXPECT_EQ(head.code, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.field("Content-Length"), r.field("Content-Length"));
}

// A request whose header never ends, served on a thread of its own; it
// holds its request slot until the test ends its input.
class HeldRequest {
 public:
  HeldRequest(HTTPServer& server, const std::string& bytes) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
      throw std::runtime_error("socketpair");
    peer_ = Fd(fds[1]);
    writeAll(peer_.get(), bytes);
    thread_ = std::thread([this, &server, fd = fds[0]] {
      Socket socket{Fd(fd)};
      try {
        server.run(socket);
      } catch (const Exception& e) {
        error_ = e.message();
      }
    });
  }
  ~HeldRequest() { finish(); }
  // Ends the input; the parse error the request ended with.
  std::string finish() {
    peer_.reset();
    if (thread_.joinable()) thread_.join();
    return error_;
  }

 private:
  Fd peer_;
  std::thread thread_;
  std::string error_;
};

// Waits (bounded) until `server` serves `n` requests.
bool waitForActive(const HTTPServer& server, int n) {
  for (int i = 0; i < 2000 && server.activeRequests() != n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return server.activeRequests() == n;
}

class HTTPServerBound : public ::testing::Test {
 protected:
  Reply run(HTTPServer& server, const std::string& request, HTTPServer::Outcome* outcome = nullptr) {
    webtest::SocketPair pair(request);
    HTTPServer::Outcome o = server.run(*pair.server);
    if (outcome) *outcome = o;
    Reply r;
    r.raw = pair.response();
    size_t end = r.raw.find("\r\n\r\n");
    if (end == std::string::npos) return r;
    r.header = r.raw.substr(0, end + 2);
    r.body = r.raw.substr(end + 4);
    if (startsWith(r.raw, "HTTP/1.0 ")) r.code = std::stoi(r.raw.substr(9, 3));
    return r;
  }

  testutil::TempDir dir_;
  testutil::LogCapture log_{4};
  webtest::FakeSource source_;
  ConfigHolder configs_{webtest::configIn(dir_)};
  Status status_{configs_, source_};
  Metrics metrics_;
};

TEST_F(HTTPServerBound, OverTheBoundA503AndProtocolClientsStillPass) {
  HTTPServer server(configs_, status_, metrics_, {1, 1, 10000});
  HeldRequest held(server, "GET / HTTP/1.0\r\n");
  ASSERT_TRUE(waitForActive(server, 1));

  Reply busy = run(server, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(busy.code, 503) << busy.raw;
  EXPECT_EQ(busy.field("Retry-After"), "1");
  EXPECT_NE(busy.body.find("Error 503: Service Unavailable"), std::string::npos);
  EXPECT_EQ(metrics_.responses(503), 1);
  bool logged = false;
  for (const std::string& l : log_.lines()) logged = logged || l.find("503 sent to") != std::string::npos;
  EXPECT_TRUE(logged);
  Reply busyHead = run(server, "HEAD / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(busyHead.code, 503) << busyHead.raw;
  EXPECT_EQ(busyHead.body, "") << "HEAD gets the header alone";

  // A protocol client is not an HTTP request: it never waits for a slot.
  HTTPServer::Outcome outcome;
  Reply protocol = run(server, "ORVX\r\nlogin x\n", &outcome);
  EXPECT_EQ(outcome, HTTPServer::Outcome::kRunProtocol);
  EXPECT_EQ(protocol.raw, "");

  EXPECT_EQ(held.finish(), ": expected");
  EXPECT_EQ(server.activeRequests(), 0);
  EXPECT_EQ(run(server, "GET / HTTP/1.0\r\n\r\n").code, 404);  // no status.html here
}

TEST_F(HTTPServerBound, OnePeerGetsItsShareOnly) {
  HTTPServer server(configs_, status_, metrics_, {4, 2, 10000});
  // Every request over a socket pair comes from the same peer ("unknown").
  HeldRequest first(server, "GET / HTTP/1.0\r\n"), second(server, "HEAD / HTTP/1.0\r\n");
  ASSERT_TRUE(waitForActive(server, 2));
  EXPECT_EQ(run(server, "GET / HTTP/1.0\r\n\r\n").code, 503);
  first.finish();
  ASSERT_TRUE(waitForActive(server, 1));
  EXPECT_EQ(run(server, "GET / HTTP/1.0\r\n\r\n").code, 404);
}

TEST_F(HTTPServerBound, TheHeaderMustArriveInTime) {
  HTTPServer server(configs_, status_, metrics_, {4, 4, 300});
  // A peer that trickles one header byte every 20 ms for ever.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Fd peer(fds[1]);
  Socket socket{Fd(fds[0])};
  socket.setDrainLimits(0, 0);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    std::string bytes = "GET / HTTP/1.0\r\nX-Slow: ";
    for (int i = 0; !stop && i < 500; ++i) {
      char c = i < static_cast<int>(bytes.size()) ? bytes[static_cast<size_t>(i)] : 'a';
      if (::send(peer.get(), &c, 1, MSG_NOSIGNAL) != 1) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto start = std::chrono::steady_clock::now();
  std::string error;
  try {
    server.run(socket);
  } catch (const Exception& e) {
    error = e.message();
  }
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  stop = true;
  trickle.join();
  EXPECT_EQ(error, "request timeout");
  EXPECT_LT(took.count(), 3000);
  EXPECT_EQ(server.activeRequests(), 0);
}

TEST(RequestSlots, BoundsInAllAndPerPeer) {
  RequestSlots slots(3, 2);
  RequestSlots::Ticket a1 = slots.take("a"), a2 = slots.take("a");
  EXPECT_TRUE(a1 && a2);
  EXPECT_FALSE(slots.take("a"));  // a's share is taken
  RequestSlots::Ticket b1 = slots.take("b");
  EXPECT_TRUE(b1);
  EXPECT_FALSE(slots.take("c"));  // all taken
  EXPECT_EQ(slots.active(), 3);
  a1 = RequestSlots::Ticket();
  EXPECT_EQ(slots.activeFor("a"), 1);
  RequestSlots::Ticket moved = std::move(b1);
  EXPECT_EQ(slots.activeFor("b"), 1);
  EXPECT_TRUE(slots.take("c"));  // taken and given back at once
  EXPECT_EQ(slots.active(), 2);
}

TEST(RequestSlots, ShareGivenByTheCaller) {
  // The protocol's connections are bounded per address by the share of the
  // configuration current when each one is greeted.
  RequestSlots slots(4, 1);
  RequestSlots::Ticket a1 = slots.take("a", 3), a2 = slots.take("a", 3), a3 = slots.take("a", 3);
  EXPECT_TRUE(a1 && a2 && a3);
  EXPECT_FALSE(slots.take("a", 3));
  EXPECT_FALSE(slots.take("a"));  // the built-in share is smaller still
  EXPECT_TRUE(slots.take("b", 3));
  a1 = RequestSlots::Ticket();
  EXPECT_TRUE(slots.take("a", 3));
  EXPECT_FALSE(slots.take("a", 2));  // a smaller share at once holds for what a has
}

}  // namespace
}  // namespace orv
