// Tests of the configuration: setting keys from text, device lists, line
// splitting, the file reader's first-error rule, the created files and the
// written file reading back unchanged.
#include "config/config.h"

#include <gtest/gtest.h>
#include <strings.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/format.h"
#include "base/testutil.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testutil::readText;
using testutil::writeText;

// A temp directory per test, removed even when the test fails; HOME is
// restored because setting homeDir exports it.
class ConfigTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_.file(name); }
  static std::string errorOf(Config& c, const std::string& key, const std::string& value) {
    try {
      c.setItem(key, value);
    } catch (const Exception& e) {
      return e.message();
    }
    return "";
  }

  testutil::ScopedEnv home_{"HOME"};
  testutil::TempDir dir_;
};

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& e : list) out += (out.empty() ? "" : ";") + e;
  return out;
}

struct SetCase {
  const char* pre[2];  // an earlier key/value line, or {nullptr, nullptr}
  const char* key;
  const char* value;
  const char* error;  // "" for success
  std::string (*probe)(const Config&);
  const char* expected;  // probe result after the line (also after a failure)
};

std::string str(int v) { return std::to_string(v); }

TEST_F(ConfigTest, SetItemTable) {
  const SetCase cases[] = {
      // Items: case-insensitive lookup, typed parsing, untouched cleared.
      {{}, "PORTNO", "2000", "", [](const Config& c) { return str(c.getActiveInt("portNo")); }, "2000"},
      {{}, "portNo", "2000", "", [](const Config& c) { return str(c.findItem("portNo")->untouched); }, "0"},
      {{},
       "gracetime",
       "abc",
       "invalid integer <abc>",
       [](const Config& c) { return str(c.getActiveInt("gracetime")); },
       "9"},
      {{},
       "gracetime",
       "abc",
       "invalid integer <abc>",
       [](const Config& c) { return str(c.findItem("gracetime")->untouched); },
       "1"},
      {{},
       "simulation",
       "yes",
       "invalid boolean",
       [](const Config& c) { return str(c.getActiveBoolean("simulation")); },
       "0"},
      {{}, "useutf8", "ON", "", [](const Config& c) { return str(c.getActiveBoolean("useUTF8")); }, "1"},
      {{},
       "cdrecordPath",
       "/opt/cdrecord",
       "",
       [](const Config& c) { return c.getActiveValue("cdrecordPath"); },
       "/opt/cdrecord"},
      {{}, "SMTPserver", "", "", [](const Config& c) { return c.getActiveValue("SMTPserver"); }, ""},
      // Fixed integers: strtol rules, "auto", the minimum of reservedMBytes.
      {{"maxOpenSessions", "5"},
       "maxOpenSessions",
       "AUTO",
       "",
       [](const Config& c) { return str(c.maxOpenSessions); },
       "0"},
      {{},
       "maxOpenSessions",
       "3x",
       "invalid integer value",
       [](const Config& c) { return str(c.maxOpenSessions); },
       "0"},
      {{}, "maxCopies", "", "", [](const Config& c) { return str(c.maxCopies); }, "0"},
      {{}, "defaultSpeed", " +12", "", [](const Config& c) { return str(c.defaultSpeed); }, "12"},
      {{}, "maxSpeed", "-3", "", [](const Config& c) { return str(c.maxSpeed); }, "-3"},
      {{}, "maxSpeed", " ", "invalid integer value", [](const Config& c) { return str(c.maxSpeed); }, "8"},
      {{},
       "maxSpeed",
       "99999999999",
       "invalid integer value",
       [](const Config& c) { return str(c.maxSpeed); },
       "8"},
      {{}, "reservedMBytes", "5", "", [](const Config& c) { return str(c.reservedMBytes); }, "10"},
      {{}, "reservedMBytes", "25", "", [](const Config& c) { return str(c.reservedMBytes); }, "25"},
      {{"reservedMBytes", "25"},
       "reservedMBytes",
       "x",
       "invalid integer value",
       [](const Config& c) { return str(c.reservedMBytes); },
       "25"},
      {{}, "statusPortNo", "8080", "", [](const Config& c) { return str(c.statusPortNo); }, "8080"},
      {{},
       "statusPortNo",
       "70000",
       "invalid integer value",
       [](const Config& c) { return str(c.statusPortNo); },
       "0"},
      // Log switches raise logLevel, never lower it.
      {{"logLevel", "2"}, "logVerbose", "on", "", [](const Config& c) { return str(c.logLevel); }, "4"},
      {{"logLevel", "6"}, "logVerbose", "on", "", [](const Config& c) { return str(c.logLevel); }, "6"},
      {{"logLevel", "2"}, "logVerbose", "off", "", [](const Config& c) { return str(c.logLevel); }, "2"},
      {{}, "logSubProcess", "true", "", [](const Config& c) { return str(c.logLevel); }, "5"},
      {{}, "logRequests", "1", "", [](const Config& c) { return str(c.logLevel); }, "3"},
      {{}, "logRequests", "maybe", "invalid boolean", [](const Config& c) { return str(c.logLevel); }, "1"},
      // Fixed Booleans and texts, any case of the key.
      {{}, "mp3DECODING", "off", "", [](const Config& c) { return str(c.MP3decoding); }, "0"},
      {{}, "imageOnTheFly", "", "invalid boolean", [](const Config& c) { return str(c.imageOnTheFly); }, "1"},
      {{}, "organization", "", "", [](const Config& c) { return c.organization; }, ""},
      {{},
       "eMailOnError",
       "ops@example.org",
       "",
       [](const Config& c) { return c.eMailOnError.value_or("<unset>"); },
       "ops@example.org"},
      {{}, "logoURL", "x", "", [](const Config& c) { return c.logoURL.value_or("<unset>"); }, "x"},
      {{}, "cdrdaoArgs", "--driver x", "", [](const Config& c) { return c.cdrdaoArgs; }, "--driver x"},
      {{}, "exportArchive", "off", "", [](const Config& c) { return str(c.exportArchive); }, "0"},
      // Extension keys.
      {{}, "OrvprioPath", "/x/prio", "", [](const Config& c) { return c.OrvprioPath; }, "/x/prio"},
      {{}, "verifyPath", "/x/check", "", [](const Config& c) { return c.verifyPath; }, "/x/check"},
      {{}, "rawDevicePrefix", "/dev/sg", "", [](const Config& c) { return c.rawDevicePrefix; }, "/dev/sg"},
      {{}, "setuidTools", "off", "", [](const Config& c) { return str(c.setuidTools); }, "0"},
      // Lists and aliases.
      {{},
       "CDwriters",
       "0,1,0;1,2,3",
       "",
       [](const Config& c) { return joined(c.CDwriters); },
       "0,1,0;1,2,3"},
      {{},
       "CDwriters",
       " 0, 1, 0 ; 1,2,3",
       "",
       [](const Config& c) { return joined(c.CDwriters); },
       "0,1,0;1,2,3"},
      {{}, "CDwriters", "0,1", "invalid value", [](const Config& c) { return joined(c.CDwriters); }, ""},
      {{"CDwriters", "2,0,0"},
       "CDwriters",
       "0,1,0;bad",
       "invalid value",
       [](const Config& c) { return joined(c.CDwriters); },
       "2,0,0"},
      {{"CDwriters", "2,0,0"},
       "CDwriters",
       "auto",
       "",
       [](const Config& c) { return joined(c.CDwriters); },
       "2,0,0"},
      {{"CDwriter", "2,0,0"},
       "cdrecordDevArg",
       "3,0,0",
       "",
       [](const Config& c) { return joined(c.CDwriters); },
       "2,0,0;3,0,0"},
      {{}, "CDROM", "1,0,0", "", [](const Config& c) { return joined(c.CDROMs); }, "1,0,0"},
      {{}, "ftpPubDir", "/srv/pub", "", [](const Config& c) { return c.exportDir; }, "/srv/pub"},
      // Users and groups.
      {{}, "user", "root", "", [](const Config& c) { return c.user + ":" + str(c.userId); }, "root:0"},
      {{}, "group", "root", "", [](const Config& c) { return c.group + ":" + str(c.groupId); }, "root:0"},
      {{"user", "root"},
       "user",
       "no_such_user_orv",
       "unknown user: no_such_user_orv",
       [](const Config& c) { return c.user; },
       "root"},
      {{"group", "root"},
       "group",
       "no_such_group_orv",
       "unknown group: no_such_group_orv",
       [](const Config& c) { return c.group; },
       "root"},
      // Refused and unknown keys.
      {{},
       "speed",
       "4",
       "use defaultSpeed and maxSpeed",
       [](const Config& c) { return str(c.defaultSpeed); },
       "4"},
      {{}, "imageFile", "x", "now internal, remove line", [](const Config&) { return std::string(); }, ""},
      {{}, "MKISOFSMARG", "x", "now internal, remove line", [](const Config&) { return std::string(); }, ""},
      {{},
       "maxStoreMBs",
       "9",
       ": use maxMBytesInSpoolDir (see Orvane/config.eg)",
       [](const Config& c) { return str(c.maxMBytesInSpoolDir); },
       "1600"},
      {{}, "noSuchKey", "1", "unknown symbol", [](const Config&) { return std::string(); }, ""},
      {{}, "#logLevel", "3", "unknown symbol", [](const Config& c) { return str(c.logLevel); }, "1"},
  };
  for (const SetCase& t : cases) {
    SCOPED_TRACE(
        format("%s=%s (after %s=%s)", t.key, t.value, t.pre[0] ? t.pre[0] : "-", t.pre[1] ? t.pre[1] : "-"));
    Config c(path("config"));
    if (t.pre[0]) {
      ASSERT_EQ(errorOf(c, t.pre[0], t.pre[1]), "");
    }
    EXPECT_EQ(errorOf(c, t.key, t.value), t.error);
    EXPECT_EQ(t.probe(c), t.expected);
  }
}

TEST_F(ConfigTest, HomeDirExportsHome) {
  Config c(path("config"));
  c.setItem("homeDir", "/srv/orvane-home");
  EXPECT_EQ(c.homeDir, "/srv/orvane-home");
  EXPECT_STREQ(getenv("HOME"), "/srv/orvane-home");
}

TEST_F(ConfigTest, ParseDeviceListKeepsAtMostTen) {
  std::vector<std::string> list;
  Config::parseDeviceList("0,0,0;0,1,0;0,2,0;0,3,0;0,4,0;0,5,0;0,6,0;0,7,0;0,8,0", list);
  ASSERT_EQ(list.size(), 9u);
  Config::parseDeviceList("1,0,0", list);
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list.back(), "1,0,0");
  try {
    Config::parseDeviceList("2,0,0", list);
    ADD_FAILURE() << "an 11th entry was accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "invalid value");
  }
  EXPECT_EQ(list.size(), 10u);

  // A value naming eleven refuses all of them.
  std::vector<std::string> fresh;
  EXPECT_THROW(
      Config::parseDeviceList("0,0,0;0,1,0;0,2,0;0,3,0;0,4,0;0,5,0;0,6,0;0,7,0;0,8,0;0,9,0;1,0,0", fresh),
      Exception);
  EXPECT_TRUE(fresh.empty());

  const struct {
    const char* text;
    const char* expected;  // nullptr: "invalid value"
  } cases[] = {
      {"AUTO", ""},        {"-1,+2,3", "-1,2,3"}, {"0,1,0trailing", "0,1,0"}, {"0,1,0;", nullptr},
      {"0 ,1,0", nullptr}, {"", nullptr},         {"a,b,c", nullptr},         {"0,1,0;;1,1,1", nullptr},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.text);
    std::vector<std::string> l;
    if (t.expected) {
      Config::parseDeviceList(t.text, l);
      EXPECT_EQ(joined(l), t.expected);
    } else {
      EXPECT_THROW(Config::parseDeviceList(t.text, l), Exception);
      EXPECT_TRUE(l.empty());
    }
  }
}

TEST(SplitLine, Table) {
  const struct {
    const char* line;
    const char* key;
    const char* value;
  } cases[] = {
      {"maxCopies 5\n", "maxCopies", "5"},
      {"maxCopies = 5\n", "maxCopies", "5"},
      {"maxCopies=5", "maxCopies", "5"},
      {"\t maxCopies\t= =\t5 \t\n", "maxCopies", "5"},
      {"# comment = x\n", "", ""},
      {"  # indented\n", "#", "indented"},
      {"key\n", "key", ""},
      {"=value\n", "", "value"},
      {"key value with # and = inside  \n", "key", "value with # and = inside"},
      {"key value\r\n", "key", "value\r"},
      {"\n", "", ""},
      {"   \t\n", "", ""},
      {"", "", ""},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(t.line)));
    KeyValue kv = splitLine(t.line);
    EXPECT_EQ(kv.key, t.key);
    EXPECT_EQ(kv.value, t.value);
  }
}

TEST_F(ConfigTest, GetterErrors) {
  Config c(path("config"));
  const struct {
    int getter;  // 0 value, 1 int, 2 boolean
    const char* name;
    const char* message;
  } cases[] = {
      {1, "cdrecordPath", "invalid item in getActiveInt"},
      {0, "portNo", "invalid item in getActiveValue"},
      {2, "gracetime", "invalid item in getActiveBoolean"},
      {0, "logLevel", "logLevel does not exist"},
      {1, "nothing", "nothing does not exist"},
      {2, "", " does not exist"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    try {
      if (t.getter == 0) c.getActiveValue(t.name);
      if (t.getter == 1) c.getActiveInt(t.name);
      if (t.getter == 2) c.getActiveBoolean(t.name);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.message(), t.message);
    }
  }
}

TEST_F(ConfigTest, ItemTableSortedAndUnique) {
  Config c(path("config"));
  ASSERT_EQ(c.items().size(), 13u);
  for (size_t i = 1; i < c.items().size(); ++i)
    EXPECT_LT(strcasecmp(c.items()[i - 1].name.c_str(), c.items()[i].name.c_str()), 0);
  for (const ConfigItem& item : c.items()) {
    EXPECT_TRUE(item.untouched) << item.name;
    EXPECT_EQ(c.findItem(item.name), &item);
  }
  EXPECT_EQ(c.getActiveInt("MAXVERIFYSPEED"), 64);
  EXPECT_EQ(c.getActiveValue("dvdplusrw_formatpath"), "dvd+rw-format");
  EXPECT_EQ(c.findItem("verify"), nullptr);
  try {
    c.addItem("GRACETIME", 1);
    ADD_FAILURE() << "duplicate accepted";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "GRACETIME already exists");
  }
  c.addItem("aaaFirst", std::string("x"));
  EXPECT_EQ(c.items().front().name, "aaaFirst");
  EXPECT_EQ(c.getActiveValue("AAAFIRST"), "x");
}

// Items are views on the Config that holds them: a copy, a moved-to and an
// assigned Config each read and set their own members and flags, never the
// source's.
TEST_F(ConfigTest, ItemsOfACopyViewTheCopy) {
  Config original(path("config"));
  original.addItem("extra", 1);
  Config copy(original);
  copy.findItem("portNo")->set(2000);
  copy.findItem("extra")->set(5);
  EXPECT_EQ(copy.portNo(), 2000);
  EXPECT_FALSE(copy.findItem("portNo")->untouched);
  EXPECT_EQ(copy.getActiveInt("extra"), 5);
  EXPECT_EQ(original.portNo(), 12411);
  EXPECT_TRUE(original.findItem("portNo")->untouched);
  EXPECT_EQ(original.getActiveInt("extra"), 1);

  Config assigned(path("other"));
  assigned = copy;
  assigned.setItem("gracetime", "4");
  EXPECT_EQ(assigned.getActiveInt("portNo"), 2000);
  EXPECT_TRUE(assigned.gracetimeSet());
  EXPECT_FALSE(copy.gracetimeSet());

  Config moved(std::move(assigned));
  moved.findItem("cdrecordPath")->set(std::string("/x/cdrecord"));
  EXPECT_EQ(moved.cdrecordPath(), "/x/cdrecord");
  EXPECT_EQ(moved.gracetime(), 4);
  EXPECT_EQ(copy.cdrecordPath(), "cdrecord");

  // A value of another type is refused and leaves the setting untouched.
  EXPECT_THROW(original.findItem("gracetime")->set(std::string("9")), Exception);
  EXPECT_TRUE(original.findItem("gracetime")->untouched);
  EXPECT_EQ(original.gracetime(), 9);
}

// The typed setters of what the tool check finds count as set, as the file does.
TEST_F(ConfigTest, SetFlagsOfTheTypedModel) {
  Config c(path("config"));
  EXPECT_FALSE(c.gracetimeSet());
  EXPECT_FALSE(c.maxVerifySpeedSet());
  c.setGracetime(2);
  EXPECT_TRUE(c.gracetimeSet());
  EXPECT_EQ(c.getActiveInt("gracetime"), 2);
  c.setItem("MAXVERIFYSPEED", "8");
  EXPECT_TRUE(c.maxVerifySpeedSet());
  EXPECT_EQ(c.maxVerifySpeed(), 8);
  c.setGrowisofsPath("/g");
  c.setDVDplusRWFormatPath("/f");
  EXPECT_EQ(c.getActiveValue("growisofsPath"), "/g");
  EXPECT_FALSE(c.findItem("DVDplusRW_formatPath")->untouched);
  EXPECT_EQ(c.DVDplusRWFormatPath(), "/f");
}

// The listing the environment check logs: every item by name in any-case
// order, Booleans as true and false.
TEST_F(ConfigTest, ListingOfTheItems) {
  Config c(path("config"));
  c.setItem("useUTF8", "on");
  c.setItem("SMTPserver", "mail.example");
  std::string text;
  for (const auto& [name, value] : c.listing()) text += name + "=" + value + ";";
  EXPECT_EQ(
      text,
      "audioCDSupport=true;cdrecordPath=cdrecord;DVDplusRW_formatPath=dvd+rw-format;gracetime=9;"
      "growisofsPath=growisofs;maxVerifySpeed=64;overburnSupport=false;overburnSupportArgs=-dao "
      "-overburn;PelorinDir=Pelorin;portNo=12411;simulation=false;SMTPserver=mail.example;useUTF8=true;");
}

// readLines, the loop of both the reader and `Orvane -t`: every failing line
// is reported with its number while the others are set.
TEST_F(ConfigTest, ReadLinesReportsEveryFailingLine) {
  Config c(path("config"));
  std::vector<std::string> errors;
  c.readLines("maxCopies 5\n# note\n\nspeed 4\nportNo x\n  logLevel = 3\nnoSuchKey\nmaxSpeed=12",
              [&](const std::string& e) { errors.push_back(e); });
  EXPECT_EQ(c.maxCopies, 5);
  EXPECT_EQ(c.logLevel, 3);
  EXPECT_EQ(c.maxSpeed, 12);
  const std::string file = path("config");
  EXPECT_EQ(errors, (std::vector<std::string>{
                        "error in " + file + ": line 4: \"speed=4\": use defaultSpeed and maxSpeed",
                        "error in " + file + ": line 5: \"portNo=x\": invalid integer <x>",
                        "error in " + file + ": line 7: \"noSuchKey=\": unknown symbol",
                    }));
}

TEST_F(ConfigTest, PathsAndDefaults) {
  Config c("/etc/Orvane/config");
  EXPECT_EQ(c.configDir, "/etc/Orvane/");
  EXPECT_EQ(c.accountsFile, "/etc/Orvane/accounts");
  EXPECT_EQ(c.greetingFile, "/etc/Orvane/greeting");
  EXPECT_EQ(c.waitForCDFile, "/etc/Orvane/waitForCD");
  Config bare("config");
  EXPECT_EQ(bare.configDir, "");
  EXPECT_EQ(bare.greetingFile, "greeting");
  EXPECT_EQ(c.maxOpenSessions, 0);
  EXPECT_EQ(c.cdrdaoArgs, "--source-driver generic-mmc-raw --driver generic-mmc");
  EXPECT_FALSE(c.eMailOnError.has_value());
  EXPECT_TRUE(c.CDwriters.empty());
  // The default user and group resolve, or fall back to ID 0 and its name.
  if (c.userId == 0) {
    EXPECT_NE(c.user, "cdwriter");
  }
  if (c.groupId == 0) {
    EXPECT_NE(c.group, "cdwriter");
  }
}

TEST_F(ConfigTest, ReaderReportsOnlyTheFirstErrorWithFileAndLine) {
  std::string file = path("config");
  writeText(file,
            "# a comment\n"
            "maxCopies 5\n"
            "\n"
            "speed 4\n"
            "logLevel = 3\n"
            "  # indented\n"
            "CDwriters 0,1,0\n"
            "organization " +
                std::string(1100, 'o') + "\n" + "maxSpeed=12");
  writeText(path("greeting"), "hello\n");
  writeText(path("waitForCD"), "wait\n");
  Config c(file);
  c.CDwriters.push_back("9,9,9");  // the reader empties the lists first
  try {
    c.load();
    ADD_FAILURE() << "no error thrown";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "error in " + file + ": line 4: \"speed=4\": use defaultSpeed and maxSpeed");
  }
  EXPECT_EQ(c.maxCopies, 5);
  EXPECT_EQ(c.logLevel, 3);
  EXPECT_EQ(joined(c.CDwriters), "0,1,0");
  // The long line was read as two: the first 1023 bytes, then the rest.
  EXPECT_EQ(c.organization, std::string(1023 - 13, 'o'));
  EXPECT_EQ(c.maxSpeed, 12);
  EXPECT_EQ(readText(path("greeting")), "hello\n");  // existing notice files are kept

  // A clean read throws nothing.
  writeText(file, "maxCopies 7\n");
  EXPECT_NO_THROW(c.load());
  EXPECT_EQ(c.maxCopies, 7);
  EXPECT_EQ(c.logLevel, 3);  // keys no longer in the file keep their values
}

TEST_F(ConfigTest, FreshDirectoryGetsItsFilesAndReadsThemBack) {
  std::string file = path("config");
  Config c(file);
  EXPECT_NO_THROW(c.load());

  std::string text = readText(file);
  EXPECT_EQ(text, "# Configuration of Orvane\n# See config.html for details\n\n" + c.render(false));
  EXPECT_EQ(readText(path("greeting")),
            "Welcome to Orvane.\n\nThis is the contents of " + path("greeting") + ".\n");
  EXPECT_EQ(readText(path("waitForCD")),
            "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes "
            "minutes.\nPlease insert a CD-R(W) and wait until it is ejected!\n\nThis is the "
            "contents of " +
                path("waitForCD") + ".\n");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_write, fs::perms::none);

  Config again(file);
  EXPECT_NO_THROW(again.load());
  EXPECT_EQ(again.render(false), c.render(false));
  EXPECT_EQ(readText(file), text);  // an existing file is not rewritten
}

TEST_F(ConfigTest, EmptyFilesAreRecreated) {
  writeText(path("config"), "");
  writeText(path("greeting"), "");
  Config c(path("config"));
  c.load();
  EXPECT_NE(readText(path("config")).find("maxCopies=10\n"), std::string::npos);
  EXPECT_NE(readText(path("greeting")).find("Welcome to Orvane."), std::string::npos);
}

// The file made at first start is written as a new file and renamed into
// place: an empty file there is replaced, never written into (a second
// name of it stays empty), and no temporary file is left beside it. The
// later re-reads write no configuration file at all, empty or missing.
TEST_F(ConfigTest, FirstStartRenamesANewFileAndReReadsNeverWriteIt) {
  const std::string file = path("config");
  writeText(file, "");
  ASSERT_EQ(::link(file.c_str(), path("second-name").c_str()), 0);
  Config c(file);
  c.load();
  EXPECT_EQ(readText(file), "# Configuration of Orvane\n# See config.html for details\n\n" + c.render(false));
  EXPECT_EQ(readText(path("second-name")), "") << "the empty file was written into";
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.path())) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"config", "greeting", "second-name", "waitForCD"}));
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

  writeText(file, "");  // as an editor leaves it for a moment
  EXPECT_NO_THROW(c.reread());
  EXPECT_EQ(readText(file), "");
  fs::remove(file);
  try {
    c.reread();
    ADD_FAILURE() << "no error thrown";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "can't open configFile " + file);
  }
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(ConfigTest, UncreatableFilesAreReported) {
  std::string file = path("missing/config");
  Config c(file);
  try {
    c.load();
    ADD_FAILURE() << "no error thrown";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "can't create configFile " + file);
  }
}

TEST_F(ConfigTest, WrittenFileReadsBackUnchanged) {
  Config c(path("config"));
  const char* lines[][2] = {
      {"audioCDSupport", "off"},
      {"burnProof", "on"},
      {"simulation", "on"},
      {"user", "root"},
      {"group", "root"},
      {"portNo", "2000"},
      {"statusPortNo", "12412"},
      {"maxOpenConnections", "3"},
      {"exportDir", "/e x"},
      {"homeDir", "/h"},
      {"logDir", "/l"},
      {"spoolDir", "/s"},
      {"maxMBytesInSpoolDir", "5"},
      {"reservedMBytes", "33"},
      {"CDROMs", "1,0,0"},
      {"CDwriters", "0,1,0;0,2,0"},
      {"defaultSpeed", "2"},
      {"maxSpeed", "16"},
      {"cdrecordPath", "/x/cdrecord"},
      {"growisofsPath", "g"},
      {"mpg123Path", "m"},
      {"anonymousUse", "off"},
      {"cdrecordArgs", "-v -x"},
      {"eMailOnError", "a@b.c"},
      {"logLevel", "7"},
      {"maxCopies", "0"},
      {"organization", "Org # 1"},
      {"removeSessions", "on"},
      {"showUsers", "off"},
      {"waitForCD", "3"},
  };
  for (auto& l : lines) c.setItem(l[0], l[1]);
  std::string rendered = c.render(false);
  EXPECT_NE(rendered.find("\n#logoURL=http://localhost/logo.png\n"), std::string::npos);
  EXPECT_NE(rendered.find("\neMailOnError=a@b.c\n"), std::string::npos);
  writeText(path("config"), rendered);

  Config back(path("config"));
  EXPECT_NO_THROW(back.load());
  EXPECT_EQ(back.render(false), rendered);
  EXPECT_EQ(back.render(true), c.render(true));
}

TEST_F(ConfigTest, DefaultRenderings) {
  Config c(path("config"));
  std::string expected =
      "\n# 1. Features\n\n"
      "audioCDSupport=on\nburnProof=off\ncdrdao=off\ncopySupport=on\nimageOnTheFly=on\n"
      "laser=on\nMP3decoding=on\nsimulation=off\nverify=on\n"
      "\n# 2. Server\n\n"
      "group=" +
      c.group + "\nuser=" + c.user +
      "\n"
      "portNo=12411\nstatusPortNo=0\nmaxOpenConnections=10\n"
      "\n# 3. Directories\n\n"
      "exportDir=/etc/Orvane/export\nhomeDir=/home/Orvane\nlogDir=/var/log/Orvane\n"
      "spoolDir=/var/spool/Orvane\n"
      "\n# 4. Cache\n\n"
      "maxMBytesInSpoolDir=1600\nmaxMBytesPerSession=800\nmaxOpenSessions=auto\n"
      "reservedMBytes=10\n"
      "\n# 5. CD-ROM(s) and CD-writer(s)\n\n"
      "CDROMs=auto\nCDwriters=auto\ndefaultSpeed=4\nmaxSpeed=8\n"
      "\n# 6. Programs\n\n"
      "cdrdaoPath=cdrdao\ncdrecordPath=cdrecord\nDVDplusRW_formatPath=dvd+rw-format\n"
      "growisofsPath=growisofs\nmkisofsPath=mkisofs\nmpg123Path=mpg123\n"
      "\n# 7. Options\n\n"
      "anonymousUse=on\ncdrecordArgs=\n#debug=Process,Server::noDisc()\n"
      "#defaultFilesDir=/etc/Orvane/default_files\nejectOnDone=on\nejectOnReservation=on\n"
      "#eMailOnError=root@localhost\nlogLevel=1\n#logoURL=http://localhost/logo.png\n"
      "maxCopies=10\norganization=unknown\nremoveSessions=off\nshowUsers=on\nwaitForCD=10\n";
  EXPECT_EQ(c.render(false), expected);

  std::string html = c.configHtml();
  EXPECT_EQ(html.rfind("<html>\n<head><title>Configuration of Orvane</title></head><body>\n\n"
                       "<h1># Configuration of Orvane</h1>\n\n<h2># 1. Features</h2>\n"
                       "audioCDSupport = on<br>\n",
                       0),
            0u);
  EXPECT_EQ(html.find("user = "), std::string::npos);  // the service user stays off the page
  EXPECT_NE(html.find("<h2># 2. Server</h2>\nportNo = 12411<br>\n"), std::string::npos);
  EXPECT_NE(html.find("waitForCD = 10<br>\n</body>\n</html>\n"), std::string::npos);

  // Setting maxOpenSessions or the commented examples does not change their lines.
  c.setItem("maxOpenSessions", "4");
  c.setItem("debug", "Store");
  EXPECT_NE(c.render(false).find("\nmaxOpenSessions=auto\n"), std::string::npos);
  EXPECT_NE(c.render(false).find("\n#debug=Process,Server::noDisc()\n"), std::string::npos);
}

TEST_F(ConfigTest, ApplyLogSettings) {
  Config c(path("config"));
  c.setItem("logLevel", "6");
  c.setItem("debug", "Process");
  Log l;
  c.applyLogSettings(l);
  EXPECT_EQ(l.level(), 6);
  EXPECT_TRUE(l.traceEnabled("Process"));
}

// The shipped example documents every key and is accepted line by line.
TEST_F(ConfigTest, ExampleConfigurationIsComplete) {
  std::string example = readText(std::string(ORVANE_SOURCE_DIR) + "/data/config.eg");
  ASSERT_FALSE(example.empty());
  Config c(path("config"));
  std::set<std::string> keys;
  std::istringstream in(example);
  std::string line, previous;
  for (int n = 1; std::getline(in, line); ++n, previous = line) {
    // "#key=value" is a key shown commented out; other "#" lines are prose.
    bool commented = line.rfind("#", 0) == 0;
    if (commented && (line.rfind("# ", 0) == 0 || line.find('=') == std::string::npos)) continue;
    KeyValue kv = splitLine(commented ? line.substr(1) : line);
    if (kv.key.empty()) continue;
    keys.insert(kv.key);
    EXPECT_EQ(previous.rfind("# ", 0), 0u) << "no comment line before line " << n << ": " << line;
    if (commented || kv.key == "user" || kv.key == "group") continue;  // cdwriter may not exist
    EXPECT_EQ(errorOf(c, kv.key, kv.value), "") << "line " << n << ": " << line;
  }
  std::istringstream written(c.render(false));
  while (std::getline(written, line)) {
    KeyValue kv = splitLine(line.rfind("#", 0) == 0 ? line.substr(1) : line);
    if (line.find('=') != std::string::npos) {
      EXPECT_TRUE(keys.count(kv.key)) << kv.key;
    }
  }
  for (const ConfigItem& item : c.items()) EXPECT_TRUE(keys.count(item.name)) << item.name;
  for (const char* k : {"OrvprioPath", "verifyPath", "rawDevicePrefix", "setuidTools", "cdrdaoArgs",
                        "exportArchive", "logRequests", "logSubProcess", "logVerbose", "mkisofsArgs"})
    EXPECT_TRUE(keys.count(k)) << k;
}

}  // namespace
}  // namespace orv
