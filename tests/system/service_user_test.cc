// The daemon as its service user: started by root it gives up root for the
// configured user and group; started by an ordinary user it runs as that
// user. Both pass the environment check and write a disc. (Only root can
// set these up, so the tests skip elsewhere: an ordinary user's own run of
// the suite is that case already.)
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/format.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

constexpr const char* kServiceUser = "nobody";

template <typename F>
bool eventually(F condition) {
  for (int i = 0; i < 600; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

void burnOneFile(Sandbox& box) {
  Reply greeting;
  Client client = box.connect(&greeting);
  ASSERT_EQ(greeting.finalLine(), "OK connected") << box.logText();
  ASSERT_TRUE(client.command("setProtocol 4").ok());
  ASSERT_TRUE(client.command("newSession plain").ok());
  ASSERT_TRUE(client.putFile("hello.txt", "hello from the service user\n", 0644, 0).ok());
  for (const char* option : {"setRockRidge", "setCloseCD"}) ASSERT_TRUE(client.command(option).ok()) << option;
  Reply burn = client.command("burnSession");
  EXPECT_TRUE(burn.ok()) << burn.finalLine() << "\n" << box.logText();
  client.command("quit");
}

uid_t serviceUid() {
  struct passwd* pw = getpwnam(kServiceUser);
  return pw ? pw->pw_uid : static_cast<uid_t>(-1);
}

TEST(ServiceUserTest, RootStartGivesUpRootForTheServiceUser) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  if (serviceUid() == static_cast<uid_t>(-1)) GTEST_SKIP() << "no user " << kServiceUser;
  if (!buildReachableByOthers()) GTEST_SKIP() << "the build folder is not reachable by other users";
  SandboxOptions options;
  options.serviceUser = kServiceUser;
  Sandbox box(options);
  std::string uid = std::to_string(serviceUid());
  ASSERT_TRUE(eventually([&] { return box.logText().find("waiting for request") != std::string::npos; }))
      << box.logText();
  std::string log = box.logText();
  EXPECT_NE(log.find("uid = " + uid + ", euid = " + uid + ", "), std::string::npos) << log;
  EXPECT_NE(log.find("CD-writer used: "), std::string::npos) << log;
  burnOneFile(box);
  // What the daemon created belongs to the service user.
  struct stat st;
  ASSERT_TRUE(eventually([&] { return ::stat(box.path("log/connects").c_str(), &st) == 0; }));
  EXPECT_EQ(st.st_uid, serviceUid());
}

TEST(ServiceUserTest, OrdinaryUserStartRunsAndBurns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become an ordinary user";
  if (serviceUid() == static_cast<uid_t>(-1)) GTEST_SKIP() << "no user " << kServiceUser;
  if (!buildReachableByOthers()) GTEST_SKIP() << "the build folder is not reachable by other users";
  SandboxOptions options;
  options.serviceUser = kServiceUser;
  options.startAsServiceUser = true;
  Sandbox box(options);
  std::string uid = std::to_string(serviceUid());
  ASSERT_TRUE(eventually([&] { return box.logText().find("waiting for request") != std::string::npos; }))
      << box.logText();
  EXPECT_NE(box.logText().find("uid = " + uid + ", euid = " + uid + ", "), std::string::npos) << box.logText();
  burnOneFile(box);
}

}  // namespace
}  // namespace orv
