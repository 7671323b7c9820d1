// A bounded load on one daemon: a hundred connections at once in waves,
// status-page requests mixed with sessions whose uploads fill a small
// spool, so that closed sessions are removed oldest first. What was sent is
// compared by SHA-256 with what the spool still holds, every command must
// have had its reply, and the daemon's descriptors and threads must come
// back to their idle counts once the clients are gone (and the reused
// connection threads have ended after their idle time).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/sys.h"
#include "base/thread.h"
#include "base/testutil.h"
#include "client/client.h"
#include "tests/system/http_get.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kConnections = 50;  // the sanitizers make every step several times slower
#else
constexpr int kConnections = 100;
#endif
constexpr int kWorkers = 6;  // connections at once
constexpr int kFilesPerSession = 3;

// The number of entries of a /proc directory of the daemon (-1 when unreadable).
int countEntries(const std::string& dir) {
  std::error_code error;
  int n = 0;
  for (fs::directory_iterator it(dir, error), end; !error && it != end; it.increment(error)) ++n;
  return error ? -1 : n;
}

// "name digest" for every file below `dir` whose name starts with "f", by sha256sum.
std::map<std::string, std::string> digestsBelow(const std::string& dir) {
  std::map<std::string, std::string> digests;
  std::string out =
      capture("find " + shellQuote(dir) + " -type f -name 'f*' -exec sha256sum {} + 2>/dev/null");
  for (const std::string& line : splitLines(out)) {
    size_t blank = line.find("  ");
    if (blank == std::string::npos) continue;
    digests[fs::path(line.substr(blank + 2)).filename().string()] = line.substr(0, blank);
  }
  return digests;
}

// Content of file `k` of session `s`: 20 to 200 KiB, different for every file.
std::string content(int s, int k) {
  size_t size = static_cast<size_t>(20 * 1024 + ((s * 7919 + k * 104729) % (180 * 1024)));
  std::string data(size, '\0');
  uint32_t x = static_cast<uint32_t>(s * 131 + k * 17 + 1);
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

TEST(StressTest, MixedLoadKeepsEveryStoredByteAndReleasesItsResources) {
  SandboxOptions options;
  options.config = {"maxMBytesInSpoolDir = 6", "maxMBytesPerSession = 1", "maxOpenConnections = 30",
                    "logLevel = 3"};
  Sandbox box(options);
  testutil::TempDir sent;

  // Idle counts, once the start-up's connections are gone.
  box.connect().command("quit");
  ASSERT_EQ(httpGet(box.port(), "/").status, 200);
  std::string proc = format("/proc/%d", static_cast<int>(box.pid()));
  auto settle = [&](int fds, int threads) {
    for (int i = 0; i < 200 + Thread::kIdleMs / 50; ++i) {
      if (countEntries(proc + "/fd") == fds && countEntries(proc + "/task") == threads) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  int idleFds = -1, idleThreads = -1;
  // The threads that served those wait a while for more work, then end.
  std::this_thread::sleep_for(std::chrono::milliseconds(Thread::kIdleMs + 500));
  for (int i = 0; i < 40; ++i) {  // the counts hold still for 200 ms
    int fds = countEntries(proc + "/fd"), threads = countEntries(proc + "/task");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (fds == countEntries(proc + "/fd") && threads == countEntries(proc + "/task")) {
      idleFds = fds;
      idleThreads = threads;
      break;
    }
  }
  ASSERT_GT(idleFds, 0);

  // One account per worker: the sessions of anonymous clients end with
  // their connection, those of users stay in the spool until it is full.
  std::vector<std::string> passwords;
  for (int w = 0; w < kWorkers; ++w) {
    Client client = box.connect();
    std::string before = box.mailLog();
    ASSERT_EQ(client.command(format("newAccount load%d load%d@example.org", w, w)).finalLine(), "OK added");
    std::smatch m;
    std::string mail = box.mailLog().substr(before.size());
    ASSERT_TRUE(std::regex_search(mail, m, std::regex("Password: ([A-Z]{8})\n"))) << mail;
    passwords.push_back(m[1].str());
    client.command("quit");
  }

  std::mutex mutex;
  std::vector<std::string> failures;   // every missing or wrong reply
  std::map<std::string, bool> stored;  // file name -> its putFile said "OK file stored"
  auto fail = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    failures.push_back(what);
  };
  std::atomic<int> next{0}, pages{0}, sessions{0};
  auto work = [&](int w) {
    for (int n; (n = next++) < kConnections;) {
      try {
        if (n % 5 == 1 || n % 5 == 3) {  // two in five ask for the status page
          HttpReply page = httpGet(box.port(), n % 2 ? "/" : "/status.html?interval=30");
          if (page.status != 200) fail(format("page %d: status %d", n, page.status));
          ++pages;
          continue;
        }
        Client client = box.connect();
        client.setReadTimeout(30000);
        client.setProtocol(4);
        auto expect = [&](const Reply& r, const std::string& command, const std::string& finalLine) {
          if (r.finalLine() != finalLine)
            fail(format("%d %s: %s", n, command.c_str(), r.finalLine().c_str()));
        };
        expect(client.command("setProtocol 4"), "setProtocol", "OK ");
        expect(client.command(format("login load%d %s", w, passwords[static_cast<size_t>(w)].c_str())),
               "login", "OK LOGIN completed");
        std::string name = format("stress%03d", n);
        Reply opened = client.command("newSession " + name);
        if (!opened.ok()) fail(format("%d newSession: %s", n, opened.finalLine().c_str()));
        for (int k = 0; k < kFilesPerSession; ++k) {
          std::string file = format("f%03d_%d.bin", n, k), data = content(n, k);
          if (!writeAll(openFile(sent.file(file), O_WRONLY | O_CREAT | O_TRUNC).get(), data))
            fail("cannot keep " + file);
          Reply r = client.putFile(file, data, 0644, 1700000000);
          expect(r, "putFile " + file, "OK file stored");
          std::lock_guard<std::mutex> lock(mutex);
          stored[file] = r.ok();
        }
        expect(client.command("closeSession"), "closeSession", "OK ");
        expect(client.command("quit"), "quit", "OK ");
        ++sessions;
      } catch (const std::exception& e) {
        fail(format("connection %d: %s", n, e.what()));
      }
    }
  };
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) workers.emplace_back(work, w);
  for (std::thread& t : workers) t.join();

  EXPECT_EQ(failures, std::vector<std::string>{});
  EXPECT_EQ(pages + sessions, kConnections);

  // Whatever the spool still holds is exactly what was sent; the oldest
  // sessions made room for the newer ones.
  std::map<std::string, std::string> sentDigests = digestsBelow(sent.path());
  std::map<std::string, std::string> spoolDigests = digestsBelow(box.path("spool"));
  ASSERT_EQ(sentDigests.size(), stored.size());
  EXPECT_GT(spoolDigests.size(), 0u);
  EXPECT_LT(spoolDigests.size(), sentDigests.size()) << "the spool never had to remove a session";
  for (const auto& [file, digest] : spoolDigests) {
    auto found = sentDigests.find(file);
    ASSERT_NE(found, sentDigests.end()) << file;
    EXPECT_EQ(digest, found->second) << file;
    EXPECT_TRUE(stored[file]) << file << " is in the spool although its upload failed";
  }
  // The last session of all was closed last and is never the oldest.
  std::string last;
  for (const auto& [file, ok] : stored) last = file;
  EXPECT_EQ(spoolDigests.count(last), 1u) << last;

  EXPECT_TRUE(settle(idleFds, idleThreads))
      << "descriptors " << countEntries(proc + "/fd") << " (idle " << idleFds << "), threads "
      << countEntries(proc + "/task") << " (idle " << idleThreads << ")";
}

// The content of every file below `dir` whose name starts with "f", by name.
std::map<std::string, std::string> filesBelow(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (e.is_regular_file() && name[0] == 'f') files[name] = testutil::readText(e.path().string());
  }
  return files;
}

// The spool size the status page shows, in MB (-1 when it shows none).
int64_t spoolMBShown(const Sandbox& box) {
  HttpReply page = httpGet(box.port(), "/status.html");
  std::smatch m;
  // The row shows the size and the limit of the spool, "N MB" each.
  if (!std::regex_search(page.body, m, std::regex(">([0-9]+) MB</td>"))) return -1;
  return std::stoll(m[1].str());
}

// Content of upload `c` of one of the concurrent clients: `size` bytes,
// different for every client.
std::string clientData(int c, size_t size) {
  std::string data(size, '\0');
  uint32_t x = static_cast<uint32_t>(c * 2654435761u + 7);
  for (char& ch : data) {
    x = x * 1664525u + 1013904223u;
    ch = static_cast<char>(x >> 24);
  }
  return data;
}

// Clients that all hold their (anonymous) session open until every one of
// them has uploaded: `upload(c, client)` runs for each at once, then the
// check runs while the sessions and their files are still there.
template <typename Upload, typename Check>
void concurrentSessions(const Sandbox& box, int clients, Upload&& upload, Check&& check) {
  std::vector<std::unique_ptr<Client>> open(static_cast<size_t>(clients));
  std::vector<std::string> failures(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      try {
        auto client = std::make_unique<Client>(box.connect());
        client->setReadTimeout(60000);
        client->setProtocol(4);
        if (client->command("setProtocol 4").finalLine() != "OK ") failures[c] = "setProtocol";
        Reply r = client->command(format("newSession many%03d", c));
        if (!r.ok()) failures[c] = "newSession: " + r.finalLine();
        upload(c, *client);
        open[static_cast<size_t>(c)] = std::move(client);
      } catch (const std::exception& e) {
        failures[static_cast<size_t>(c)] = e.what();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  for (int c = 0; c < clients; ++c) EXPECT_EQ(failures[static_cast<size_t>(c)], "") << "client " << c;
  check();
  for (auto& client : open)
    if (client) client->command("quit");
}

// A hundred clients upload at once (the block writes of all of them run
// side by side): every file is exact, and the spool's accounting is the
// sum of what they stored.
TEST(StressTest, ConcurrentUploadsAreExactAndAccountedInFull) {
  constexpr int kClients = kConnections;
  SandboxOptions options;
  options.config = {"maxMBytesInSpoolDir = 2000", "maxMBytesPerSession = 20", "maxOpenSessions = 120",
                    "maxOpenConnections = 120", "logLevel = 2"};
  Sandbox box(options);
  box.connect().command("quit");
  // Sizes from 640 KiB to 1.8 MiB, many of them not whole blocks; in all
  // N MiB and a half, so that the page's whole MB show a drift either way.
  std::vector<size_t> sizes;
  int64_t totalKB = 0;
  for (int c = 0; c < kClients; ++c) {
    size_t size = (640 + static_cast<size_t>((c * 397) % 1200)) * 1024 + static_cast<size_t>(c % 3) * 1000;
    sizes.push_back(size);
    totalKB += static_cast<int64_t>((size + 1023) / 1024);
  }
  const int64_t pad = 1024 - totalKB % 1024 + 512;  // bring the total to N MiB + 512 KiB
  sizes[0] += static_cast<size_t>(pad) * 1024;
  totalKB += pad;
  std::vector<std::string> sent(static_cast<size_t>(kClients));
  concurrentSessions(
      box, kClients,
      [&](int c, Client& client) {
        std::string& data = sent[static_cast<size_t>(c)];
        data = clientData(c, sizes[static_cast<size_t>(c)]);
        Reply r = client.putFile(format("f%03d.bin", c), data, 0644, 1700000000);
        if (r.finalLine() != "OK file stored") throw std::runtime_error("putFile: " + r.finalLine());
      },
      [&] {
        std::map<std::string, std::string> stored = filesBelow(box.path("spool"));
        ASSERT_EQ(stored.size(), static_cast<size_t>(kClients));
        for (int c = 0; c < kClients; ++c)
          EXPECT_TRUE(stored[format("f%03d.bin", c)] == sent[static_cast<size_t>(c)]) << c;
        EXPECT_EQ(spoolMBShown(box), totalKB / 1024) << totalKB << " KiB stored";
      });
}

// A small spool and clients that upload at once beyond it: the uploads
// that did not fit answer "out of disk space" and leave nothing behind,
// neither in the spool nor in its accounting; every file that was stored
// is still there and exact.
TEST(StressTest, FullSpoolUnderConcurrentUploadsLosesNoStoredFile) {
  constexpr int kClients = 16;
  SandboxOptions options;
  options.config = {"maxMBytesInSpoolDir = 6", "maxMBytesPerSession = 2", "maxOpenSessions = 20",
                    "maxOpenConnections = 30", "reservedMBytes = 0", "logLevel = 2"};
  Sandbox box(options);
  box.connect().command("quit");
  std::mutex mutex;
  std::map<std::string, std::string> kept;     // file -> what was stored
  std::map<std::string, std::string> answers;  // upload -> its final reply line
  concurrentSessions(
      box, kClients,
      [&](int c, Client& client) {
        std::string small = clientData(c, 60 * 1024), large = clientData(c + 1000, 1536 * 1024);
        Reply r = client.putFile(format("fs%02d.bin", c), small, 0644, 0);
        {
          std::lock_guard<std::mutex> lock(mutex);
          answers[format("fs%02d", c)] = r.finalLine();
          if (r.ok()) kept[format("fs%02d.bin", c)] = small;
        }
        r = client.putFile(format("fl%02d.bin", c), large, 0644, 0);
        std::lock_guard<std::mutex> lock(mutex);
        answers[format("fl%02d", c)] = r.finalLine();
        if (r.ok()) kept[format("fl%02d.bin", c)] = large;
      },
      [&] {
        // All the uploads run at once and each block is accounted as it
        // comes, so which of them fit is open (at times none of the large
        // ones): each ends stored or with "out of disk space".
        int full = 0;
        for (const auto& [what, answer] : answers) {
          if (answer != "OK file stored") {
            EXPECT_EQ(answer, "ERR out of disk space") << what;
            ++full;
          }
        }
        EXPECT_GT(full, 0) << "the spool never ran full";
        std::map<std::string, std::string> inSpool = filesBelow(box.path("spool"));
        EXPECT_EQ(inSpool.size(), kept.size());
        int64_t keptKB = 0;
        for (const auto& [file, data] : kept) {
          EXPECT_TRUE(inSpool[file] == data) << file << " lost or changed";
          keptKB += static_cast<int64_t>(data.size() / 1024);  // whole KiB each
        }
        // What the failed uploads had accounted is given back.
        EXPECT_EQ(spoolMBShown(box), keptKB / 1024) << keptKB << " KiB stored";
        EXPECT_LE(keptKB, 6 * 1024);
      });
}

}  // namespace
}  // namespace orv
