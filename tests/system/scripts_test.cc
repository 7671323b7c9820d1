// The sandbox script: it writes a configuration that drives the virtual
// drive, and refuses a build without one instead of naming the real tools.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/testutil.h"
#include "tests/system/support.h"

namespace orv {
namespace {

// Runs the sandbox script through the shell and checks its exit status, its output and the
// configuration it leaves behind. The one test first names a build folder that does not exist and
// expects a refusal, then repeats the call with the real build.
std::string runSandbox(const std::string& dir, const std::string& build, int* status) {
  return capture(shellQuote(std::string(ORVANE_SOURCE_DIR) + "/scripts/sandbox") + " " + shellQuote(dir) +
                     " 12999 " + shellQuote(build) + " 2>&1",
                 status);
}

TEST(SandboxScriptTest, NeedsTheVirtualDrive) {
  testutil::TempDir dir;
  int status = 0;
  std::string out = runSandbox(dir.file("box"), dir.file("nobuild"), &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("scripts/sandbox: the virtual drive is not built (" + dir.file("nobuild") + "/bin/vdrive/vdrive"),
            std::string::npos)
      << out;
  EXPECT_FALSE(std::filesystem::exists(dir.file("box"))) << "a refused sandbox is not made";

  const std::string build = ORVANE_BUILD_DIR;
  // Reuses the refused path, so a leftover of the first run would show here.
  out = runSandbox(dir.file("box"), build, &status);
  ASSERT_EQ(status, 0) << out;
  const std::string config = testutil::readText(dir.file("box/config/config"));
  for (const char* key : {"cdrecordPath", "cdrdaoPath", "growisofsPath", "DVDplusRW_formatPath", "mkisofsPath"}) {
    const std::string line = std::string(key) + "=" + build + "/bin/vdrive/";
    // The leading newline ties the key to the start of a line, so a commented-out setting does not
    // match.
    EXPECT_NE(config.find("\n" + line), std::string::npos) << key << "\n" << config;
  }
}

}  // namespace
}  // namespace orv
