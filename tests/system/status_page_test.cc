// The status page of a running daemon on its client port: the page at "/"
// with the virtual writer in the browser's language, and a broken
// configuration that the page reports with its hint until it is mended.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "client/client.h"
#include "tests/system/http_get.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

#define REQUIRE_VDRIVE() \
  if (!haveVirtualDrive()) GTEST_SKIP() << "the virtual drive is not built"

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
        "Readers No. Name State 1 VR-CDROM52 free"}},
      // Chromium's German list, and a plain de ranked above French by quality.
      {"de-DE,de;q=0.9,en-US;q=0.8,en;q=0.7",
       "de",
       {"Serverstatus", "Brenner Nr. Typ Zustand Fortschritt 1 ORVANE VW-CDRW48 1.00 frei",
        "Laufwerke Nr. Name Zustand 1 VR-CDROM52 frei"}},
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

}  // namespace
}  // namespace orv
