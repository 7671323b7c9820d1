// Tests of page building: every template marker with its condition, the
// shared parts, translations, and the default pages of data/.
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "base/exception.h"
#include "base/string.h"
#include "base/version.h"
#include "web/http_server.h"
#include "web/page_markers.h"
#include "web/page_text.h"
#include "web/web_test_support.h"

namespace orv {
namespace {

using testutil::writeText;

class PageTest : public ::testing::Test {
 protected:
  PageTest() {
    config_ = webtest::configIn(dir_);
    config_->findItem("portNo")->set(4711);
    configs_ = std::make_unique<ConfigHolder>(config_);
    status_ = std::make_unique<Status>(*configs_, source_);
    server_ = std::make_unique<HTTPServer>(*configs_, *status_, metrics_);
    writeText(file("head"), "<head><!--H-->");
    writeText(file("header"), "<body><!--HEADER-->");
    writeText(file("footer"), "<!--FOOTER--></body>");
  }
  std::string file(const std::string& name) const { return dir_.file(name); }
  std::string root() const { return config_->configDir; }

  // Builds `name` (a file of the temp dir) as the page `uri`.
  std::string build(const std::string& name, const std::string& text, const std::string& uri = "/x.html",
                    const std::vector<std::string>& languages = {}, const std::string& host = "",
                    int interval = 0) {
    writeText(file(name), text);
    HTTPRequest request;
    request.method = "GET";
    request.host = host;
    for (const std::string& l : languages) request.acceptLanguage.add(l);
    return server_->buildPage(file(name), request, uri, interval);
  }

  testutil::TempDir dir_;
  webtest::FakeSource source_;
  std::shared_ptr<Config> config_;
  std::unique_ptr<ConfigHolder> configs_;
  Metrics metrics_;
  std::unique_ptr<Status> status_;
  std::unique_ptr<HTTPServer> server_;
};

TEST_F(PageTest, PlainMarkers) {
  writeText(file("Pelorin/i18n/Messages_de_AT.properties"), "");
  config_->logoURL = "/org.png";
  std::string page = build("x.html",
                           "@CONFIGDIR@|@AUTHOR@|@AUTHORHOME@|<!-- logo -->|@LANGUAGE@_@COUNTRY@|@LOCALES@|"
                           "@SERVER@|@PORT@|@PRODUCT@|@PROJECTHOME@|@VERSION@|<time/>|<yyyy/>-<mm/>-<dd/>",
                           "/x.html", {"fr;q=0.5", "de-at"}, "srv");
  std::regex form(
      "(.*)\\|(.*)\\|(.*)\\|<img align=\"right\" src=\"/org.png\">\\|de_AT\\|de_AT, fr\\|srv\\|4711\\|"
      "Orvane\\|(.*)\\|" ORVANE_VERSION "\\|\\d\\d:\\d\\d:\\d\\d\\|\\d{4}-\\d\\d-\\d\\d");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(page, m, form)) << page;
  EXPECT_EQ(m[1], root());
  EXPECT_EQ(m[2], HTTPServer::kAuthor);
  EXPECT_EQ(m[3], HTTPServer::kAuthorHome);
  EXPECT_EQ(m[4], HTTPServer::kProjectHome);
}

TEST_F(PageTest, ConditionsOfMarkers) {
  // No host: @SERVER@ stays; no logoURL: the comment stays; no <dd/>: the
  // year and month stay.
  EXPECT_EQ(build("x.html", "@SERVER@ <!-- logo --> <yyyy/><mm/> @COUNTRY@"),
            "@SERVER@ <!-- logo --> <yyyy/><mm/> @COUNTRY@");
  // @STATUSNO@, the sections and the config listing belong to their pages.
  EXPECT_EQ(build("x.html", "@STATUSNO@ <!-- writers --> <!-- config -->"), "@STATUSNO@ <!-- writers --> <!-- config -->");
  // No language for the client: empty language and country.
  EXPECT_EQ(build("x.html", "[@LANGUAGE@][@COUNTRY@]", "/x.html", {"de"}), "[][]");
  std::string counts = build("x.html", "<!-- StringBufferExisting -->/<!-- StringBufferNo -->");
  size_t slash = counts.find('/');
  ASSERT_NE(slash, std::string::npos);
  EXPECT_LE(std::stol(counts.substr(0, slash)), std::stol(counts.substr(slash + 1)));
}

TEST_F(PageTest, SharedPartsAndRefresh) {
  EXPECT_EQ(build("x.html", "<html><head></head><body>b</body></html>"),
            "<html><head><!--H--></head><body><!--HEADER-->b<!--FOOTER--></body></html>");
  EXPECT_EQ(build("x.html", "<head>", "/status.html", {}, "h", 7),
            "<head>\n<meta http-equiv=\"Refresh\" content=\"7; url=http://h:4711/status.html?interval=7\"><!--H-->");
  // A head part without "<head>" leaves no place for the refresh element.
  writeText(file("head"), "<!--no head tag-->");
  EXPECT_EQ(build("x.html", "<head>", "/x.html", {}, "h", 7), "<!--no head tag-->");
  // An empty part leaves the tag alone.
  writeText(file("header"), "");
  EXPECT_EQ(build("x.html", "<body>x</body>"), "<body>x<!--FOOTER--></body>");
  // A page with <body> needs the footer.
  std::filesystem::remove(file("footer"));
  EXPECT_THROW(build("x.html", "<body>x</body>"), Exception);
}

TEST_F(PageTest, LocalizedPartsAndTranslation) {
  writeText(file("header_de"), "<body>[kopf]");
  writeText(file("messages"), "greeting = Hello @PRODUCT@\ncolour = red\n");
  writeText(file("messages_de"), "greeting = Hallo\n");
  EXPECT_EQ(build("x.html", "<body><i18n>greeting</i18n> <i18n>colour</i18n></body>", "/x.html", {"de"}),
            "<body>[kopf]Hallo red<!--FOOTER--></body>");
  // Placeholders that appear only inside a translation stay as they are.
  EXPECT_EQ(build("x.html", "<i18n>greeting</i18n>", "/x.html", {"en"}), "Hello @PRODUCT@");
}

TEST_F(PageTest, Utf8Recoding) {
  EXPECT_EQ(build("x.html", "charset=utf-8 Gr\xF6\xDF" "e"), "charset=utf-8 Gr\xC3\xB6\xDF" "e");
  EXPECT_EQ(build("x.html", "latin1 Gr\xF6"), "latin1 Gr\xF6");
}

TEST_F(PageTest, AboutAndConfigPages) {
  source_.tools.cdrecord = "cdrecord 2.01";
  source_.tools.mpg123 = "1.31.2";
  std::string about = build("about.html", "only has to exist", "/about.html");
  EXPECT_EQ(about.rfind("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\"", 0), 0u);
  EXPECT_NE(about.find("<title>Orvane - About</title>"), std::string::npos);
  EXPECT_NE(about.find("<head><!--H-->"), std::string::npos);  // the shared parts apply
  EXPECT_NE(about.find("cdrecord 2.01"), std::string::npos);
  EXPECT_NE(about.find("mkisofs"), std::string::npos);
  EXPECT_NE(about.find("mpg123 1.31.2"), std::string::npos);
  EXPECT_NE(about.find(HTTPServer::kAuthor), std::string::npos);
  source_.tools.mpg123.clear();
  EXPECT_EQ(build("about.html", "", "/about.html").find("mpg123"), std::string::npos);

  std::string config = build("config.html", "<!-- config -->", "/config.html");
  EXPECT_NE(config.find("<h1># Configuration of Orvane</h1>"), std::string::npos);
  EXPECT_NE(config.find("portNo = 4711<br>"), std::string::npos);
}

TEST_F(PageTest, TextFromPeersIsShownAsItIs) {
  // Names a client or a browser chose that look like markers of the table
  // (ones that come after the section in it) stay as they are.
  config_->showUsers = true;
  status_->addDisc("20240101", "10:00:00", "@VERSION@@PORT@", 1, "OK @CONFIGDIR@ @SERVER@");
  source_.writerRows = {{"@PRODUCT@", DriveState::Reserved, "@AUTHOR@", source_.clock + 60, 0}};
  std::string page = build("status.html", "<!-- sessions --><!-- writers -->|@SERVER@", "/status.html", {},
                           "@LOCALES@:@PORT@");
  EXPECT_NE(page.find(">@VERSION@@PORT@<"), std::string::npos) << page;
  EXPECT_NE(page.find(">OK @CONFIGDIR@ @SERVER@<"), std::string::npos) << page;
  EXPECT_NE(page.find(">@PRODUCT@<"), std::string::npos) << page;
  EXPECT_NE(page.find("by @AUTHOR@"), std::string::npos) << page;
  EXPECT_TRUE(endsWith(page, "|@LOCALES@:@PORT@")) << page;
  EXPECT_EQ(page.find(ORVANE_VERSION), std::string::npos) << page;
  EXPECT_EQ(page.find(root()), std::string::npos) << page;
  EXPECT_EQ(page.find("4711"), std::string::npos) << page;
}

// A context that counts how often each producer runs.
struct CountingPage {
  int values = 0, parts = 0;
  std::string partText = "[part @V@ <part>]";
  std::optional<std::string> value() {
    ++values;
    return "v@V@<part>";
  }
  std::optional<std::string> part() {
    ++parts;
    return partText;
  }
  std::optional<std::string> none() { return std::nullopt; }
};

constexpr PageMarker<CountingPage> kCountingMarkers[] = {
    {"@V@", &CountingPage::value},
    {"<part>", &CountingPage::part, MarkerInsert::kTemplate},
    {"@NO", &CountingPage::none},
    {"<day>", &CountingPage::value, MarkerInsert::kText, "<with>"},
};

TEST(PageFill, OnePassOverTheTable) {
  struct Case {
    const char* text;
    const char* filled;
  } cases[] = {
      // Produced text is not scanned again; each producer runs once.
      {"@V@ @V@", "v@V@<part> v@V@<part>"},
      // A template insertion is filled, its own marker left as it stands.
      {"<part><part>", "[part v@V@<part> <part>][part v@V@<part> <part>]"},
      // A marker whose producer leaves it stays, and the scan goes on within it.
      {"@NO@V@", "@NOv@V@<part>"},
      // onlyWith: replaced only in a text that holds the other marker.
      {"<day>", "<day>"},
      {"<day><with>", "v@V@<part><with>"},
      {"", ""},
      {"@V", "@V"},
  };
  for (const Case& c : cases) {
    CountingPage context;
    EXPECT_EQ(PageFill<CountingPage>(kCountingMarkers, context).fill(c.text), c.filled) << c.text;
    EXPECT_LE(context.values, 1) << c.text;
    EXPECT_LE(context.parts, 1) << c.text;
  }
}

TEST(ReplaceAll, DoesNotRescanInsertedText) {
  std::string s = "a-b-c";
  replaceAll(s, "-", "--");
  EXPECT_EQ(s, "a--b--c");
  s = "xx";
  replaceAll(s, "x", "xx");
  EXPECT_EQ(s, "xxxx");
  s = "abc";
  replaceAll(s, "", "z");
  EXPECT_EQ(s, "abc");
}

TEST(HtmlEscape, EscapesMarkupCharacters) {
  EXPECT_EQ(htmlEscape("<a href=\"x\">T&J's</a>"), "&lt;a href=&quot;x&quot;&gt;T&amp;J&#39;s&lt;/a&gt;");
  EXPECT_EQ(htmlEscape("plain caf\xC3\xA9"), "plain caf\xC3\xA9");
}

// The pages of data/: every <i18n> key they or the sections use is defined
// in every language, and the German page comes out in German.
class DataPages : public PageTest {
 protected:
  DataPages() {
    webtest::copyData(dir_, {"status.html", "about.html", "config.html", "index.html", "head", "header", "footer",
                             "messages", "messages_de", "messages_fr"});
    source_.writerRows = {{"VIRTUAL CDRW 1.0", DriveState::Writing, "", 0, 42},
                          {"VIRTUAL CDRW 1.0", DriveState::Reserved, "ann@10.0.0.2", source_.clock + 60, 0}};
    source_.readerRows = {{"VIRTUAL ROM", DriveState::Reading, "", 0, 0}};
    config_->copySupport = true;
    config_->CDROMs = {"0,1,0"};
    config_->showUsers = true;
    status_->addDisc("20240101", "10:00:00", "ann@10.0.0.2", 734003200, "OK");
  }
  std::string page(const std::string& name, const std::vector<std::string>& languages) {
    HTTPRequest request;
    request.method = "GET";
    request.host = "srv";
    for (const std::string& l : languages) request.acceptLanguage.add(l);
    return server_->buildPage(file(name), request, "/" + name, 30);
  }
};

TEST_F(DataPages, EveryKeyIsTranslated) {
  // Keys as they stand before translation: the pages, the parts and the sections.
  std::string raw;
  for (const char* name : {"status.html", "index.html", "head", "header", "footer"}) {
    raw += testutil::readText(file(name));
  }
  source_.writerRows.push_back({"x", DriveState::Blanking, "", 0, 1});
  source_.writerRows.push_back({"x", DriveState::CreatingImage, "", 0, 1});
  source_.writerRows.push_back({"x", DriveState::Fixating, "", 0, 1});
  source_.writerRows.push_back({"x", DriveState::Verifying, "", 0, 1});
  source_.writerRows.push_back({"x", DriveState::Free, "", 0, 1});
  source_.readerRows.push_back({"y", DriveState::Free, "", 0, 0});
  source_.readerRows.push_back({"y", DriveState::Reserved, "", 0, 0});
  config_->showUsers = false;
  status_->addDisc("20240101", "10:00:00", "x", 1, "OK");
  raw += status_->writers() + status_->CDROMs() + status_->connects() + status_->sessions() +
         status_->store() + status_->statistics() + status_->aboutPage() + status_->jobs();
  // The jobs at work and waiting: every kind, and a user who did not log in.
  config_->showUsers = true;
  config_->copySupport = true;
  source_.writerRows[0].job = 1;
  source_.readerRows[0].job = 2;
  source_.writerRows.push_back({"unknown", DriveState::Free, "", 0, 0});
  source_.jobRows.jobs.resize(3);
  const char* kinds[] = {"burnSession", "burnCopy", "blank"};
  for (int i = 0; i < 3; ++i) {
    source_.jobRows.jobs[static_cast<size_t>(i)].job.id = i + 1;
    source_.jobRows.jobs[static_cast<size_t>(i)].job.kind = kinds[i];
    source_.jobRows.jobs[static_cast<size_t>(i)].job.user = "unknown";
  }
  source_.jobRows.writerQueue = {3};
  raw += status_->jobs() + status_->writers();
  source_.jobRows = {};
  raw += status_->jobs();
  std::set<std::string> keys;
  std::regex tag("<i18n>(.*?)</i18n>");
  for (std::sregex_iterator i(raw.begin(), raw.end(), tag), end; i != end; ++i) keys.insert((*i)[1]);
  ASSERT_GT(keys.size(), 30u);
  std::string base = testutil::readText(file("messages"));
  for (const std::string& key : keys) EXPECT_TRUE(lookUpMessage(base, key)) << "messages lacks " << key;
  for (const char* lang : {"messages_de", "messages_fr"}) {
    std::string text = testutil::readText(file(lang));
    for (const std::string& key : keys) {
      if (startsWith(key, "color")) continue;  // colours come from the base file
      EXPECT_TRUE(lookUpMessage(text, key)) << lang << " lacks " << key;
    }
  }
}

TEST_F(DataPages, StatusPageInTwoLanguages) {
  struct Case {
    std::vector<std::string> languages;
    std::vector<std::string> texts;
  } cases[] = {
      {{"en-US", "en;q=0.8"}, {"lang=\"en\"", "Writers", "writing", "reserved", "by", "Last discs", "Discs written"}},
      {{"de-DE", "de;q=0.9", "en;q=0.5"}, {"lang=\"de\"", "Brenner", "schreibt", "reserviert", "Letzte Discs"}},
      {{"fr"}, {"lang=\"fr\"", "Graveurs", "gravure"}},
  };
  for (const Case& c : cases) {
    std::string html = page("status.html", c.languages);
    EXPECT_EQ(html.find("<i18n>"), std::string::npos) << c.languages[0];
    EXPECT_FALSE(std::regex_search(html, std::regex("@[A-Z]+@"))) << c.languages[0] << ": a marker is left";
    EXPECT_NE(html.find("style=\"width:42%\""), std::string::npos) << c.languages[0];
    EXPECT_NE(html.find("<meta http-equiv=\"Refresh\" content=\"30; url=http://srv:4711/status.html?interval=30\">"),
              std::string::npos);
    for (const std::string& t : c.texts) EXPECT_NE(html.find(t), std::string::npos) << c.languages[0] << ": " << t;
  }
  for (const char* name : {"about.html", "config.html"}) {
    std::string html = page(name, {"de"});
    EXPECT_EQ(html.find("<i18n>"), std::string::npos) << name;
    EXPECT_NE(html.find("<style>"), std::string::npos) << name;
    EXPECT_NE(html.find("Konfiguration"), std::string::npos) << name;  // the German header part
  }
}

}  // namespace
}  // namespace orv
