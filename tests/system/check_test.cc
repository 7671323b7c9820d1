// `Orvane -t` (`--check`): the configuration check an administrator runs
// before starting the daemon. It reports every wrong line, or the problem of
// the environment with its hint, exits 0 or 1, and changes no file.
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

struct CheckRun {
  int exitStatus = -1;
  std::string out;
};

// Runs build/bin/Orvane with `option` on the configuration `config`.
CheckRun runCheck(const Sandbox& box, const std::string& config, const std::string& option = "-t") {
  int status = 0;
  std::string out = capture("OrvaneConfig=" + shellQuote(config) + " ORVANE_VDRIVE=" + shellQuote(box.path("vdrive")) +
                                " " + shellQuote(std::string(ORVANE_BUILD_DIR) + "/bin/Orvane") + " " + option +
                                " 2>&1",
                            &status);
  CheckRun run;
  run.exitStatus = status;  // -1 when it did not exit normally
  run.out = out;
  return run;
}

std::set<std::string> filesBelow(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(dir)) names.insert(e.path().string());
  return names;
}

TEST(ConfigurationCheck, GoodAndBrokenConfigurations) {
  Sandbox box;
  const std::string config = box.path("config/config");
  const std::string good = box.read("config/config");
  // A machine without drives: the bus scan fails, as wodim's does there.
  box.write(
      "bin/no-drive-cdrecord",
      "#!/bin/sh\ncase \"$*\" in *-scanbus*) echo 'Cannot open SCSI driver!' >&2; exit 1 ;; esac\nexec " +
          shellQuote(vdriveBin() + "/cdrecord") + " \"$@\"\n",
      0755);
  struct Case {
    const char* name;
    std::vector<std::string> lines;  // appended to the sandbox's configuration
    int exitStatus;
    std::vector<std::string> shown;  // each must be in the output
  } cases[] = {
      {"good", {}, 0, {"Orvane: configuration " + config + " OK\n"}},
      {"every wrong line",
       {"noSuchKey=1", "maxCopies=many", "speed=4"},
       1,
       {"Orvane: error in " + config + ": line ",
        ": \"noSuchKey=1\": unknown symbol\n",
        ": \"maxCopies=many\": invalid integer value\n",
        ": \"speed=4\": use defaultSpeed and maxSpeed\n",
        "Try\n  - mend " + config + " (Orvane.conf(5) lists every key and its values;"}},
      {"environment error with its hint",
       {"maxMBytesPerSession=0"},
       1,
       {"Orvane: maxMBytesPerSession 0 is too small: a session needs at least 1 MB\n",
        "Try\n  - change maxMBytesPerSession in " + config + "\n"}},
      {"missing folder",
       {"spoolDir=" + box.path("no-spool")},
       1,
       {"Orvane: spoolDir " + box.path("no-spool") + " does not exist\n",
        "      mkdir -p " + box.path("no-spool") + "\n"}},
      // Only the tools in use are checked: cdrdao copies only with cdrdao=on.
      {"cdrdao not in use",
       {"cdrdaoPath=/nonexistent/cdrdao"},
       0,
       {"Orvane: configuration " + config + " OK\n"}},
      {"cdrdao in use",
       {"cdrdao=on", "cdrdaoPath=/nonexistent/cdrdao"},
       1,
       {"Orvane: Cannot find /nonexistent/cdrdao.\n", "  - set cdrdao=off in " + config + "\n"}},
      {"no drive",
       {"cdrecordPath=" + box.path("bin/no-drive-cdrecord")},
       1,
       {"Orvane: error running cdrecord -scanbus\n",
        "      " + box.path("bin/no-drive-cdrecord") + " -scanbus\n",
        "  - without a drive: run the server on the virtual drive (Orvane(8), TRYING IT WITHOUT A DRIVE)\n"}},
  };
  for (const Case& c : cases) {
    std::string text = good;
    for (const std::string& l : c.lines) text += l + "\n";
    box.write("config/config", text);
    for (const char* option : {"-t", "--check"}) {
      CheckRun run = runCheck(box, config, option);
      EXPECT_EQ(run.exitStatus, c.exitStatus) << c.name << " " << option << "\n" << run.out;
      for (const std::string& s : c.shown) EXPECT_NE(run.out.find(s), std::string::npos) << c.name << ": " << s << "\n" << run.out;
    }
  }
  box.write("config/config", good);
}

// Unlike the daemon, the check creates neither a missing configuration nor
// the notice files beside it.
TEST(ConfigurationCheck, ChangesNoFile) {
  Sandbox box;
  const std::string dir = box.path("check");
  fs::create_directory(dir);
  CheckRun missing = runCheck(box, dir + "/config");
  EXPECT_EQ(missing.exitStatus, 1);
  EXPECT_EQ(missing.out, "Orvane: can't open configFile " + dir +
                             "/config\nTry one of\n  - copy the example\n"
                             "      cp /usr/share/doc/orvane/config.eg " +
                             dir +
                             "/config\n"
                             "  - name the configuration in the environment variable OrvaneConfig\n");
  EXPECT_TRUE(fs::is_empty(dir));

  // A good configuration without greeting and waitForCD beside it.
  box.write("check/config", box.read("config/config"));
  box.write("check/accounts", "", 0600);
  std::set<std::string> before = filesBelow(box.root());
  CheckRun run = runCheck(box, dir + "/config");
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_EQ(filesBelow(box.root()), before);
}

// Started by root, the check switches to the service user first, as the
// daemon does; without the switch the check would find root running a
// configuration meant for another user.
TEST(ConfigurationCheck, RootChecksAsTheServiceUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (!getpwnam("nobody")) GTEST_SKIP() << "no user nobody";
  if (!buildReachableByOthers()) GTEST_SKIP() << "the build folder is not reachable by other users";
  SandboxOptions options;
  options.serviceUser = "nobody";
  Sandbox box(options);
  CheckRun run = runCheck(box, box.path("config/config"));
  EXPECT_EQ(run.exitStatus, 0) << run.out;
  EXPECT_EQ(run.out.find("Restart Orvane as root"), std::string::npos) << run.out;
}

TEST(ConfigurationCheck, UsageTextNamesTheCheck) {
  Sandbox box;
  CheckRun run = runCheck(box, box.path("config/config"), "--help");
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_NE(run.out.find("\t-t, --check\tcheck the configuration and the environment, then exit\n"), std::string::npos)
      << run.out;
}

}  // namespace
}  // namespace orv
