// The environment check at start-up: a broken configuration makes the
// daemon answer with the configuration-error reply and log the reason; a
// sound one against the virtual drive names the writer in the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "client/client.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

// The log is written by the daemon's own thread; wait until `text` shows.
bool logShows(const Sandbox& box, const std::string& text) {
  for (int i = 0; i < 200; ++i) {
    if (box.logText().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

TEST(EnvironmentCheckTest, MissingSpoolDirGivesTheConfigurationError) {
  std::string missing = "/nonexistent-orvane-spool-" + std::to_string(getpid());
  SandboxOptions options;
  options.config = {"spoolDir = " + missing};
  Sandbox box(options);
  Reply greeting;
  Client client = box.connect(&greeting);
  ASSERT_FALSE(greeting.lines.empty());
  EXPECT_EQ(greeting.finalLine().rfind("ERR server configuration error - see http://", 0), 0u)
      << greeting.finalLine();
  EXPECT_NE(greeting.finalLine().find(":" + std::to_string(box.port()) + "/ for details"), std::string::npos)
      << greeting.finalLine();
  EXPECT_TRUE(logShows(box, "spoolDir " + missing + " does not exist")) << box.logText();
  EXPECT_EQ(box.logText().find("CD-writer used: "), std::string::npos);
}

TEST(EnvironmentCheckTest, MissingToolGivesTheConfigurationError) {
  std::string missing = "/nonexistent-orvane-mkisofs-" + std::to_string(getpid());
  SandboxOptions options;
  options.config = {"mkisofsPath = " + missing};
  Sandbox box(options);
  Reply greeting;
  Client client = box.connect(&greeting);
  EXPECT_EQ(greeting.finalLine().rfind("ERR server configuration error", 0), 0u) << greeting.finalLine();
  EXPECT_TRUE(logShows(box, "Cannot find " + missing + ".")) << box.logText();
}

TEST(EnvironmentCheckTest, PassesAgainstTheVirtualDrive) {
  if (!haveVirtualDrive()) GTEST_SKIP() << "the virtual drive is not built";
  SandboxOptions options;
  options.config = {"MP3decoding = off"};  // mpg123 need not be installed
  Sandbox box(options);
  Reply greeting;
  Client client = box.connect(&greeting);
  EXPECT_EQ(greeting.finalLine(), "OK connected") << box.logText();
  EXPECT_TRUE(logShows(box, "CD-writer used: \"ORVANE VW-CDRW48 1.00\"")) << box.logText();
}

}  // namespace
}  // namespace orv
