// The status page of a running daemon on its client port: the page at "/"
// with the virtual writer in the browser's language, a broken configuration
// that the page reports with its hint until it is mended, and the same under
// concurrent pages and greetings while the page re-runs the check.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "tests/system/http_get.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"
#include "base/version.h"

namespace orv {
namespace {

TEST(StatusPageTest, RootShowsTheVirtualWriterInTheBrowsersLanguage) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.readers = 1;
  Sandbox box(options);
  struct Case {
    const char* acceptLanguage;  // nullptr: no header
    const char* lang;            // the page's lang attribute
    std::vector<const char*> shown;
  } cases[] = {
      {nullptr,
       "en",
       {"Server status", "Writers No. Type State Progress 1 ORVANE VW-CDRW48 1.00 free",
        "Readers No. Name State 1 ORVANE VR-CDROM52 free",
        "Jobs no jobs Clients waiting for a spool slot 0"}},
      // Chromium's German list, and a plain de ranked above French by quality.
      {"de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7",
       "de",
       {"Serverstatus", "Brenner Nr. Typ Zustand Fortschritt 1 ORVANE VW-CDRW48 1.00 frei",
        "Laufwerke Nr. Name Zustand 1 ORVANE VR-CDROM52 frei",
        "Aufträge keine Aufträge Auf einen Platz im Spoolbereich wartende Clients 0"}},
      {"fr;q=0.5, de", "de", {"Serverstatus", "Brenner"}},
      {"fr-FR,fr;q=0.9", "fr", {"Graveurs"}},
      {"it, en;q=0.5", "en", {"Server status"}},
  };
  for (const Case& c : cases) {
    std::string shownHeader = c.acceptLanguage ? c.acceptLanguage : "(none)";
    std::vector<std::string> headers;
    if (c.acceptLanguage) headers.push_back(std::string("Accept-Language: ") + c.acceptLanguage);
    HttpReply reply = httpGet(box.port(), "/", headers);
    ASSERT_EQ(reply.status, 200) << shownHeader << "\n" << reply.header;
    EXPECT_NE(reply.header.find("Content-Type: text/html"), std::string::npos) << reply.header;
    EXPECT_NE(reply.body.find(std::string("<html lang=\"") + c.lang + "\">"), std::string::npos)
        << shownHeader << "\n"
        << reply.body;
    std::string text = visibleText(reply.body);
    for (const char* s : c.shown)
      EXPECT_NE(text.find(s), std::string::npos) << shownHeader << ": " << s << "\n" << text;
    EXPECT_EQ(reply.body.find("<i18n>"), std::string::npos) << shownHeader << ": a key without a translation";
    EXPECT_EQ(reply.body.find("Configuration Error"), std::string::npos) << reply.body;
  }
  // "/" is the status page under its own name in the access line.
  EXPECT_NE(box.logText().find("\"GET /status.html HTTP/1.0\" 200 "), std::string::npos) << box.logText();
  // The parts of the page are there too.
  for (const char* uri : {"/logo.png", "/favicon.ico", "/about.html", "/config.html"})
    EXPECT_EQ(httpGet(box.port(), uri).status, 200) << uri;
}

TEST(StatusPageTest, BrokenConfigurationIsShownWithItsHintUntilMendedThenTheServicesStart) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  const std::string broken = "maxMBytesPerSession = 0";
  options.config.push_back(broken);
  Sandbox box(options);

  const std::string message = "maxMBytesPerSession 0 is too small: a session needs at least 1 MB";
  const std::string hint = "<li>change <b>maxMBytesPerSession</b> in " + box.path("config/config") + "</li>";
  for (int reload = 0; reload < 2; ++reload) {  // each request runs the check again; it still fails
    HttpReply reply = httpGet(box.port(), "/", {"Accept-Language: de"});
    ASSERT_EQ(reply.status, 200) << reply.header;
    EXPECT_NE(reply.body.find("<h2>Server Configuration Error</h2>\n<h3>" + message + "</h3>\n"),
              std::string::npos)
        << reply.body;
    EXPECT_NE(reply.body.find(hint), std::string::npos) << reply.body;
    EXPECT_NE(reply.body.find("<h3>Reload this page to try again!<h3>"), std::string::npos) << reply.body;
    EXPECT_EQ(reply.body.find("VW-CDRW48"), std::string::npos) << "no sections while the error lasts";
  }
  Reply greeting;
  Client refused = box.connect(&greeting);
  EXPECT_EQ(greeting.finalLine().rfind("ERR server configuration error - see http://", 0), 0u)
      << greeting.finalLine();

  // Mended as an administrator would: a key taken out of the file would keep
  // its old value, so it gets a sound one.
  std::string config = box.read("config/config");
  size_t at = config.find(broken + "\n");
  ASSERT_NE(at, std::string::npos) << config;
  config.replace(at, broken.size(), "maxMBytesPerSession = 700");
  box.write("config/config", config);

  HttpReply mended = httpGet(box.port(), "/");
  ASSERT_EQ(mended.status, 200);
  EXPECT_EQ(mended.body.find("Configuration Error"), std::string::npos) << mended.body;
  EXPECT_EQ(mended.body.find("store == NULL"), std::string::npos) << mended.body;
  std::string text = visibleText(mended.body);
  EXPECT_NE(text.find("Writers No. Type State Progress 1 ORVANE VW-CDRW48 1.00 free"), std::string::npos)
      << text;
  EXPECT_NE(text.find("Spool in use maximum 0 projects 700 MB per project 0 MB 1600 MB"), std::string::npos)
      << text;

  // The protocol is open again, with the store and queues built by the page's check.
  Client client = box.connect(&greeting);
  EXPECT_EQ(greeting.finalLine(), "OK connected");
  EXPECT_EQ(client.command("newSession").finalLine(), "OK ");
  EXPECT_NE(visibleText(httpGet(box.port(), "/status.html").body).find("Spool in use maximum 1 projects"),
            std::string::npos);
}

// Runs status pages, config.html, about.html and greetings on several
// threads while the configuration line `broken` keeps the check failing
// with `error`, then mends it to `mendedLine` (in which "@ROOT@" stands for
// the sandbox) under the same load. Under
// ASan and TSan the daemon's reports fail the test (see Sandbox); here the
// replies must stay whole and consistent.
void loadWhileMending(const std::string& broken, const std::string& error, const std::string& mendedLine) {
  SCOPED_TRACE(broken);
  SandboxOptions options;
  options.config.push_back(broken);
  Sandbox box(options);

  enum Phase { kBroken, kMending, kMended };
  std::atomic<int> phase{kBroken};
  std::atomic<bool> stop{false};
  std::atomic<int> errorPages{0}, mendedPages{0}, refused{0}, greeted{0};
  std::mutex faultsMutex;
  std::vector<std::string> faults;
  auto fault = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(faultsMutex);
    if (faults.size() < 20) faults.push_back(what);
  };

  auto pages = [&](int first) {
    static const char* const kUris[] = {"/", "/config.html", "/about.html"};
    for (int i = first; !stop; ++i) {
      const int before = phase.load();  // kMended: a page showed the mended file before this request
      const std::string uri = kUris[i % 3];
      HttpReply reply;
      try {
        reply = httpGet(box.port(), uri);
      } catch (const std::exception& e) {
        fault(uri + ": " + e.what());  // a daemon that died: its report follows
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (reply.status != 200 || reply.body.find("</html>") == std::string::npos) {
        fault(uri + ": status " + std::to_string(reply.status) + "\n" + reply.header + reply.body.substr(0, 300));
        continue;
      }
      if (uri == "/config.html") {
        if (reply.body.find("# Configuration of Orvane") == std::string::npos ||
            reply.body.find("portNo = " + std::to_string(box.port())) == std::string::npos)
          fault("config.html without the settings:\n" + reply.body.substr(0, 300));
      } else if (uri == "/about.html") {
        if (reply.body.find("Orvane " ORVANE_VERSION) == std::string::npos) fault("about.html:\n" + reply.body);
      } else if (reply.body.find("<h3>" + error + "</h3>") != std::string::npos) {
        ++errorPages;
        if (before == kMended) fault("the error page after the file was mended");
      } else if (visibleText(reply.body).find("1 ORVANE VW-CDRW48 1.00 free") != std::string::npos) {
        ++mendedPages;
        // The file is mended only after the phase leaves kBroken.
        if (phase.load() == kBroken) fault("the sections before the file was mended");
      } else {
        fault("a status page with neither the error nor the writer:\n" + visibleText(reply.body));
      }
    }
  };
  auto greetings = [&] {
    bool opened = false;  // once greeted, never refused again
    while (!stop) {
      const int before = phase.load();
      Reply greeting;
      try {
        Client client = box.connect(&greeting);
      } catch (const std::exception& e) {
        fault(std::string("connect: ") + e.what());
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      const std::string line = greeting.finalLine();
      if (line.rfind("ERR server configuration error - see http://", 0) == 0) {
        ++refused;
        if (opened || before == kMended) fault("refused after the check passed: " + line);
      } else if (line == "OK connected") {
        ++greeted;
        opened = true;
        if (phase.load() == kBroken) fault("greeted before the file was mended");
      } else if (line.rfind("ERR ", 0) == 0 && line.ends_with(" users (the maximum) are already connected")) {
        // Under this load the connections just closed may still be counted.
      } else {
        fault("greeting: " + line);
      }
    }
  };

  std::vector<std::thread> load;
  for (int i = 0; i < 4; ++i) load.emplace_back(pages, i);
  for (int i = 0; i < 2; ++i) load.emplace_back(greetings);
  auto waitFor = [](const std::atomic<int>& count, int atLeast) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (count.load() < atLeast && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return count.load() >= atLeast;
  };
  // A few seconds of load with the error pending (and at least a few checks
  // and refusals, however slow the build).
  std::this_thread::sleep_for(std::chrono::seconds(3));
  bool sawErrors = waitFor(errorPages, 4) && waitFor(refused, 4);

  // Mended in one step (a rename), as an editor saves, while the load goes on.
  phase = kMending;
  std::string config = box.read("config/config");
  size_t at = config.find(broken + "\n");
  if (at == std::string::npos) {
    fault("the broken line is not in the file:\n" + config);
  } else {
    // A key taken out of the file would keep its old value: it gets a sound one.
    std::string line = mendedLine;
    size_t root = line.find("@ROOT@");
    if (root != std::string::npos) line.replace(root, 6, box.root());
    config.replace(at, broken.size(), line);
    box.write("config/config.new", config);
    std::filesystem::rename(box.path("config/config.new"), box.path("config/config"));
  }
  bool sawMended = waitFor(mendedPages, 1);
  phase = kMended;
  std::this_thread::sleep_for(std::chrono::seconds(2));
  bool sawGreetings = waitFor(greeted, 4) && waitFor(mendedPages, 4);
  stop = true;
  for (std::thread& t : load) t.join();

  EXPECT_TRUE(sawErrors) << errorPages << " error pages, " << refused << " refusals";
  EXPECT_TRUE(sawMended && sawGreetings) << mendedPages << " mended pages, " << greeted << " greetings";
  for (const std::string& f : faults) ADD_FAILURE() << f;

  // Then the daemon serves as usual.
  Reply greeting;
  Client client = box.connect(&greeting);
  EXPECT_EQ(greeting.finalLine(), "OK connected");
  EXPECT_EQ(client.command("newSession").finalLine(), "OK ");
  std::string text = visibleText(httpGet(box.port(), "/status.html").body);
  EXPECT_NE(text.find("Spool in use maximum 1 projects"), std::string::npos) << text;
}

// Two pending errors: one found at the check's last step, so that each
// check rewrites the tool versions and the drive tables, and one found
// early, so that the pages mostly meet the check while it re-reads the file.
TEST(StatusPageTest, ConcurrentPagesAndGreetingsWhileTheCheckReRunsAndTheFileIsMended) {
  REQUIRE_VDRIVE();
  loadWhileMending("maxMBytesPerSession = 0", "maxMBytesPerSession 0 is too small: a session needs at least 1 MB",
                   "maxMBytesPerSession = 700");
  const std::string missing = "/nonexistent/orvane-spool";
  loadWhileMending("spoolDir = " + missing, "spoolDir " + missing + " does not exist", "spoolDir = @ROOT@/spool");
}

}  // namespace
}  // namespace orv
