// Jobs as clients and the log see them: every burnSession, burnCopy and
// blank has an ID that the client learns as the hint "job N" when the job
// enters its queue, that the log names, and that stays unique across
// restarts of the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

#define REQUIRE_VDRIVE() \
  if (!haveVirtualDrive()) GTEST_SKIP() << "the virtual drive is not built"

// The ID of the reply's "job N" hint, which comes before every other hint
// of the job; -1 when there is none.
int jobIDOf(const Reply& r) {
  std::vector<std::string> hints = r.texts("HINT");
  if (hints.empty() || hints[0].rfind("job ", 0) != 0) return -1;
  return std::stoi(hints[0].substr(4));
}

int countOf(const std::vector<std::string>& lines, const std::string& prefix) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

TEST(JobsTest, EveryJobAnnouncesANewIDThatIsLoggedAndSurvivesARestart) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.autoload = "CD-RW";
  options.config = {"verify = off"};
  Sandbox box(options);

  Client c = openSession(box, {{"a.txt", "a\n"}}, {});
  Reply burn = c.command("burnSession");
  ASSERT_TRUE(burn.ok()) << joined(burn.lines);
  EXPECT_EQ(jobIDOf(burn), 1) << joined(burn.lines);
  EXPECT_EQ(countOf(burn.texts("HINT"), "job "), 1) << "announced once";

  Reply blank = c.command("blank fast");
  ASSERT_TRUE(blank.ok()) << joined(blank.lines);
  EXPECT_EQ(jobIDOf(blank), 2) << joined(blank.lines);

  // A burn refused before it is a job (no open session) takes no number.
  Reply none = c.command("burnSession");
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(countOf(none.texts("HINT"), "job "), 0) << joined(none.lines);

  box.restart();
  Client d = openSession(box, {{"b.txt", "b\n"}}, {});
  Reply again = d.command("burnSession");
  ASSERT_TRUE(again.ok()) << joined(again.lines);
  EXPECT_EQ(jobIDOf(again), 3) << joined(again.lines);

  const std::string log = box.logText();
  EXPECT_NE(log.find("job 1: burnSession by unknown"), std::string::npos) << log;
  EXPECT_NE(log.find("job 2: blank by unknown"), std::string::npos) << log;
  EXPECT_NE(log.find("job 3: burnSession by unknown"), std::string::npos) << log;
}

// Reads lines until one starts with `prefix` (true) or a final line comes.
bool readUntil(Client& c, const std::string& prefix, std::vector<std::string>* seen = nullptr) {
  for (std::string line; c.readLine(line);) {
    if (seen) seen->push_back(line);
    if (line.rfind(prefix, 0) == 0) return true;
    if (isFinalLine(line)) return false;
  }
  return false;
}

std::vector<std::string> viewerList(Client& c) {
  Reply r = c.command("listJobs");
  EXPECT_TRUE(r.ok()) << joined(r.lines);
  return r.texts("HINT");
}

TEST(JobsTest, ListJobsShowsTheReservedAndTheWaitingJob) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.autoload = "none";  // the first job waits in the writer for a disc
  Sandbox box(options);

  Client viewer = box.connect();
  Reply empty = viewer.command("listJobs");
  ASSERT_TRUE(empty.ok()) << joined(empty.lines);
  EXPECT_TRUE(empty.texts("HINT").empty()) << joined(empty.lines);

  Client first = openSession(box, {{"a.txt", "a\n"}}, {});
  first.send("burnSession\n");
  ASSERT_TRUE(readUntil(first, "HINT job 1"));
  ASSERT_TRUE(readUntil(first, "HINT writer reserved"));
  Client second = openSession(box, {{"b.txt", "b\n"}}, {});
  second.send("burnSession\n");
  ASSERT_TRUE(readUntil(second, "HINT job 2"));
  ASSERT_TRUE(readUntil(second, "HINT rank 1"));

  Reply list = viewer.command("listJobs");
  ASSERT_TRUE(list.ok()) << joined(list.lines);
  EXPECT_EQ(list.texts("HINT"), (std::vector<std::string>{"1 reserved unknown writer1 burnSession 0 0",
                                                          "2 waiting unknown - burnSession 1 0"}))
      << joined(list.lines);
  EXPECT_FALSE(viewer.command("listJobs now").ok()) << "listJobs takes no argument";

  // Any input cancels the waits; the jobs leave the table.
  second.send("noop\n");
  first.send("noop\n");
  EXPECT_EQ(second.readReply().finalLine(), "ERR waiting for writer cancelled");
  EXPECT_EQ(first.readReply().finalLine(), "ERR reservation cancelled");
  Reply after = viewer.command("listJobs");
  EXPECT_TRUE(after.texts("HINT").empty()) << joined(after.lines);
}

// Who may cancel: the logged-in owner, an admin; not another user, not
// another anonymous connection. A cancelled waiting or reserved job ends at
// once with "job cancelled" and leaves its queue; bad IDs get a clear ERR.
TEST(JobsTest, CancelJobRightsAndTheCancelledJobsReply) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.autoload = "none";
  options.config = {"admins = boss, root"};
  Sandbox box(options);
  // An old-style crypt hash of "ABCDEFGH", which the server accepts.
  box.write("config/accounts",
            "alice:idVVAxmNzh.:a@example.org\nbob:idVVAxmNzh.:b@example.org\nboss:idVVAxmNzh.:c@example.org\n",
            0600);
  auto as = [&](const std::string& user) {
    Client c = box.connect();
    EXPECT_TRUE(c.command("setProtocol 4").ok());
    if (!user.empty()) {
      EXPECT_EQ(c.command("login " + user + " ABCDEFGH").finalLine(), "OK LOGIN completed") << user;
    }
    return c;
  };

  Client alice = openSession(box, {{"a.txt", "a\n"}}, {"login alice ABCDEFGH"});
  alice.send("burnSession\n");
  ASSERT_TRUE(readUntil(alice, "HINT job 1"));
  ASSERT_TRUE(readUntil(alice, "HINT writer reserved"));
  Client anonymous = openSession(box, {{"b.txt", "b\n"}}, {});
  anonymous.send("burnSession\n");
  ASSERT_TRUE(readUntil(anonymous, "HINT job 2"));
  ASSERT_TRUE(readUntil(anonymous, "HINT rank 1"));

  Client other = as(""), bob = as("bob"), alice2 = as("alice"), boss = as("boss");
  const struct {
    Client* who;
    const char* line;
    const char* reply;
  } refused[] = {
      {&other, "cancelJob 1", "ERR not your job"},  {&other, "cancelJob 2", "ERR not your job"},
      {&bob, "cancelJob 1", "ERR not your job"},    {&alice2, "cancelJob 2", "ERR not your job"},
      {&bob, "cancelJob 99", "ERR no such job"},    {&bob, "cancelJob 0", "ERR missing or invalid argument"},
      {&bob, "cancelJob x1", "ERR missing or invalid argument"},
      {&bob, "cancelJob 99999999999999999999", "ERR missing or invalid argument"},
      {&bob, "cancelJob", "ERR missing or invalid argument"},
  };
  for (const auto& c : refused) EXPECT_EQ(c.who->command(c.line).finalLine(), c.reply) << c.line;
  EXPECT_EQ(viewerList(other).size(), 2u) << "nothing was cancelled";

  // The admin cancels the anonymous waiting job, the owner her reserved one.
  EXPECT_EQ(boss.command("cancelJob 2").finalLine(), "OK ");
  EXPECT_EQ(anonymous.readReply().finalLine(), "ERR job cancelled");
  EXPECT_EQ(alice2.command("cancelJob 1").finalLine(), "OK ");
  EXPECT_EQ(alice.readReply().finalLine(), "ERR job cancelled");
  EXPECT_EQ(alice2.command("cancelJob 1").finalLine(), "ERR no such job") << "the job has ended";
  EXPECT_TRUE(viewerList(other).empty());
  // Both connections and the writer are usable again.
  EXPECT_TRUE(alice.command("noop").ok());
  EXPECT_TRUE(anonymous.command("noop").ok());
  box.vdrive("autoload CD-R");
  Reply again = openSession(box, {{"c.txt", "c\n"}}, {}).command("burnSession");
  EXPECT_TRUE(again.ok()) << joined(again.lines);
  const std::string log = box.logText();
  EXPECT_NE(log.find("job 2 cancelled by boss"), std::string::npos) << log;
}

// An anonymous job's client learns a cancel key right after the job's ID;
// with it any connection may cancel the job (a second pelorin connection,
// say), a wrong key is refused, and the key shows in no log line and in no
// listing. A logged-in job gets no key.
TEST(JobsTest, CancelKeyOfAnAnonymousJob) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.autoload = "none";
  Sandbox box(options);
  box.write("config/accounts", "alice:idVVAxmNzh.:a@example.org\n", 0600);

  Client alice = openSession(box, {{"a.txt", "a\n"}}, {"login alice ABCDEFGH"});
  alice.send("burnSession\n");
  std::vector<std::string> aliceSaw;
  ASSERT_TRUE(readUntil(alice, "HINT writer reserved", &aliceSaw));
  EXPECT_EQ(countOf(aliceSaw, "HINT cancel key"), 0) << joined(aliceSaw);

  Client job = openSession(box, {{"b.txt", "b\n"}}, {});
  job.send("burnSession\n");
  std::vector<std::string> saw;
  ASSERT_TRUE(readUntil(job, "HINT rank 1", &saw));
  ASSERT_GE(saw.size(), 3u) << joined(saw);
  EXPECT_EQ(saw[0], "HINT job 2") << joined(saw);
  ASSERT_EQ(saw[1].rfind("HINT cancel key ", 0), 0u) << joined(saw);
  const std::string key = saw[1].substr(16);
  EXPECT_EQ(key.size(), 32u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos) << key;
  EXPECT_EQ(countOf(saw, "HINT cancel key"), 1) << "sent once";

  Client other = box.connect();
  ASSERT_TRUE(other.command("setProtocol 4").ok());
  std::string wrong = key;
  wrong[31] = wrong[31] == '0' ? '1' : '0';
  const struct {
    std::string line;
    const char* reply;
  } refused[] = {
      {"cancelJob 2 " + wrong, "ERR not your job"},
      {"cancelJob 2 " + key.substr(0, 31), "ERR not your job"},
      {"cancelJob 2", "ERR not your job"},
      {"cancelJob 1 " + key, "ERR not your job"},  // another job's key does not fit
      {"cancelJob 2 " + key + " more", "ERR missing or invalid argument"},
  };
  for (const auto& c : refused) EXPECT_EQ(other.command(c.line).finalLine(), c.reply) << c.line;
  Reply list = other.command("listJobs");
  EXPECT_EQ(list.texts("HINT").size(), 2u) << joined(list.lines);
  EXPECT_EQ(joined(list.lines).find(key), std::string::npos) << "listJobs shows the key";

  EXPECT_EQ(other.command("cancelJob 2 " + key).finalLine(), "OK ");
  EXPECT_EQ(job.readReply().finalLine(), "ERR job cancelled");
  EXPECT_TRUE(job.command("noop").ok());
  alice.send("noop\n");
  EXPECT_EQ(alice.readReply().finalLine(), "ERR reservation cancelled");

  const std::string log = box.logText();
  EXPECT_EQ(log.find(key), std::string::npos) << "the key was logged";
  EXPECT_EQ(log.find(wrong), std::string::npos) << "a sent key was logged";
  EXPECT_NE(log.find("command: <cancelJob 2 *>"), std::string::npos) << log;
  EXPECT_NE(log.find("job 2 cancelled by unknown"), std::string::npos) << log;
}

// Cancels from several admins at once while the job runs to its end: each
// gets a clear answer, the job ends once (written, or cancelled while it
// waited), and the writer is free for the next job.
TEST(JobsTest, ManyCancelsRacingTheJobsEnd) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.config = {"admins = boss"};
  Sandbox box(options);
  box.write("config/accounts", "boss:idVVAxmNzh.:c@example.org\n", 0600);
  std::vector<Client> admins;
  for (int i = 0; i < 3; ++i) {
    admins.push_back(box.connect());
    ASSERT_TRUE(admins.back().command("setProtocol 4").ok());
    ASSERT_EQ(admins.back().command("login boss ABCDEFGH").finalLine(), "OK LOGIN completed");
  }
  Client job = openSession(box, {{"a.txt", "a\n"}}, {});
  job.send("burnSession\n");
  ASSERT_TRUE(readUntil(job, "HINT job 1"));

  std::vector<std::thread> threads;
  for (Client& a : admins)
    threads.emplace_back([&a] {
      for (int i = 0; i < 20; ++i) {
        const std::string reply = a.command("cancelJob 1").finalLine();
        EXPECT_TRUE(reply == "OK " || reply == "ERR no such job" || reply == "ERR job is writing a disc") << reply;
      }
    });
  const std::string end = job.readReply().finalLine();
  for (std::thread& t : threads) t.join();
  EXPECT_TRUE(end == "OK cdrecord success" || end == "ERR job cancelled") << end;
  EXPECT_TRUE(job.command("noop").ok());
  Reply after = admins[0].command("listJobs");
  EXPECT_TRUE(after.ok() && after.texts("HINT").empty()) << joined(after.lines);
  Reply next = openSession(box, {{"b.txt", "b\n"}}, {}).command("burnSession");
  EXPECT_TRUE(next.ok()) << joined(next.lines);
}

}  // namespace
}  // namespace orv
