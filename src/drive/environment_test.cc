// The environment check on a temporary tree: the steps and their messages,
// the tool check with and without set-user-ID tools, the tree checks of the
// service user's rights, the "-dummy" suffix, the slot rule, and a full pass
// against the virtual drive.
#include "drive/environment.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/testutil.h"
#include "drive/vdrive_fixture.h"

namespace orv {
namespace {

using testutil::TempDir;
using testutil::writeScript;

// Builds throwaway trees with stub tools and a configuration file, runs the checks on them and
// compares messages and resolved settings. The stubs print nothing, so a reload that passes every
// check before the probes ends with "can't run mkisofs"; several tests take that message as their
// sign of success. Only the last test gets through completely, with the virtual drive's tools. Run
// as root, the tests use a made-up service user and change file owners; run as an ordinary user,
// they skip the cases that need foreign owners.
bool runningAsRoot() { return geteuid() == 0; }

// The service user of the tests: the current user, or (as root) a made-up
// user 4242, so that the rules for other users are exercised as well.
constexpr uid_t kFakeId = 4242;
uid_t serviceUid() { return runningAsRoot() ? kFakeId : geteuid(); }
gid_t serviceGid() { return runningAsRoot() ? kFakeId : getegid(); }

// An id without an account, such as 4242 on most machines, gives a made-up name like "u4242", so
// messages and hints still have a name to show.
std::string nameOfUser(uid_t id) {
  struct passwd* pw = getpwuid(id);
  return pw ? pw->pw_name : "u" + std::to_string(id);
}
std::string nameOfGroup(gid_t id) {
  struct group* gr = getgrgid(id);
  return gr ? gr->gr_name : "g" + std::to_string(id);
}

// Sets ids and names together: the checks compare the ids, while the messages and the group lookup
// use the names.
void setServiceUser(Config& c, uid_t uid, gid_t gid) {
  c.userId = uid;
  c.groupId = gid;
  c.user = nameOfUser(uid);
  c.group = nameOfGroup(gid);
}

// An empty string stands for "no error", so a passing reload can be compared like any other.
std::string errorOf(const EnvironmentCheck& c) { return c.error ? c.error->message() : std::string(); }

// config/, home/, log/, spool/ and bin/ (with do-nothing tools) in a
// temporary folder, and a configuration file naming them.
struct Tree {
  TempDir dir;
  Tree() {
    // Mode 0700 gives the owner the read and write bits that the rights checks ask for.
    for (const char* d : {"config", "home", "log", "spool", "bin"}) mkdir(dir.file(d).c_str(), 0700);
    writeScript(dir.file("config/accounts"), "", 0600);
    writeScript(dir.file("config/greeting"), "Hello.\n", 0600);
    writeScript(dir.file("config/waitForCD"), "Wait.\n", 0600);
    for (const char* t : {"cdrecord", "cdrdao", "growisofs", "dvd+rw-format", "mkisofs", "Orvprio"})
      writeScript(bin(t), "#!/bin/sh\nexit 0\n", 0755);
  }
  std::string path(const char* p) const { return dir.file(p); }
  // Gives the full path of a tool, so a configuration that uses it does not depend on PATH.
  std::string bin(const std::string& tool) const { return dir.file("bin/" + tool); }

  // A configuration of this tree for the current user; `extra` lines follow
  // the defaults in the file (a later line wins).
  std::unique_ptr<Config> config(const std::vector<std::string>& extra = {}) const {
    std::string text = "homeDir=" + path("home") + "\nlogDir=" + path("log") + "\nspoolDir=" + path("spool") +
                       "\ncdrecordPath=" + bin("cdrecord") + "\ncdrdaoPath=" + bin("cdrdao") +
                       "\ngrowisofsPath=" + bin("growisofs") +
                       "\nDVDplusRW_formatPath=" + bin("dvd+rw-format") + "\nmkisofsPath=" + bin("mkisofs") +
                       "\nOrvprioPath=" + bin("Orvprio") + "\nverify=off\nMP3decoding=off\nsetuidTools=off\n";
    for (const std::string& line : extra) text += line + "\n";
    // Each call overwrites the same file, so configurations taken from one tree share it and a
    // reload reads what was written last.
    writeScript(path("config/config"), text, 0600);
    auto c = std::make_unique<Config>(path("config/config"));
    setServiceUser(*c, geteuid(), getegid());
    return c;
  }
};

// The MB a file system offers to users other than root, in all.
long long spaceMB(const std::string& path) {
  struct statvfs fs {};
  EXPECT_EQ(::statvfs(path.c_str(), &fs), 0) << path;
  return static_cast<long long>((fs.f_blocks - (fs.f_bfree - fs.f_bavail)) * fs.f_frsize / 1048576);
}

TEST(ReloadTest, FirstFailingStepIsTheError) {
  Tree tree;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string error;
  } cases[] = {
      {"bad line",
       {"maxCopies=many"},
       "error in " + tree.path("config/config") + ": line 13: \"maxCopies=many\": invalid integer value"},
      {"homeDir", {"homeDir=" + tree.path("nohome")}, "homeDir " + tree.path("nohome") + " does not exist"},
      {"logDir", {"logDir=" + tree.path("nolog")}, "logDir " + tree.path("nolog") + " does not exist"},
      {"spoolDir",
       {"spoolDir=" + tree.path("nospool"), "mkisofsPath=/none"},
       "spoolDir " + tree.path("nospool") + " does not exist"},
      {"reserve fills the spool",
       {"reservedMBytes=2000000000", "cdrdaoPath=" + tree.bin("none")},
       "The file system of spoolDir " + tree.path("spool") + " holds " +
           std::to_string(spaceMB(tree.path("spool"))) +
           " MB, no more than the 2000000000 MB that reservedMBytes keeps free, so every upload is refused."},
      {"cdrdao", {"cdrdao=on", "cdrdaoPath=" + tree.bin("none")}, "Cannot find " + tree.bin("none") + "."},
      {"cdrecord", {"cdrecordPath=no-such-cdrecord"}, "Cannot find no-such-cdrecord."},
      {"mkisofs", {"mkisofsPath=" + tree.bin("none")}, "Cannot find " + tree.bin("none") + "."},
      {"verify", {"verify=on", "verifyPath=" + tree.bin("none")}, "Cannot find " + tree.bin("none") + "."},
      {"probe", {}, "can't run mkisofs"},  // every check before the probes passed
  };
  for (const Case& c : cases) {
    auto config = tree.config(c.extra);
    const EnvironmentCheck found = reload(*config);
    EXPECT_EQ(errorOf(found), c.error) << c.name;
    EXPECT_EQ(config->maxOpenSessions, 0) << c.name << ": the slot rule runs only after every check";
  }

  auto config = tree.config();
  const EnvironmentCheck found = reload(*config, geteuid() + 1, getegid());
  EXPECT_EQ(errorOf(found),
            "Restart Orvane as root to set user " + config->user + " and group " + config->group + "!");
}

// A check that runs while an administrator mends the file (an editor or cp
// passes through an empty or a missing file) leaves the file as it finds it:
// the daemon's copy, with the broken value, is never written back.
TEST(ReloadTest, ConfigurationFileFoundEmptyOrMissingIsNotWritten) {
  Tree tree;
  auto config = tree.config({"maxCopies=many"});
  const std::string file = tree.path("config/config");
  EXPECT_NE(errorOf(reload(*config)).find("invalid integer value"), std::string::npos);

  writeScript(file, "", 0600);
  reload(*config);
  EXPECT_EQ(testutil::readText(file), "");
  ASSERT_EQ(::unlink(file.c_str()), 0);
  EXPECT_EQ(errorOf(reload(*config)), "can't open configFile " + file);
  EXPECT_NE(::access(file.c_str(), F_OK), 0) << "the file was created";
}

TEST(ReloadTest, ResolvedToolPaths) {
  Tree tree;
  testutil::LogCapture capture(4);
  testutil::ScopedEnv path("PATH", tree.path("bin") + ":/usr/bin:/bin");
  for (const char* t : {"cdrecord-dummy", "dvd+rw-format-dummy", "growisofs-dummy"})
    writeScript(tree.bin(t), "#!/bin/sh\n", 0755);
  mkdir(tree.path("home/bin").c_str(), 0755);
  writeScript(tree.path("home/bin/cdrdao"), "#!/bin/sh\n", 0755);

  auto config = tree.config({"simulation=on", "cdrdaoPath=cdrdao", "mkisofsPath=mkisofs"});
  // Without cdrecordPath in the file, the second reload starts from the
  // path the first one resolved.
  std::string text = testutil::readText(tree.path("config/config"));
  text.erase(text.find("cdrecordPath="),
             text.find('\n', text.find("cdrecordPath=")) + 1 - text.find("cdrecordPath="));
  writeScript(tree.path("config/config"), text, 0600);
  for (int round = 0; round < 2; ++round) {
    const EnvironmentCheck found = reload(*config);
    EXPECT_EQ(errorOf(found), "can't run mkisofs") << round;
    EXPECT_EQ(config->getActiveValue("cdrecordPath"), tree.bin("cdrecord-dummy")) << round;
    EXPECT_FALSE(config->findItem("cdrecordPath")->untouched);
    EXPECT_EQ(config->getActiveValue("growisofsPath"), tree.bin("growisofs-dummy")) << round;
    EXPECT_EQ(config->getActiveValue("DVDplusRW_formatPath"), tree.bin("dvd+rw-format-dummy")) << round;
    // The group route: cdrdao runs as found, a set-user-ID copy or not.
    EXPECT_EQ(config->cdrdaoPath, tree.bin("cdrdao")) << "setuidTools off took the private copy";
    EXPECT_EQ(config->mkisofsPath, tree.bin("mkisofs"));
  }
  if (runningAsRoot()) {
    // With set-user-ID tools the private copy wins (root as the service
    // user may run it whatever its rights).
    auto setuid = tree.config({"cdrdaoPath=cdrdao", "setuidTools=on"});
    setServiceUser(*setuid, 0, 0);
    reload(*setuid);
    EXPECT_EQ(setuid->cdrdaoPath, tree.path("home/bin/cdrdao")) << "the private copy wins";
  }
  std::string log = testutil::readText(capture.path());
  EXPECT_NE(log.find("cdrecordPath = " + tree.bin("cdrecord-dummy")), std::string::npos) << log;
  EXPECT_NE(log.find("Config::reload() started"), std::string::npos);
  EXPECT_NE(log.find("test file = <config>"), std::string::npos) << log;
  EXPECT_NE(log.find("<simulation> <true>"), std::string::npos) << log;
}

TEST(ReloadTest, RightsOfTheServiceUser) {
  // As root the service user is made up and owns the tree; as an ordinary
  // user it is that user. Either way the checks of a non-root user run.
  struct Case {
    const char* name;
    const char* file;  // made below the tree
    mode_t mode;
    bool otherOwner;  // owned by a further user (needs root)
    // Only the start is compared, because the rest holds paths and names that differ from run to
    // run.
    std::string errorStart;
  } cases[] = {
      {"all fine", nullptr, 0, false, "can't run mkisofs"},
      {"configDir", "config", 0500, false, "configDir "},
      {"accounts", "config/accounts", 0400, false, "accountsFile "},
      {"log file", "log/old", 0400, false, "logDir "},
      {"spool entry", "spool/other", 0600, true, "spoolDir "},
  };
  for (const Case& c : cases) {
    // Giving a file to a further user takes root's rights.
    if (c.otherOwner && !runningAsRoot()) continue;
    // A new tree per case, since the modes and owners changed here would disturb the next one.
    Tree tree;
    auto config = tree.config();
    if (c.file) {
      std::string p = tree.path(c.file);
      // log/old and spool/other do not exist yet and are created here; the other entries are part
      // of the tree already.
      if (access(p.c_str(), F_OK) != 0) writeScript(p, "", 0600);
      chmod(p.c_str(), c.mode);
    }
    if (runningAsRoot()) {
      // The tools are left to root. With mode 0755 they stay executable for the made-up user
      // through the others bit, so the tool checks pass and the run gets as far as the rights.
      for (const char* d : {"config", "config/accounts", "config/config", "config/greeting",
                            "config/waitForCD", "log", "spool"})
        ASSERT_EQ(chown(tree.path(d).c_str(), kFakeId, kFakeId), 0);
      if (c.file) {
        // Done after the loop above, which may have handed over the same file. The spool case ends
        // up with owner 4243, while the service user is 4242.
        ASSERT_EQ(chown(tree.path(c.file).c_str(), c.otherOwner ? kFakeId + 1 : kFakeId, kFakeId), 0);
      }
    }
    setServiceUser(*config, serviceUid(), serviceGid());
    // Passes the service user's ids as the effective ones; otherwise a root process would already
    // fail the identity check.
    const EnvironmentCheck found = reload(*config, serviceUid(), serviceGid());
    std::string error = errorOf(found);
    // In the "all fine" case the run passes the rights checks and ends at the first probe.
    EXPECT_EQ(error.substr(0, c.errorStart.size()), c.errorStart) << c.name << ": " << error;
    if (c.file) {
      ASSERT_TRUE(found.error);
      EXPECT_NE(found.error->hint().find("[chown " + config->user), std::string::npos) << c.name;
    }
    // An ordinary user cannot delete entries from a directory of mode 0500, so the write bit is
    // given back before the tree is cleaned up.
    chmod(tree.path("config").c_str(), 0700);
  }
}

// With set-user-ID tools and no private copy, the cdrdao that would run as
// root must be one only root may change: a multi-call program the service
// user can write (the virtual drive, say) is a configuration error.
TEST(ReloadTest, SetuidCdrdaoMustBeRootsAlone) {
  if (!runningAsRoot()) GTEST_SKIP() << "needs root to own files as others";
  Tree tree;
  const std::string tool = tree.bin("cdrdao");
  ASSERT_EQ(chown(tool.c_str(), kFakeId, kFakeId), 0);
  auto config = tree.config({"setuidTools=on", "cdrdao=on"});
  setServiceUser(*config, serviceUid(), serviceGid());
  const EnvironmentCheck found = reload(*config, serviceUid(), serviceGid());
  ASSERT_TRUE(found.error);
  EXPECT_EQ(errorOf(found), "Cannot trust " + tool + " to run as root.");
  EXPECT_NE(found.error->hint().find("[chown root " + tool), std::string::npos) << found.error->hint();
  EXPECT_NE(found.error->hint().find("setuidTools=off"), std::string::npos);
}

// A stand-in cdrecord whose version and option probes answer, whose bus
// scan prints `scan` and ends with `scanStatus`, and whose inquiry ends with
// `inquiryStatus`.
std::string cdrecordStandIn(const std::string& scan, int scanStatus, int inquiryStatus) {
  return "#!/bin/sh\ncase \"$*\" in\n"
         "  *-version*) echo 'Cdrecord-Test 3.02'; exit 0 ;;\n"
         "  *-help*) exit 0 ;;\n"
         "  *-scanbus*) printf '" +
         scan + "'; exit " + std::to_string(scanStatus) +
         " ;;\n"
         "  *-inq*) exit " +
         std::to_string(inquiryStatus) + " ;;\nesac\nexit 0\n";
}

// Every error of the check comes with a hint of what to do, and none tells
// the administrator to run the whole server as root.
TEST(ReloadTest, EveryErrorHasAHint) {
  const std::string writer =
      "\\t0,0,0\\t  0) '\\''ORVANE  '\\'' '\\''VW-CDRW48       '\\'' '\\''1.00'\\'' "
      "Removable CD-ROM\\n";
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    std::string cdrecord;  // the stand-in's script; "" keeps the do-nothing one
    bool otherUser;        // the check runs as another user than the configured one
    std::string error;
    std::vector<std::string> hint;  // each must be in the hint
  } cases[] = {
      {"bad line",
       {"maxCopies=many"},
       "",
       false,
       "error in ",
       {"Orvane.conf(5)", "[Orvane -t]", "let user "}},
      {"not the service user", {}, "", true, "Restart Orvane as root", {"start Orvane as root", "<b>user="}},
      {"missing folder",
       {"logDir=/nonexistent-orvane-log"},
       "",
       false,
       "logDir /nonexistent-orvane-log does not exist",
       {"[mkdir -p /nonexistent-orvane-log<br>", "<b>logDir</b>"}},
      {"missing tool",
       {"cdrecordPath=/nonexistent-cdrecord"},
       "",
       false,
       "Cannot find /nonexistent-cdrecord.",
       {"install the program", "<b>cdrecordPath</b>"}},
      {"missing verification tool",
       {"verify=on", "verifyPath=/nonexistent-check"},
       "",
       false,
       "Cannot find /nonexistent-check.",
       {"<b>verifyPath</b>", "<b>verify=off</b>"}},
      {"mkisofs answers nothing", {}, "", false, "can't run mkisofs", {"-version]", "<b>mkisofsPath</b>"}},
      {"bus scan fails",
       {},
       cdrecordStandIn("", 1, 0),
       false,
       "error running cdrecord -scanbus",
       {"-scanbus]", "usermod -a -G cdrom", "virtual drive"}},
      {"no writer",
       {},
       cdrecordStandIn("", 0, 0),
       false,
       "Cannot autodetect the CDwriter.",
       {"virtual drive"}},
      {"listed writer missing",
       {"CDwriters=0,7,0"},
       cdrecordStandIn(writer, 0, 0),
       false,
       "Cannot find writer 0,7,0",
       {"<b>CDwriters=auto</b>"}},
      {"inquiry fails",
       {},
       cdrecordStandIn(writer, 0, 1),
       false,
       "error running cdrecord dev=0,0,0 -inq",
       {"dev=0,0,0 -inq]", "<b>CDwriters</b>"}},
      {"mpg123 answers nothing",
       {"MP3decoding=on"},
       cdrecordStandIn(writer, 0, 0),
       false,
       "cannot run mpg123",
       {"<b>mpg123Path</b>", "<b>MP3decoding=off</b>"}},
      {"spool too small",
       {"maxMBytesInSpoolDir=0"},
       cdrecordStandIn(writer, 0, 0),
       false,
       "maxMBytesInSpoolDir 0 is too small",
       {"<b>maxMBytesInSpoolDir</b>"}},
  };
  for (const Case& c : cases) {
    Tree tree;
    writeScript(tree.bin("mkisofs"),
                c.cdrecord.empty() ? "#!/bin/sh\nexit 0\n" : "#!/bin/sh\necho 'mkisofs 2.01'\n", 0755);
    if (!c.cdrecord.empty()) writeScript(tree.bin("cdrecord"), c.cdrecord, 0755);
    std::vector<std::string> extra = c.extra;
    extra.push_back("mpg123Path=" + tree.bin("Orvprio"));  // a program that prints nothing
    auto config = tree.config(extra);
    const EnvironmentCheck found = c.otherUser ? reload(*config, geteuid() + 1, getegid()) : reload(*config);
    ASSERT_TRUE(found.error) << c.name;
    EXPECT_EQ(errorOf(found).substr(0, c.error.size()), c.error) << c.name << ": " << errorOf(found);
    const std::string& hint = found.error->hint();
    for (const std::string& h : c.hint)
      EXPECT_NE(hint.find(h), std::string::npos) << c.name << ": " << h << "\n" << hint;
    EXPECT_EQ(hint.find("user=root"), std::string::npos) << c.name << ": " << hint;
  }
}

// Only the tools in use are checked: cdrdao copies only with cdrdao (and
// copySupport) on, growisofs and dvd+rw-format write only on a DVD+RW
// writer. A tool that is not there is no error while nothing runs it.
TEST(ReloadTest, OnlyToolsInUseAreChecked) {
  if (!testutil::vdriveBuilt()) GTEST_SKIP() << "the virtual drive is not built";
  struct Case {
    const char* name;
    bool dvdWriter;
    std::vector<std::string> extra;
    std::string error;  // "" passes
  } cases[] = {
      {"CD writer, cdrdao off", false, {}, ""},
      {"cdrdao on without copies", false, {"cdrdao=on", "copySupport=off"}, ""},
      {"cdrdao on", false, {"cdrdao=on"}, "Cannot find /nonexistent-cdrdao."},
      {"DVD writer", true, {}, "Cannot find /nonexistent-dvd+rw-format."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> init = {"--writers", "1", "--readers", "1"};
    if (c.dvdWriter) init.push_back("--dvd");
    testutil::VirtualDrive vd(init);
    Tree tree;
    std::vector<std::string> extra = {
        "cdrecordPath=" + vd.tool("cdrecord"),        "mkisofsPath=" + vd.tool("mkisofs"),
        "rawDevicePrefix=" + vd.state() + "/dev/scd", "cdrdaoPath=/nonexistent-cdrdao",
        "growisofsPath=/nonexistent-growisofs",       "DVDplusRW_formatPath=/nonexistent-dvd+rw-format"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    auto config = tree.config(extra);
    const EnvironmentCheck found = reload(*config);
    EXPECT_EQ(errorOf(found), c.error) << c.name;
    if (found.error) {
      EXPECT_NE(found.error->hint().find("Path</b>"), std::string::npos)
          << c.name << ": " << found.error->hint();
    }
    if (c.error.empty() || c.dvdWriter) {  // the DVD tools are checked after the drives are found
      ASSERT_EQ(found.drives.writers.size(), 1u) << c.name;
      EXPECT_EQ(found.drives.writers[0].dvdPlusRW, c.dvdWriter) << c.name;
    }
  }
}

TEST(CheckToolTest, Rules) {
  enum Owner { kService, kRoot, kOther };
  struct Case {
    const char* name;
    bool setuidTools;
    Owner owner;
    bool serviceGroup;  // the file's group is the service group
    mode_t mode;
    const char* errorStart;  // "" accepted
  } cases[] = {
      // set-user-ID tools
      {"own file", true, kService, true, 0755, "Cannot run "},
      {"root, no setuid", true, kRoot, true, 0755, "Cannot run "},
      {"setuid, group x", true, kRoot, true, 04750, ""},
      {"setuid, others x", true, kRoot, false, 04701, ""},
      {"setuid, other group", true, kRoot, false, 04750, "Cannot run "},
      // plain tools: the bit that applies to the service user
      {"owner x", false, kService, false, 0700, ""},
      {"owner without x", false, kService, true, 0670, "Cannot run "},
      {"group x", false, kOther, true, 0070, ""},
      {"others x", false, kOther, false, 0001, ""},
      {"group without x", false, kOther, true, 0601, "Cannot run "},
      {"others without x", false, kOther, false, 0770, "Cannot run "},
  };
  TempDir dir;
  std::string tool = dir.file("tool");
  for (const Case& c : cases) {
    if (c.owner != kService && !runningAsRoot()) continue;
    writeScript(tool, "#!/bin/sh\n", 0600);
    Config config;
    config.setuidTools = c.setuidTools;
    setServiceUser(config, serviceUid(), serviceGid());
    if (runningAsRoot()) {
      uid_t owner = c.owner == kService ? kFakeId : c.owner == kRoot ? 0 : kFakeId + 1;
      ASSERT_EQ(chown(tool.c_str(), owner, c.serviceGroup ? kFakeId : kFakeId + 7), 0);
    }
    chmod(tool.c_str(), c.mode);
    std::string error;
    try {
      checkTool(config, tool);
    } catch (const Exception& e) {
      error = e.message() + " | " + e.hint();
    }
    EXPECT_EQ(error.substr(0, strlen(c.errorStart)), c.errorStart) << c.name << ": " << error;
    // Each refusal says what to do, and none makes the whole server root.
    EXPECT_EQ(error.find("user=root"), std::string::npos) << c.name << ": " << error;
    if (*c.errorStart) {
      EXPECT_NE(error.find(" | Try one of\n"), std::string::npos) << c.name << ": " << error;
    }
    if (*c.errorStart && c.setuidTools) {
      EXPECT_NE(error.find(" as root."), std::string::npos) << c.name;
      EXPECT_NE(error.find("<b>setuidTools=off</b>"), std::string::npos) << c.name << ": " << error;
    }
    if (*c.errorStart && !c.setuidTools) {
      EXPECT_NE(error.find(" as user " + config.user + "."), std::string::npos) << c.name;
    }
  }

  Config config;
  setServiceUser(config, serviceUid(), serviceGid());
  try {
    checkTool(config, dir.file("none"));
    ADD_FAILURE() << "a missing tool passed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.message(), "Cannot find " + dir.file("none") + ".");
    EXPECT_EQ(e.hint(), "Try one of\n<ul>\n<li>install the program</li></ul>");
  }
  try {
    checkTool(config, dir.file("none"), "mpg123Path");
    ADD_FAILURE() << "a missing tool passed";
  } catch (const Exception& e) {
    EXPECT_EQ(e.hint(), "Try one of\n<ul>\n<li>install the program</li>\n<li>set <b>mpg123Path</b> in " +
                            config.configFile + " to its path</li>\n<li>set <b>MP3decoding=off</b> in " +
                            config.configFile + "</li></ul>");
  }
  // The root service user may run anything that exists.
  writeScript(tool, "", 0600);
  setServiceUser(config, 0, 0);
  EXPECT_NO_THROW(checkTool(config, tool));
}

TEST(TreeCheckTest, CanReadWriteAndOwnedBy) {
  TempDir dir;
  std::string top = dir.file("top");
  mkdir(top.c_str(), 0700);
  mkdir((top + "/sub").c_str(), 0700);
  // Lies two levels below top, so a walk with depth 1 does not reach it.
  writeScript(top + "/sub/deep", "", 0600);
  writeScript(top + "/flat", "", 0600);
  uid_t me = geteuid();
  gid_t myGroup = getegid();
  EXPECT_TRUE(canReadWrite(top, me, myGroup, 1024));
  EXPECT_FALSE(canReadWrite(dir.file("none"), me, myGroup, 0));
  chmod((top + "/sub/deep").c_str(), 0400);
  // Mode 0400 lacks the write bit, and one such file deep in the tree is enough to fail the whole
  // walk.
  EXPECT_FALSE(canReadWrite(top, me, myGroup, 1024));
  EXPECT_TRUE(canReadWrite(top, me, myGroup, 1)) << "depth 1 looks at the entries of top only";
  chmod((top + "/sub/deep").c_str(), 0066);
  EXPECT_FALSE(canReadWrite(top + "/sub/deep", me, myGroup, 0)) << "the owner's bits apply to the owner";
  // Puts the file back in order so that it does not affect later checks.
  chmod((top + "/sub/deep").c_str(), 0600);
  if (runningAsRoot()) {
    // Another owner: the group pair, else the others pair.
    ASSERT_EQ(chown((top + "/flat").c_str(), kFakeId, kFakeId), 0);
    chmod((top + "/flat").c_str(), 0060);
    // User 0 gets no special treatment: it is not the owner, so group 4242 selects the group bits,
    // which allow both. With group 4243 the next line falls to the others bits, which are empty.
    EXPECT_TRUE(canReadWrite(top + "/flat", 0, kFakeId, 0));
    EXPECT_FALSE(canReadWrite(top + "/flat", 0, kFakeId + 1, 0));
    chmod((top + "/flat").c_str(), 0006);
    // The group matches, so its empty bits decide, although others could read and write.
    EXPECT_FALSE(canReadWrite(top + "/flat", 0, kFakeId, 0));
    EXPECT_TRUE(canReadWrite(top + "/flat", 0, kFakeId + 1, 0));
    // Back to root, because the ownership check below expects one owner for the whole tree.
    ASSERT_EQ(chown((top + "/flat").c_str(), 0, 0), 0);
  }

  EXPECT_TRUE(ownedBy(top, me));
  // A link is judged by its own owner, not its target's.
  ASSERT_EQ(symlink("/", (top + "/link").c_str()), 0);
  // For an ordinary user, following the link would lead to "/", which belongs to someone else, and
  // the result would be false.
  EXPECT_TRUE(ownedBy(top, me));
  if (runningAsRoot()) {
    ASSERT_EQ(chown((top + "/sub/deep").c_str(), kFakeId, kFakeId), 0);
    // The foreign file lies two levels down, so the answer shows that the walk goes into
    // subdirectories.
    EXPECT_FALSE(ownedBy(top, me));
  } else {
    EXPECT_FALSE(ownedBy("/", me));
  }
}

// The row 1599 / 800 with images shows the rounding: half the spool is 799, so the session drops
// to 799, and (1599 - 799) / 799 is 800 / 799, one slot. The row with 3 fixed sessions and size 0
// shows that the size is checked even when the slots are given.
TEST(SessionSlotsTest, Rule) {
  struct Case {
    int m, p;
    bool onTheFly;
    int maxOpen;
    // In the rows that expect an error these equal the inputs, because a failed call stores
    // nothing.
    int expectP, expectSlots;
    // Null means that the call must succeed, not merely that the message is not compared.
    const char* errorStart;
  } cases[] = {
      {1600, 800, true, 0, 800, 2, nullptr},
      {1600, 800, false, 0, 800, 1, nullptr},
      {1000, 800, false, 0, 500, 1, nullptr},
      {500, 800, true, 0, 500, 1, nullptr},
      {1599, 800, false, 0, 799, 1, nullptr},
      {1600, 800, true, 5, 800, 5, nullptr},
      {1600, 0, true, 0, 0, 0, "maxMBytesPerSession 0 is too small"},
      {1600, 0, false, 3, 0, 3, "maxMBytesPerSession 0 is too small"},
      {0, 800, true, 0, 800, 0, "maxMBytesInSpoolDir 0 is too small for one session"},
      {1, 800, false, 0, 800, 0, "maxMBytesInSpoolDir 1 is too small for one session and its image"},
      {-5, 800, true, 0, 800, 0, "maxMBytesInSpoolDir -5 is too small"},
  };
  for (const Case& c : cases) {
    Config config;
    config.maxMBytesInSpoolDir = c.m;
    config.maxMBytesPerSession = c.p;
    config.imageOnTheFly = c.onTheFly;
    config.maxOpenSessions = c.maxOpen;
    std::string error;
    try {
      applySessionSlots(config);
    } catch (const Exception& e) {
      error = e.message();
    }
    std::string where = std::to_string(c.m) + "/" + std::to_string(c.p) + (c.onTheFly ? " on" : " off");
    if (c.errorStart) {
      EXPECT_EQ(error.substr(0, strlen(c.errorStart)), c.errorStart) << where;
    } else {
      EXPECT_EQ(error, "") << where;
    }
    // Compared after errors too, which is how the rows show that a throw leaves the settings
    // alone.
    EXPECT_EQ(config.maxMBytesPerSession, c.expectP) << where;
    EXPECT_EQ(config.maxOpenSessions, c.expectSlots) << where;
  }
}

TEST(ReloadTest, PassesAgainstTheVirtualDrive) {
  if (!testutil::vdriveBuilt()) GTEST_SKIP() << "the virtual drive is not built";
  testutil::VirtualDrive vd({"--writers", "1", "--readers", "1"});
  Tree tree;
  // This stub has to print a version line, as MP3decoding is on and its version is probed; the
  // number is expected back without the word before it.
  writeScript(tree.bin("mpg123"), "#!/bin/sh\necho 'Version 1.25.10'\n", 0700);
  // These lines follow the defaults and so replace the stub tools; only Orvprio remains a stub.
  auto config = tree.config(
      {"cdrecordPath=" + vd.tool("cdrecord"), "cdrdaoPath=" + vd.tool("cdrdao"),
       "growisofsPath=" + vd.tool("growisofs"), "DVDplusRW_formatPath=" + vd.tool("dvd+rw-format"),
       "mkisofsPath=" + vd.tool("mkisofs"), "rawDevicePrefix=" + vd.state() + "/dev/scd", "MP3decoding=on",
       "mpg123Path=" + tree.bin("mpg123"), "maxMBytesInSpoolDir=1000", "imageOnTheFly=off"});
  const EnvironmentCheck found = reload(*config);
  // Stops the test on an error, as the drives and versions below would then be incomplete.
  ASSERT_EQ(errorOf(found), "");
  EXPECT_EQ(config->CDwriters, std::vector<std::string>{"0,0,0"});
  // Must hold before writers[0] is used below.
  ASSERT_EQ(found.drives.writers.size(), 1u);
  EXPECT_EQ(found.drives.writers[0].type, "ORVANE VW-CDRW48 1.00");
  EXPECT_EQ(found.drives.writers[0].device, vd.state() + "/dev/scd0");
  EXPECT_EQ(found.drives.writers[0].imageFile, tree.path("spool") + "/cdimage0.iso");
  EXPECT_EQ(config->CDROMs, std::vector<std::string>{"0,1,0"});
  EXPECT_EQ(found.tools.cdrecord, "Cdrecord-vdrive 3.02");
  EXPECT_NE(found.tools.mkisofs, "mkisofs");
  EXPECT_EQ(found.tools.mpg123, "1.25.10");
  EXPECT_EQ(config->getActiveInt("gracetime"), 2);
  // The spool of 1000 has to hold a session and its image, so the session is limited to 1000 / 2 =
  // 500, and (1000 - 500) / 500 leaves one slot.
  EXPECT_EQ(config->maxMBytesPerSession, 500);
  EXPECT_EQ(config->maxOpenSessions, 1);

  // A drive list that names a writer the bus does not show.
  std::string text = testutil::readText(tree.path("config/config")) + "CDwriters=0,7,0\n";
  writeScript(tree.path("config/config"), text, 0600);
  // Uses the same Config, so the reload has to pick up the added line from the file.
  const EnvironmentCheck again = reload(*config);
  EXPECT_EQ(errorOf(again), "Cannot find writer 0,7,0");
}

}  // namespace
}  // namespace orv
