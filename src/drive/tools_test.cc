// Tool discovery: the PATH search, the version and option probes on fixture
// programs, and the private cdrdao copy.
#include "drive/tools.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>

#include "base/exception.h"
#include "base/testutil.h"
#include "drive/vdrive_fixture.h"

namespace orv {
namespace {

using testutil::TempDir;
using testutil::writeScript;

using testutil::ScopedEnv;

TEST(FindInPathTest, SearchOrder) {
  TempDir dir;
  mkdir(dir.file("d1").c_str(), 0755);
  mkdir(dir.file("d2").c_str(), 0755);
  mkdir(dir.file("cwd").c_str(), 0755);
  writeScript(dir.file("d2/prog"), "#!/bin/sh\n");
  writeScript(dir.file("d1/both"), "#!/bin/sh\n");
  writeScript(dir.file("d2/both"), "#!/bin/sh\n");
  // This third "both" lies in the directory the test changes to, so the row with a leading empty
  // element has a bare-name candidate that exists and beats d2/both.
  writeScript(dir.file("cwd/both"), "#!/bin/sh\n");
  std::string d1 = dir.file("d1"), d2 = dir.file("d2");
  char oldCwd[4096];
  // The working directory belongs to the whole process, so it is kept here and put back at the
  // end. The checks in the loop are EXPECTs, which do not leave the function, so a failing row
  // still reaches the restore.
  ASSERT_NE(getcwd(oldCwd, sizeof oldCwd), nullptr);
  ASSERT_EQ(chdir(dir.file("cwd").c_str()), 0);
  struct Case {
    std::optional<std::string> path;
    const char* program;
    std::string expect;
  } cases[] = {
      {d1 + ":" + d2, "prog", d2 + "/prog"},
      {d1 + ":" + d2, "both", d1 + "/both"},
      {":" + d2, "both", "both"},  // a leading empty element tries the bare name first
      {d2 + "::" + d1, "both", d2 + "/both"},
      {d1 + ":" + d2, "./prog", "./prog"},  // a name with "/" is not searched
      {d1 + ":" + d2, "d2/prog", "d2/prog"},
      {d1, "missing", "missing"},
      {std::nullopt, "prog", "prog"},
  };
  for (const Case& c : cases) {
    // An empty optional becomes a null value, the row without PATH. The object lives for one
    // round, so each row sets its own PATH.
    ScopedEnv path("PATH", c.path ? c.path->c_str() : nullptr);
    EXPECT_EQ(findInPath(c.program), c.expect) << (c.path ? *c.path : "(unset)") << " " << c.program;
  }
  ASSERT_EQ(chdir(oldCwd), 0);
}

// Runs a probe against a fixture program; the error message, or "".
template <typename Probe>
std::string probeError(Probe probe, Config& config, std::string* version = nullptr) {
  try {
    // The branch is chosen at compile time because probeCdrecordOptions returns void, and
    // assigning its result would not compile. For a probe that returns text, `version` must not be
    // null.
    if constexpr (std::is_void_v<decltype(probe(config))>)
      probe(config);
    else
      *version = probe(config);
  } catch (const Exception& e) {
    // A throw skips the assignment above, so *version keeps the text it had. The failing rows of
    // VersionProbes rely on this when they expect the initial "mkisofs" or "cdrecord".
    return e.message();
  }
  return std::string();
}

TEST(ProbeTest, VersionProbes) {
  struct Case {
    // Picks the probe and the ToolVersions field that a row checks; both tool paths name the same
    // script in every row.
    bool cdrecord;  // else mkisofs
    // The scripts separate the failures: no output at all is "can't run" whatever the exit status,
    // good output with status 3 is "error running", and a first line of one word has no version.
    // The Cdrecord-Clone row writes to stderr, which is read too, and the tab in the genisoimage
    // row comes back as one space.
    const char* script;
    const char* error;
    const char* version;
  } cases[] = {
      {false, "echo 'mkisofs 2.01 is not what you see here.'; echo more", "", "mkisofs 2.01"},
      {false, "printf 'genisoimage\\t1.1.11 (Linux)\\n'", "", "genisoimage 1.1.11"},
      {false, "exit 0", "can't run mkisofs", "mkisofs"},
      {false, "echo 'mkisofs 2.01'; exit 3", "error running mkisofs -version", "mkisofs"},
      {false, "echo mkisofs", "can't get version of mkisofs", "mkisofs"},
      {true, "echo 'Cdrecord-Clone 3.02a09 (x86_64)' >&2", "", "Cdrecord-Clone 3.02a09"},
      {true, "exit 1", "can't run cdrecord", "cdrecord"},
      {true, "echo 'Wodim'", "can't get version of cdrecord", "cdrecord"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string tool = dir.file("tool");
    writeScript(tool, std::string("#!/bin/sh\n") + c.script + "\n");
    Config config;
    config.mkisofsPath = tool;
    config.findItem("cdrecordPath")->set(tool);
    // Fresh for each row, so a version read by an earlier row cannot pass for the initial text.
    ToolVersions versions;
    if (c.cdrecord) {
      EXPECT_EQ(probeError(probeCdrecordVersion, config, &versions.cdrecord), c.error) << c.script;
      EXPECT_EQ(versions.cdrecord, c.version) << c.script;
    } else {
      EXPECT_EQ(probeError(probeMkisofsVersion, config, &versions.mkisofs), c.error) << c.script;
      EXPECT_EQ(versions.mkisofs, c.version) << c.script;
    }
  }
  Config config;
  // Nothing exists at this path, and the message is the same as for a program that prints nothing.
  config.mkisofsPath = dir.file("missing");
  std::string version;
  EXPECT_EQ(probeError(probeMkisofsVersion, config, &version), "can't run mkisofs");
}

TEST(ProbeTest, GracetimeAndMpg123) {
  TempDir dir;
  std::string tool = dir.file("tool");
  Config config;
  config.findItem("cdrecordPath")->set(tool);
  config.mpg123Path = tool;

  // The option line goes to stderr and the script exits with 1; the probe must find the line all
  // the same and report no error.
  writeScript(tool, "#!/bin/sh\necho 'Options:'; echo '\tgracetime=#\tset the grace time' >&2; exit 1\n");
  ASSERT_EQ(probeError(probeCdrecordOptions, config), "");
  EXPECT_EQ(config.getActiveInt("gracetime"), 2);
  EXPECT_FALSE(config.findItem("gracetime")->untouched);

  // A second Config is needed because the first now has gracetime set. The help text here offers
  // another option ending in "=#", which must leave the value at 9 and the item untouched.
  Config plain;
  plain.findItem("cdrecordPath")->set(tool);
  writeScript(tool, "#!/bin/sh\necho '\ttimeout=#'\n");
  ASSERT_EQ(probeError(probeCdrecordOptions, plain), "");
  EXPECT_EQ(plain.getActiveInt("gracetime"), 9);
  EXPECT_TRUE(plain.findItem("gracetime")->untouched);

  // Two lines match and the last one wins, so 1.25.10 is expected and not 0.59r. The exit status
  // of 1 is no error here, since the program did print something.
  writeScript(tool, "#!/bin/sh\necho 'Version 0.59r'; echo x; echo 'Version 1.25.10 (2023)'; exit 1\n");
  std::string mpg123;
  ASSERT_EQ(probeError(probeMpg123Version, config, &mpg123), "");
  EXPECT_EQ(mpg123, "1.25.10");
  // Current releases write the word in lower case after a tab.
  writeScript(tool, "#!/bin/sh\nprintf '\\tversion 1.31.2; written and copyright by ...\\n'; echo '  --version  give name'\n");
  ASSERT_EQ(probeError(probeMpg123Version, config, &mpg123), "");
  // The later "--version  give name" line also contains "version " but must not replace the number
  // already found.
  EXPECT_EQ(mpg123, "1.31.2");

  writeScript(tool, "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(probeError(probeMpg123Version, config, &mpg123), "cannot run mpg123 (" + tool + ")");
}

// The set-user-ID copy is made only with setuidTools on and only from a
// program that root alone may change (links resolved); what was done comes
// back as a line for the log.
TEST(InstallCdrdaoTest, SetuidCopyOnlyOfRootsOwnProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "a set-user-ID root copy needs root";
  constexpr uid_t kOther = 4242;
  struct Case {
    const char* name;
    uid_t owner;
    // Against the accepted 0755, 0775 adds the group's write bit (020) and 0757 that of others
    // (002). Both rows keep root as owner, so the mode alone must cause the refusal.
    mode_t mode;
    bool link;  // cdrdaoPath names a symbolic link to the program
    bool installed;
  } cases[] = {
      {"root's program", 0, 0755, false, true},
      {"through a link", 0, 0755, true, true},
      {"another user's (a multi-call stand-in)", kOther, 0755, false, false},
      {"the same through a link", kOther, 0755, true, false},
      {"group may write", 0, 0775, false, false},
      {"others may write", 0, 0757, false, false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    mkdir(dir.file("tools").c_str(), 0755);
    mkdir(dir.file("home").c_str(), 0755);
    const std::string program = dir.file("tools/cdrdao.real");
    writeScript(program, "#!/bin/sh\necho cdrdao copy\n", c.mode);
    ASSERT_EQ(chown(program.c_str(), c.owner, 0), 0);
    // chmod is not subject to the umask, so the write bits under test are there; with a umask of
    // 022, a file created with 0775 would end up as 0755.
    ASSERT_EQ(chmod(program.c_str(), c.mode), 0);
    std::string named = program;
    if (c.link) {
      named = dir.file("tools/cdrdao");
      ASSERT_EQ(symlink(program.c_str(), named.c_str()), 0);
    }
    // The copy takes its base name from cdrdaoPath as configured, not from the resolved program:
    // through the link tools/cdrdao, the contents of cdrdao.real land in home/bin/cdrdao.
    const std::string target = dir.file("home/bin/") + (c.link ? "cdrdao" : "cdrdao.real");
    // A stale copy (here a tree) of an earlier start goes in every case.
    mkdir(dir.file("home/bin").c_str(), 0700);
    // A directory with a file in it cannot be removed by a plain unlink, so the clean-up has to
    // take a whole tree. The 0700 given to bin above lets the later check see it become 0755.
    mkdir(target.c_str(), 0700);
    writeScript(target + "/old", "x");

    Config config;
    config.cdrdaoPath = named;
    config.homeDir = dir.file("home");
    // Differs from the program's group 0, which shows that the copy's group comes from the
    // configuration and not from the source.
    config.groupId = 4343;
    ASSERT_TRUE(config.setuidTools) << "the default";
    const std::string note = installCdrdao(config);

    struct stat st {};
    if (c.installed) {
      EXPECT_EQ(config.cdrdaoPath, target) << c.name;
      EXPECT_EQ(testutil::readText(target), testutil::readText(program)) << c.name;
      // lstat does not follow links, so the next check proves that the target is itself a regular
      // file.
      ASSERT_EQ(lstat(target.c_str(), &st), 0) << c.name;
      EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
      // 04710 is set-user-ID, all rights for the owner, execute for the group and nothing for
      // others. The mask drops the file type bits.
      EXPECT_EQ(st.st_mode & 07777, 04710u) << c.name;
      EXPECT_EQ(st.st_uid, 0u) << c.name;
      EXPECT_EQ(st.st_gid, 4343u) << c.name;
      EXPECT_EQ(note, "installCdrdao: installed " + target + " from " + program +
                          ", owner 0, group 4343, mode 4710")
          << c.name;
      ASSERT_EQ(stat(dir.file("home/bin").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u) << c.name;
    } else {
      EXPECT_EQ(config.cdrdaoPath, named) << c.name;
      // The stale tree must go even when the source is refused, or an earlier copy would outlive
      // the refusal.
      EXPECT_NE(lstat(target.c_str(), &st), 0) << c.name << ": a copy is there";
      EXPECT_EQ(note, "installCdrdao: no set-user-ID copy: Cannot trust " + program + " to run as root.")
          << c.name;
      // The environment check reports the same, with the mends.
      try {
        // Gets the name as configured, possibly the link, while the message is expected to name
        // the program it resolves to.
        checkSetuidSource(config, named);
        ADD_FAILURE() << c.name << ": accepted";
      } catch (const Exception& e) {
        EXPECT_EQ(e.message(), "Cannot trust " + program + " to run as root.") << c.name;
        EXPECT_NE(e.hint().find("[chown root " + program), std::string::npos) << e.hint();
        EXPECT_NE(e.hint().find("<b>setuidTools=off</b>"), std::string::npos) << e.hint();
      }
    }
  }

  // A program that is not found changes nothing.
  TempDir dir;
  Config missing;
  missing.cdrdaoPath = dir.file("tools/none");
  missing.homeDir = dir.file("home2");
  installCdrdao(missing);
  EXPECT_EQ(missing.cdrdaoPath, dir.file("tools/none"));
  // home2 was never created, and the call must not create it when there is nothing to install.
  EXPECT_NE(access(dir.file("home2").c_str(), F_OK), 0);
}

// The group route: no set-user-ID copy at all, cdrdao runs as found, and
// the copy of an earlier start with setuidTools on is removed.
TEST(InstallCdrdaoTest, NoCopyWithSetuidToolsOff) {
  if (geteuid() != 0) GTEST_SKIP() << "a set-user-ID root copy needs root";
  TempDir dir;
  mkdir(dir.file("home").c_str(), 0755);
  const std::string program = dir.file("cdrdao");
  writeScript(program, "#!/bin/sh\n", 0755);
  Config config;
  config.cdrdaoPath = program;
  config.homeDir = dir.file("home");
  config.setuidTools = false;
  EXPECT_EQ(installCdrdao(config),
            "installCdrdao: no set-user-ID copy (setuidTools is off); cdrdao runs as " + program);
  EXPECT_EQ(config.cdrdaoPath, program);
  EXPECT_NE(access(dir.file("home/bin").c_str(), F_OK), 0) << "bin was made for nothing";

  config.setuidTools = true;
  installCdrdao(config);
  ASSERT_EQ(config.cdrdaoPath, dir.file("home/bin/cdrdao"));
  // The install stored the copy's path here. Setting the program again stands for a new start that
  // reads the configured path, and its base name "cdrdao" is what leads to the old copy.
  config.cdrdaoPath = program;
  config.setuidTools = false;
  EXPECT_EQ(installCdrdao(config),
            "installCdrdao: no set-user-ID copy (setuidTools is off); cdrdao runs as " + program +
                "; removed " + dir.file("home/bin/cdrdao"));
  EXPECT_NE(access(dir.file("home/bin/cdrdao").c_str(), F_OK), 0);
}

// homeDir may be the service user's: a bin that is a link, or is not
// root's, takes no set-user-ID file.
TEST(InstallCdrdaoTest, BinMustBeRootsOwnDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "a set-user-ID root copy needs root";
  TempDir dir;
  mkdir(dir.file("home").c_str(), 0755);
  mkdir(dir.file("elsewhere").c_str(), 0755);
  const std::string program = dir.file("cdrdao");
  writeScript(program, "#!/bin/sh\n", 0755);
  for (bool link : {true, false}) {
    std::string bin = dir.file("home/bin");
    if (link) {
      // The link leads to a directory that is root's own with mode 0755, so the refusal can come
      // from the link alone. In the other round bin is a real directory and the owner is what
      // differs.
      ASSERT_EQ(symlink(dir.file("elsewhere").c_str(), bin.c_str()), 0);
    } else {
      ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
      ASSERT_EQ(chown(bin.c_str(), 4242, 4242), 0);
    }
    Config config;
    config.cdrdaoPath = program;
    config.homeDir = dir.file("home");
    EXPECT_EQ(installCdrdao(config),
              "installCdrdao: no set-user-ID copy: " + bin + " is no directory of root's")
        << link;
    EXPECT_EQ(config.cdrdaoPath, program) << link;
    EXPECT_NE(access(dir.file("elsewhere/cdrdao").c_str(), F_OK), 0) << link;
    EXPECT_NE(access((bin + "/cdrdao").c_str(), F_OK), 0) << link;
    // Removes the link itself and not the directory it names, which frees the name for the second
    // round.
    std::filesystem::remove_all(bin);
  }
}

TEST(PrepareLogFilesTest, LinksAreNotFollowed) {
  TempDir dir;
  writeScript(dir.file("target"), "secret", 0600);
  ASSERT_EQ(symlink(dir.file("target").c_str(), dir.file("log").c_str()), 0);
  writeScript(dir.file("connects"), "", 0600);
  struct stat before {};
  // stat follows the link, so this records the owner of the file behind "log", the one that must
  // not change.
  ASSERT_EQ(stat(dir.file("target").c_str(), &before), 0);
  Config config;
  config.logDir = dir.path();
  // Root can give files away, so another user's ID makes a change visible. An ordinary user
  // cannot, and uses its own IDs.
  config.userId = geteuid() == 0 ? 4242 : geteuid();
  config.groupId = geteuid() == 0 ? 4242 : getegid();
  prepareLogFiles(config);
  struct stat after {};
  ASSERT_EQ(stat(dir.file("target").c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, before.st_uid);
  // The regular file is the counterpart to the link: its owner must be the service user
  // afterwards.
  ASSERT_EQ(stat(dir.file("connects").c_str(), &after), 0);
  EXPECT_EQ(after.st_uid, config.userId);
}

}  // namespace
}  // namespace orv
