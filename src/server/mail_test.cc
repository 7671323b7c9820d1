// The mail notice against a stand-in mail program found through PATH: its
// words and input, its exit status as the result, an address that would be
// an option, a program that stops reading, and a missing program.
#include "server/mail.h"

#include <gtest/gtest.h>

#include <string>

#include "base/testutil.h"

namespace orv {
namespace {

using testutil::readText;
using testutil::ScopedEnv;
using testutil::TempDir;

class MailTest : public ::testing::Test {
 protected:
  // A stand-in "mail" with `body`; it finds its folder in $MAILDIR.
  void standIn(const std::string& body) {
    testutil::writeScript(dir_.file("bin/mail"), "#!/bin/sh\n" + body + "\n");
  }

  TempDir dir_;
  ScopedEnv path_{"PATH", dir_.file("bin") + ":/usr/bin:/bin"};
  ScopedEnv mailDir_{"MAILDIR", dir_.path()};
};

TEST_F(MailTest, WordsAndTextReachTheProgramAndItsStatusDecides) {
  standIn(
      "for a in \"$@\"; do printf '<%s>' \"$a\"; done > \"$MAILDIR/args\"; cat > \"$MAILDIR/text\";"
      " echo 'to standard output' ; [ ! -e \"$MAILDIR/fail\" ]");
  EXPECT_TRUE(sendMail("Tamsel Account", "u@example.org", "User: u, Password: ABCDEFGH\n"));
  EXPECT_EQ(readText(dir_.file("args")), "<-s><Tamsel Account><u@example.org>");
  EXPECT_EQ(readText(dir_.file("text")), "User: u, Password: ABCDEFGH\n");

  testutil::writeText(dir_.file("fail"), "");
  EXPECT_FALSE(sendMail("CD-Writer-Error", "ops@example.org", "text\n"));
}

TEST_F(MailTest, AnAddressThatIsAnOptionIsNeverPassedOn) {
  standIn("touch \"$MAILDIR/ran\"");
  EXPECT_FALSE(sendMail("s", "-oQueueDirectory=/tmp", "text\n"));
  EXPECT_FALSE(sendMail("s", "", "text\n"));
  EXPECT_NE(::access(dir_.file("ran").c_str(), F_OK), 0);
}

// A program that ends without reading a long text: the write fails quietly
// (no SIGPIPE in this thread) and the exit status still decides.
TEST_F(MailTest, AProgramThatStopsReadingLeavesTheServerRunning) {
  standIn("exit 0");
  EXPECT_TRUE(sendMail("s", "u@example.org", std::string(4 << 20, 'x')));
}

TEST_F(MailTest, AMissingProgramIsLogged) {
  testutil::LogCapture capture(3);
  EXPECT_FALSE(sendMail("s", "u@example.org", "text\n"));
  EXPECT_NE(readText(capture.path()).find("sendMail: cannot run mail: No such file or directory"),
            std::string::npos)
      << readText(capture.path());
}

}  // namespace
}  // namespace orv
