// The status page in a real browser: headless Chromium loads the page of a
// running daemon while its writer is busy with a slow burn of the virtual
// drive and a second burn waits for it, in English and in German; the test
// reads the rendered sections from the browser's DOM and keeps a screenshot
// of each page in the build folder (test-artefacts/) for a person to look
// at, checking that each is a picture of the page's size with content.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/sys.h"
#include "base/testutil.h"
#include "client/client.h"
#include "tests/system/http_get.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

using testutil::TempDir;

struct BrowserRun {
  bool finished = false;  // ended by itself within the time limit
  int status = -1;
  std::string out;     // standard output (the DOM for --dump-dom)
  std::string errors;  // standard error, for the failure message
};

// Runs headless Chromium once on `url` with `extra` arguments and a fresh
// profile; a run that takes longer than two minutes is killed.
BrowserRun runChromium(const std::string& chromium, const std::string& url,
                       const std::vector<std::string>& extra) {
  TempDir profile;
  std::vector<std::string> args = {chromium,
                                   "--headless",
                                   "--disable-gpu",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile.path()};
  // Chromium's own sandbox refuses to run as root.
  if (geteuid() == 0) args.push_back("--no-sandbox");
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(url);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string errorsPath = profile.file("stderr");
  int pipeFds[2];
  BrowserRun run;
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return run;
  Fd readEnd(pipeFds[0]), writeEnd(pipeFds[1]);
  pid_t pid = fork();
  if (pid < 0) return run;
  if (pid == 0) {
    dup2(writeEnd.get(), 1);
    int err = ::open(errorsPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err >= 0) dup2(err, 2);
    // In a process group of its own, so that its helpers go with it.
    setpgid(0, 0);
    execv(argv[0], argv.data());
    _exit(127);
  }
  writeEnd.reset();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  char buffer[8192];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pollOne(readEnd.get(), POLLIN, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = retryEintr([&] { return ::read(readEnd.get(), buffer, sizeof buffer); });
    if (n <= 0) {
      run.finished = true;
      break;
    }
    run.out.append(buffer, static_cast<size_t>(n));
  }
  if (!run.finished) kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  tryReadFile(errorsPath, &run.errors);
  return run;
}

// The sections of a rendered status page, in page order: for each
// <section>, its visible text.
std::vector<std::string> sectionTexts(const std::string& dom) {
  std::vector<std::string> out;
  for (size_t at = 0; (at = dom.find("<section", at)) != std::string::npos;) {
    size_t end = dom.find("</section>", at);
    if (end == std::string::npos) break;
    out.push_back(visibleText(dom.substr(at, end - at)));
    at = end;
  }
  return out;
}

// Checks that `png` is a PNG of `width` x `height` pixels that holds a page:
// a window of one colour compresses to a few kilobytes, the rendered status
// page to far more.
void expectScreenshot(const std::string& png, uint32_t width, uint32_t height, const BrowserRun& run) {
  std::string image;
  ASSERT_TRUE(tryReadFile(png, &image)) << "no screenshot " << png << ": " << run.errors;
  ASSERT_GT(image.size(), 24u) << png;
  EXPECT_EQ(image.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8)) << png;
  auto bigEndian = [&](size_t at) {
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = v << 8 | static_cast<unsigned char>(image[at + k]);
    return v;
  };
  EXPECT_EQ(image.substr(12, 4), "IHDR") << png;
  EXPECT_EQ(bigEndian(16), width) << png;
  EXPECT_EQ(bigEndian(20), height) << png;
  EXPECT_GT(image.size(), 30000u) << png << " looks empty";
}

// A disc history of earlier runs (the "sessions" record file): three written
// discs of 700 MB, and a failed one whose user name carries markup.
const char* kHistory =
    "20261218 09:15:02 alice@10.0.0.5       09:15:02 09:21:40  734003200 S OK\n"
    "20261218 11:40:10 bob@10.0.0.7         11:40:10 11:47:02  734003200 S OK\n"
    "20261219 08:05:55 alice@10.0.0.5       08:05:55 08:12:31  734003200 S OK\n"
    "20261219 18:02:11 <b>eve</b>@10.0.0.9  18:02:11 18:02:40       1000 S write error\n";

struct Language {
  const char* name;            // the screenshot's suffix
  const char* acceptLanguage;  // what the browser sends
  const char* title;
  const char* stamp;                  // the toolbar's counter of page views, before its figure
  const char* bytesTitle;             // the title of a 700 MB disc's size: the exact figure
  std::vector<std::string> sections;  // the expected text of each section, as patterns
};

TEST(BrowserTest, StatusPageWithABusyWriterRendersInEnglishAndGerman) {
  std::string chromium = findProgram("chromium");
  if (chromium.empty()) GTEST_SKIP() << "chromium is not installed";
  if (!haveVirtualDrive()) GTEST_SKIP() << "the virtual drive is not built";

  SandboxOptions options;
  options.readers = 1;
  options.scale = 1;  // real drive speed: at speed 1 a megabyte takes about 7 seconds
  options.files = {{"log/sessions", kHistory}};
  Sandbox box(options);

  // A second client burns a 24 MB disc at speed 1 and leaves it running.
  Client burner = box.connect();
  ASSERT_TRUE(burner.command("newSession").ok());
  ASSERT_TRUE(burner.putFile("big.bin", std::string(24 << 20, 'x')).ok());
  ASSERT_TRUE(burner.command("setSpeed 1").ok());
  Reply started = burner.command("burnSession offline");
  ASSERT_EQ(started.finalLine(), "OK burning offline");
  burner.close();

  // A third waits for the writer, its connection left open and quiet.
  Client waiter = box.connect();
  ASSERT_TRUE(waiter.command("newSession").ok());
  ASSERT_TRUE(waiter.putFile("small.bin", std::string(1 << 20, 'y')).ok());
  waiter.send("burnSession\n");

  // The writer is busy once the page shows it writing with some progress.
  std::smatch m;
  const std::regex writing("1 ORVANE VW-CDRW48 1\\.00 writing \\(cdrecord\\) ([0-9]+)%");
  std::string text;
  for (int i = 0; i < 600; ++i) {
    text = visibleText(httpGet(box.port(), "/status.html").body);
    if (std::regex_search(text, m, writing) && std::stoi(m[1]) > 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  ASSERT_TRUE(std::regex_search(text, m, writing) && std::stoi(m[1]) > 0) << text << "\n" << box.logText();
  const std::regex queued(
      "Writer 2 unknown burnSession 1 [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}");
  for (int i = 0; i < 600 && !std::regex_search(text, queued); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    text = visibleText(httpGet(box.port(), "/status.html").body);
  }
  ASSERT_TRUE(std::regex_search(text, queued)) << text << "\n" << box.logText();

  const std::string writer = "1 ORVANE VW-CDRW48 1\\.00 ";
  const std::string lastDiscs =
      "4 2026-12-19 18:02 <b>eve</b>@10\\.0\\.0\\.9 1 KB write error "
      "3 2026-12-19 08:05 alice@10\\.0\\.0\\.5 700\\.0 MB OK "
      "2 2026-12-18 11:40 bob@10\\.0\\.0\\.7 700\\.0 MB OK "
      "1 2026-12-18 09:15 alice@10\\.0\\.0\\.5 700\\.0 MB OK";
  const std::string since = "[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}";
  const Language languages[] = {
      {"en",
       "en-US,en",
       "Orvane - Status",
       "Page views [0-9]+ · [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}",
       "title=\"734003200 bytes\"",
       {"Writers No\\. Type State Progress " + writer + "writing \\(cdrecord\\) [0-9]+%",
        "Readers No\\. Name State 1 ORVANE VR-CDROM52 free",
        "Jobs Drive Job User Kind Phase Progress Time left Writer 1 1 unknown burnSession writing [0-9]+% "
        "([0-9]{2}:[0-9]{2}:[0-9]{2}|-) Reader 1 no job Waiting for Job User Kind Rank Waiting since "
        "Writer 2 unknown burnSession 1 " +
            since + " Clients waiting for a spool slot 0",
        "Connections and projects in use maximum Connections [0-9]+ 10 Projects [0-9]+ [0-9]+",
        "Spool in use maximum 2 projects 800 MB per project [0-9]+ MB 1600 MB",
        "Statistics since start overall Discs written 0 3 Written 0 MB 2\\.05 GB",
        "Last discs Disc no\\. Date User Size Result " + lastDiscs}},
      {"de",
       "de-DE,de",
       "Orvane - Status",
       "Seitenaufrufe [0-9]+ · [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}",
       "title=\"734003200 Bytes\"",
       {"Brenner Nr\\. Typ Zustand Fortschritt " + writer + "schreibt \\(cdrecord\\) [0-9]+%",
        "Laufwerke Nr\\. Name Zustand 1 ORVANE VR-CDROM52 frei",
        "Aufträge Gerät Auftrag Benutzer Art Schritt Fortschritt Restzeit Brenner 1 1 unbekannt Disc brennen "
        "schreibt [0-9]+% ([0-9]{2}:[0-9]{2}:[0-9]{2}|-) Laufwerk 1 kein Auftrag Wartet auf Auftrag Benutzer "
        "Art "
        "Platz Wartet seit Brenner 2 unbekannt Disc brennen 1 " +
            since + " Auf einen Platz im Spoolbereich wartende Clients 0",
        "Verbindungen und Projekte belegt höchstens Verbindungen [0-9]+ 10 Projekte [0-9]+ [0-9]+",
        "Spoolbereich belegt höchstens 2 Projekte 800 MB je Projekt [0-9]+ MB 1600 MB",
        "Statistik seit Start insgesamt Gebrannte Discs 0 3 Geschrieben 0 MB 2\\.05 GB",
        "Letzte Discs Disc-Nr\\. Datum Benutzer Größe Ergebnis " + lastDiscs}},
  };

  // The screenshots stay in the build folder; where it cannot be written
  // (a build of another user) they are made and checked all the same.
  std::string artefacts = buildDir() + "/test-artefacts";
  std::error_code error;
  fs::create_directories(artefacts, error);
  TempDir unkept;
  if (error || access(artefacts.c_str(), W_OK) != 0) {
    std::printf("note: %s cannot be written; the screenshots are not kept\n", artefacts.c_str());
    artefacts = unkept.path();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(box.port()) + "/";
  for (const Language& language : languages) {
    SCOPED_TRACE(language.name);
    std::string lang = std::string("--accept-lang=") + language.acceptLanguage;
    BrowserRun dom = runChromium(chromium, url, {lang, "--dump-dom"});
    ASSERT_TRUE(dom.finished) << "chromium did not end:\n" << dom.errors;
    ASSERT_EQ(dom.status, 0) << dom.errors;

    EXPECT_NE(dom.out.find(std::string("<title>") + language.title + "</title>"), std::string::npos)
        << dom.out;
    EXPECT_NE(dom.out.find("<div class=\"problem\"><!-- status --></div>"), std::string::npos)
        << "no configuration problem: " << dom.out;
    EXPECT_TRUE(std::regex_search(visibleText(dom.out), std::regex(language.stamp))) << visibleText(dom.out);
    EXPECT_NE(dom.out.find(language.bytesTitle), std::string::npos) << dom.out;
    // The markup in the user name arrived as text, not as an element.
    EXPECT_EQ(dom.out.find("<b>eve</b>"), std::string::npos) << dom.out;
    // The progress bar is as wide as the percent shown beside it.
    std::smatch bar;
    ASSERT_TRUE(std::regex_search(dom.out, bar,
                                  std::regex("([0-9]+)%<div class=\"progress\"><div class=\"progress-bar\" "
                                             "style=\"width:([0-9]+)%\"></div></div>")))
        << dom.out;
    EXPECT_EQ(bar[1], bar[2]);

    std::vector<std::string> sections = sectionTexts(dom.out);
    ASSERT_EQ(sections.size(), language.sections.size()) << dom.out;
    for (size_t i = 0; i < sections.size(); ++i)
      EXPECT_TRUE(std::regex_match(sections[i], std::regex(language.sections[i])))
          << "section " << i + 1 << ":\n  shown:    " << sections[i]
          << "\n  expected: " << language.sections[i];

    std::string png = artefacts + "/status_" + language.name + ".png";
    fs::remove(png);
    BrowserRun shot = runChromium(
        chromium, url, {lang, "--hide-scrollbars", "--window-size=1280,1500", "--screenshot=" + png});
    ASSERT_TRUE(shot.finished) << shot.errors;
    expectScreenshot(png, 1280, 1500, shot);
  }
  // The narrow layout of a phone, kept for a look.
  const std::string narrowPng = artefacts + "/status_de_narrow.png";
  fs::remove(narrowPng);
  BrowserRun narrow = runChromium(
      chromium, url,
      {"--accept-lang=de-DE,de", "--hide-scrollbars", "--window-size=390,1500", "--screenshot=" + narrowPng});
  EXPECT_TRUE(narrow.finished) << narrow.errors;
  expectScreenshot(narrowPng, 390, 1500, narrow);
  waiter.close();
}

}  // namespace
}  // namespace orv
