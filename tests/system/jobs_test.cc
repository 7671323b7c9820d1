// Jobs as clients and the log see them: every burnSession, burnCopy and
// blank has an ID that the client learns as the hint "job N" when the job
// enters its queue, that the log names, and that stays unique across
// restarts of the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "tests/system/http_get.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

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

// Logs in as `user` (password "ABCDEFGH") on a new connection at protocol 4.
Client loggedIn(const Sandbox& box, const std::string& user) {
  Client c = box.connect();
  EXPECT_TRUE(c.command("setProtocol 4").ok());
  EXPECT_EQ(c.command("login " + user + " ABCDEFGH").finalLine(), "OK LOGIN completed") << user;
  return c;
}

// An old-style crypt hash of "ABCDEFGH", which the server accepts, for
// every one of `users`.
void writeAccounts(const Sandbox& box, const std::vector<std::string>& users) {
  std::string text;
  for (const std::string& u : users) text += u + ":idVVAxmNzh.:" + u + "@example.org\n";
  box.write("config/accounts", text, 0600);
}

// The lines of log/sessions once there are `count` (waits up to a minute).
std::vector<std::string> sessionRecords(const Sandbox& box, size_t count) {
  std::vector<std::string> lines;
  for (int i = 0; i < 600; ++i) {
    lines = box.lines("log/sessions");
    if (lines.size() >= count) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return lines;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// Asks listJobs until job 1 shows `state` (true), or it is gone or a
// minute has passed (false).
bool waitForState(Client& viewer, const std::string& state) {
  for (int i = 0; i < 600; ++i) {
    std::vector<std::string> jobs = viewerList(viewer);
    if (jobs.empty()) return false;
    if (jobs[0].rfind("1 " + state + " ", 0) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A running burn (its tools at work) is stopped by the owner's or an
// admin's cancel, while writing or while fixating: the burning client gets
// "job cancelled", the disc is recorded "cancelled" and is no written disc,
// the writer is free at once and the next burn is written.
TEST(JobsTest, CancelOfARunningBurnStopsItsToolsAndFreesTheWriter) {
  REQUIRE_VDRIVE();
  const struct {
    const char* name;
    const char* canceller;
    const char* waitFor;  // the hint after which the cancel comes
  } cases[] = {
      {"the owner, while cdrecord writes", "alice", "HINT Track 01: "},
      {"an admin, while the disc is fixated", "boss", "HINT fixating"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SandboxOptions options;
    options.scale = 1;  // a megabyte takes seconds, fixating ten
    options.config = {"admins = boss"};
    Sandbox box(options);
    writeAccounts(box, {"alice", "boss"});
    Client job = openSession(box, {{"big.bin", std::string(1 << 20, 'x')}}, {"login alice ABCDEFGH", "setSpeed 1"});
    job.send("burnSession\n");
    std::vector<std::string> seen;
    ASSERT_TRUE(readUntil(job, k.waitFor, &seen)) << joined(seen);

    Client canceller = loggedIn(box, k.canceller);
    EXPECT_EQ(canceller.command("cancelJob 1").finalLine(), "OK ");
    EXPECT_EQ(job.readReply().finalLine(), "ERR job cancelled");
    std::vector<std::string> records = box.lines("log/sessions");
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(endsWith(records[0], " S cancelled")) << records[0];
    std::vector<std::string> infos = box.lines("log/CDinfos");
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_TRUE(endsWith(infos[0], " cancelled")) << infos[0];
    // cdrecord was stopped: its output (copied to the job's tool logs)
    // never came to the end of a fixation.
    std::string tools;
    for (const auto& f : std::filesystem::directory_iterator(box.path("log/alice")))
      tools += box.read("log/alice/" + f.path().filename().string());
    EXPECT_NE(tools.find("Performing OPC..."), std::string::npos) << tools;
    EXPECT_EQ(tools.find("Fixating time:"), std::string::npos) << tools;
    // The status documents' last discs say so too.
    HttpReply status = httpGet(box.port(), "/status.json");
    ASSERT_EQ(status.status, 200) << status.header;
    nlohmann::json doc = nlohmann::json::parse(status.body);
    ASSERT_EQ(doc["lastDiscs"].size(), 1u) << status.body;
    EXPECT_EQ(doc["lastDiscs"][0]["result"], "cancelled") << status.body;
    EXPECT_EQ(canceller.command("cancelJob 1").finalLine(), "ERR no such job");
    EXPECT_TRUE(viewerList(canceller).empty());

    // The writer was freed before the reply: the next burn takes it at once.
    box.vdrive("scale 0");
    Client next = openSession(box, {{"b.txt", "b\n"}}, {});
    Reply again = next.command("burnSession");
    EXPECT_TRUE(again.ok()) << joined(again.lines);
    EXPECT_EQ(countOf(again.texts("HINT"), "rank "), 0) << joined(again.lines);
    records = box.lines("log/sessions");
    ASSERT_EQ(records.size(), 2u);
    EXPECT_TRUE(endsWith(records[1], " S OK")) << records[1];
  }
}

// The other tools of a job at work stop the same way: cdrecord blanking a
// CD-RW (a blank writes no record) and dvd+rw-format formatting a DVD+RW.
TEST(JobsTest, CancelWhileBlankingOrFormatting) {
  REQUIRE_VDRIVE();
  const struct {
    const char* name;
    bool dvd;
    const char* autoload;
    std::vector<std::string> setup;
    const char* command;
    size_t records;  // a blank writes none
  } cases[] = {
      {"blank", false, "CD-RW", {"login alice ABCDEFGH"}, "blank all", 0},
      {"DVD+RW format", true, "DVD+RW", {"login alice ABCDEFGH", "setMedium DVDplusRW", "setFormat"}, "burnSession", 1},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    SandboxOptions options;
    options.scale = 1;  // blanking all, or formatting, takes a minute
    options.dvdWriter = k.dvd;
    options.autoload = k.autoload;
    Sandbox box(options);
    writeAccounts(box, {"alice"});
    Client job = openSession(box, {{"a.txt", "a\n"}}, k.setup);
    job.send(std::string(k.command) + "\n");
    std::vector<std::string> seen;
    ASSERT_TRUE(readUntil(job, "HINT cdrecord started", &seen)) << joined(seen);
    Client owner = loggedIn(box, "alice");
    ASSERT_TRUE(waitForState(owner, k.dvd ? "writing" : "blanking"));
    EXPECT_EQ(owner.command("cancelJob 1").finalLine(), "OK ");
    EXPECT_EQ(job.readReply().finalLine(), "ERR job cancelled");
    std::vector<std::string> records = box.lines("log/sessions");
    ASSERT_EQ(records.size(), k.records);
    if (k.records) {
      EXPECT_TRUE(endsWith(records[0], " S cancelled")) << records[0];
    }
    EXPECT_TRUE(viewerList(owner).empty());
    box.vdrive("scale 0");
    Reply again = job.command(k.command);
    EXPECT_EQ(again.finalLine(), k.dvd ? "ERR no open session" : "OK cdrecord success") << joined(again.lines);
    if (k.dvd) {
      Reply burn = openSession(box, {{"b.txt", "b\n"}}, {"setMedium DVDplusRW"}).command("burnSession");
      EXPECT_TRUE(burn.ok()) << joined(burn.lines);
    }
  }
}

// An offline job runs on after its client's command was answered; its
// owner cancels it from another connection while it writes.
TEST(JobsTest, CancelOfAnOfflineJob) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.scale = 1;
  Sandbox box(options);
  writeAccounts(box, {"alice"});
  Client job = openSession(box, {{"big.bin", std::string(1 << 20, 'x')}}, {"login alice ABCDEFGH", "setSpeed 1"});
  Reply offline = job.command("burnSession offline");
  ASSERT_EQ(offline.finalLine(), "OK burning offline") << joined(offline.lines);
  job.close();

  Client owner = loggedIn(box, "alice");
  ASSERT_TRUE(waitForState(owner, "writing"));
  EXPECT_EQ(owner.command("cancelJob 1").finalLine(), "OK ");
  box.vdrive("scale 0");
  std::vector<std::string> records = sessionRecords(box, 1);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(endsWith(records[0], " S cancelled")) << records[0];
  for (int i = 0; i < 600 && !viewerList(owner).empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_TRUE(viewerList(owner).empty());
  Reply again = openSession(box, {{"b.txt", "b\n"}}, {}).command("burnSession");
  EXPECT_TRUE(again.ok()) << joined(again.lines);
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
  writeAccounts(box, {"alice"});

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

// Cancels from several admins at once while the job runs to its end, in a
// few rounds: at most one cancel per job is answered OK, the others clearly
// ("job already cancelled", "no such job"); a job whose cancel was answered
// OK ends "job cancelled" and any disc it began is recorded "cancelled",
// one whose cancels all came too late is written and recorded OK. The
// writer is free for the next job every time.
TEST(JobsTest, ManyCancelsRacingTheJobsEnd) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.config = {"admins = boss"};
  Sandbox box(options);
  writeAccounts(box, {"boss"});
  std::vector<Client> admins;
  for (int i = 0; i < 3; ++i) admins.push_back(loggedIn(box, "boss"));

  // The cancels start once the (short) write has begun, after a delay that
  // grows from round to round, so that they meet the job at work, at its
  // end and after it.
  const int delaysMs[] = {0, 1, 2, 3, 4, 6, 8, 400};
  for (int round = 1; round <= static_cast<int>(std::size(delaysMs)); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t recordsBefore = box.lines("log/sessions").size();
    Client job = openSession(box, {{"a.txt", "a\n"}}, {});
    job.send("burnSession\n");
    std::vector<std::string> seen;
    ASSERT_TRUE(readUntil(job, "HINT cdrecord started", &seen)) << joined(seen);
    std::this_thread::sleep_for(std::chrono::milliseconds(delaysMs[round - 1]));

    std::vector<std::vector<std::string>> replies(admins.size());
    std::vector<std::thread> threads;
    for (size_t a = 0; a < admins.size(); ++a)
      threads.emplace_back([&, a] {
        for (int i = 0; i < 20; ++i) replies[a].push_back(admins[a].command("cancelJob " + std::to_string(round)).finalLine());
      });
    const std::string end = job.readReply().finalLine();
    for (std::thread& t : threads) t.join();
    int oks = 0;
    for (const auto& list : replies)
      for (const std::string& r : list) {
        EXPECT_TRUE(r == "OK " || r == "ERR no such job" || r == "ERR job already cancelled") << r;
        oks += r == "OK ";
      }
    EXPECT_LE(oks, 1);
    std::vector<std::string> records = box.lines("log/sessions");
    ASSERT_LE(records.size(), recordsBefore + 1);
    if (oks == 1) {
      EXPECT_EQ(end, "ERR job cancelled");
      if (records.size() > recordsBefore) {
        EXPECT_TRUE(endsWith(records.back(), " S cancelled")) << records.back();
      }
    } else {
      EXPECT_EQ(end, "OK cdrecord success");
      ASSERT_EQ(records.size(), recordsBefore + 1);
      EXPECT_TRUE(endsWith(records.back(), " S OK")) << records.back();
    }
    EXPECT_TRUE(job.command("noop").ok());
    Reply after = admins[0].command("listJobs");
    EXPECT_TRUE(after.ok() && after.texts("HINT").empty()) << joined(after.lines);
  }
  Reply next = openSession(box, {{"b.txt", "b\n"}}, {}).command("burnSession");
  EXPECT_TRUE(next.ok()) << joined(next.lines);
}

}  // namespace
}  // namespace orv
