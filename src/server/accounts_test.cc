// The accounts file operations, the password hashes and the user ID rules.
#include "server/accounts.h"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "base/testutil.h"
#include "server/commands.h"

namespace orv {
namespace {

using testutil::errorOf;

class AccountsTest : public ::testing::Test {
 protected:
  std::string contents() const { return testutil::readText(path_); }
  void write(const std::string& text) const { std::ofstream(path_) << text; }

  testutil::TempDir dir_;
  std::string path_ = dir_.file("accounts");
};

TEST_F(AccountsTest, AddCheckChangeRemove) {
  Accounts accounts(path_);
  EXPECT_FALSE(accounts.getByID("joe"));  // a missing file holds no accounts
  accounts.add("joe", Accounts::hashPassword("ABCDEFGH"), "joe@example.org");
  EXPECT_EQ(errorOf([&] { accounts.add("joe", "x", "y"); }), "ID already in use.");
  EXPECT_NO_THROW(accounts.check("joe", "ABCDEFGH"));
  EXPECT_EQ(errorOf([&] { accounts.check("joe", "WRONG"); }), "Invalid password.");
  EXPECT_EQ(errorOf([&] { accounts.check("Joe", "ABCDEFGH"); }), "Unknown user.");

  accounts.changePassword("joe", Accounts::hashPassword("new"));
  EXPECT_EQ(errorOf([&] { accounts.check("joe", "ABCDEFGH"); }), "Invalid password.");
  EXPECT_NO_THROW(accounts.check("joe", "new"));
  EXPECT_EQ(accounts.getByID("joe")->email, "joe@example.org");

  accounts.remove("joe");
  EXPECT_EQ(errorOf([&] { accounts.check("joe", "new"); }), "Unknown user.");
  EXPECT_FALSE(std::filesystem::exists(path_ + ".new"));
}

TEST_F(AccountsTest, RewriteKeepsCommentsAndOtherLines) {
  write("#joe:commented:out\nann:" + Accounts::legacyHash("pw") + ":ann@x\njoe:old:joe@x\nbad line\n");
  Accounts accounts(path_);
  accounts.changePassword("joe", "newhash");
  EXPECT_EQ(contents(), "#joe:commented:out\nann:" + Accounts::legacyHash("pw") + ":ann@x\njoe:newhash:joe@x\nbad line\n");
  accounts.remove("joe");
  EXPECT_EQ(contents(), "#joe:commented:out\nann:" + Accounts::legacyHash("pw") + ":ann@x\nbad line\n");
}

TEST_F(AccountsTest, ChangesKeepLinesWholeAndTheFileMode) {
  write("ann:h:ann@x");  // no LF after the last line
  chmod(path_.c_str(), 0640);
  Accounts accounts(path_);
  accounts.add("joe", "h1", "joe@x");
  EXPECT_EQ(contents(), "ann:h:ann@x\njoe:h1:joe@x\n");
  accounts.changePassword("joe", "h2");
  EXPECT_EQ(contents(), "ann:h:ann@x\njoe:h2:joe@x\n");
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  EXPECT_EQ(errorOf([&] { accounts.changePassword("nobody", "h"); }), "Unknown user.");
  EXPECT_FALSE(accounts.remove("nobody"));
  EXPECT_TRUE(accounts.remove("joe"));
  EXPECT_EQ(contents(), "ann:h:ann@x\n");
}

// Two Accounts on one file stand for the daemon and the administrator's
// command: their mutexes are apart, only the file's lock orders them.
TEST_F(AccountsTest, ChangesOfSeveralWritersAreNeverLost) {
  constexpr int kWriters = 4, kEach = 25;
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([this, w] {
      Accounts accounts(path_);
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "u" + std::to_string(w) + "_" + std::to_string(i);
        EXPECT_EQ(errorOf([&] {
                    accounts.add(id, "h", "e");
                    if (i % 5 == 0) accounts.changePassword(id, "h2");
                  }),
                  "(no error)")
            << id;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  Accounts accounts(path_);
  for (int w = 0; w < kWriters; ++w)
    for (int i = 0; i < kEach; ++i) {
      const std::string id = "u" + std::to_string(w) + "_" + std::to_string(i);
      auto entry = accounts.getByID(id);
      ASSERT_TRUE(entry) << id << " is lost:\n" << contents();
      EXPECT_EQ(entry->hash, i % 5 == 0 ? "h2" : "h") << id;
    }
  EXPECT_FALSE(std::filesystem::exists(path_ + ".new"));
}

TEST_F(AccountsTest, WaitForAnotherProgramsLockIsBounded) {
  write("ann:h:ann@x\n");
  Fd other = openFile(path_, O_RDONLY);
  ASSERT_EQ(flock(other.get(), LOCK_EX), 0);
  Accounts accounts(path_, std::chrono::milliseconds(50));
  EXPECT_EQ(errorOf([&] { accounts.add("joe", "h", "e"); }),
            "The accounts file is locked by another program.");
  EXPECT_EQ(errorOf([&] { accounts.remove("ann"); }), "The accounts file is locked by another program.");
  // A login reads without the lock.
  EXPECT_EQ(errorOf([&] { accounts.check("ann", "x"); }), "Invalid password.");
  other.reset();
  accounts.add("joe", "h", "e");
  EXPECT_EQ(contents(), "ann:h:ann@x\njoe:h:e\n");
}

TEST_F(AccountsTest, ValuesCannotAddLinesOrFields) {
  Accounts accounts(path_);
  accounts.add("eve\nroot", "h", "a:b\nroot:x:y");
  EXPECT_EQ(contents(), "eve_root:h:a_b_root_x_y\n");
}

TEST_F(AccountsTest, UnreadableFileIsReported) {
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  write("joe:h:e\n");
  chmod(path_.c_str(), 0);
  Accounts accounts(path_);
  EXPECT_EQ(errorOf([&] { accounts.check("joe", "x"); }), "Cannot open " + path_ + ".");
}

TEST(AccountsHashTest, ModernAndLegacyHashes) {
  std::string h1 = Accounts::hashPassword("secret");
  std::string h2 = Accounts::hashPassword("secret");
  EXPECT_EQ(h1[0], '$');
  EXPECT_NE(h1, h2);  // salted
  EXPECT_EQ(h1.find(':'), std::string::npos);
  EXPECT_TRUE(Accounts::verifyPassword("secret", h1));
  EXPECT_FALSE(Accounts::verifyPassword("secreT", h1));

  std::string legacy = Accounts::legacyHash("secret");
  EXPECT_EQ(legacy.size(), 11u);
  EXPECT_TRUE(Accounts::verifyPassword("secret", legacy));
  EXPECT_FALSE(Accounts::verifyPassword("other", legacy));
  EXPECT_FALSE(Accounts::verifyPassword("secret", ""));
}

TEST(AccountsParseTest, LinePattern) {
  struct Case {
    const char* line;
    bool ok;
    const char* id;
    const char* email;
  } cases[] = {
      {"joe:hash:joe@x", true, "joe", "joe@x"},
      {"joe:hash:joe@x:extra", true, "joe", "joe@x"},
      {"joe::joe@x", false, "", ""},
      {"joe:hash:", false, "", ""},
      {":hash:mail", false, "", ""},
      {"joe:hash", false, "", ""},
  };
  for (const Case& c : cases) {
    auto e = Accounts::parseLine(c.line);
    ASSERT_EQ(e.has_value(), c.ok) << c.line;
    if (e) {
      EXPECT_EQ(e->id, c.id) << c.line;
      EXPECT_EQ(e->email, c.email) << c.line;
    }
  }
}

TEST(UserIDRulesTest, ReservedAndInvalidNames) {
  struct Case {
    const char* id;
    const char* problem;
  } cases[] = {
      {"joe", ""},
      {"Archive", ""},
      {"binary", ""},
      {"archive", "reserved user name"},
      {"log.old", "reserved user name"},
      {"connects.1", "reserved user name"},
      {"CDinfos", "reserved user name"},
      {"vlog", "reserved user name"},
      {"a.log", "reserved user name"},
      {"x.vlogfile", "reserved user name"},
      {"a-b", "invalid user name"},
      {"a:b", "invalid user name"},
      {"a/b", "invalid user name"},
      {".", "invalid user name"},
      {"..", "invalid user name"},
      {"#joe", "invalid user name"},
      {"jo\re", "invalid user name"},
      {"jo\x1b", "invalid user name"},
      {"", "invalid user name"},
  };
  for (const Case& c : cases) EXPECT_EQ(userIDProblem(c.id), c.problem) << "user ID: " << c.id;
}

}  // namespace
}  // namespace orv
