// A model-based test of the spool: a seeded random sequence of session
// commands (new and reopened sessions, files, folders, links into the export
// folder, deletions, uploads cut short, burns, the daemon killed and started
// again) runs against a daemon and against a small model of what each
// session holds. After every step the space the daemon reports equals what
// its session folders hold, no upload that was not stored whole is left in
// the spool, and each session's tree is the model's; every disc it burns
// holds exactly the model's files, read back with isoinfo.
//
// ORVANE_MODEL_SEED and ORVANE_MODEL_STEPS set the seed and the number of
// steps; ORVANE_MODEL_SKIP names operations to leave out (comma-separated).
// A failure names its seed and step, so that the run can be replayed.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "client/client.h"
#include "tests/system/http_get.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

#if defined(__SANITIZE_THREAD__)
constexpr int kDefaultSteps = 400;  // ThreadSanitizer makes each step many times slower
#elif defined(__SANITIZE_ADDRESS__)
constexpr int kDefaultSteps = 800;
#else
constexpr int kDefaultSteps = 3000;
#endif
constexpr uint64_t kDefaultSeed = 25;
constexpr const char* kUser = "model";
constexpr const char* kSavedNames[] = {"s0", "s1", "s2", "s3"};
// Sources for linkFile below the export folder whose whole tree lies below it
// (edir/inner is a link to e0.txt).
constexpr const char* kCleanSources[] = {"e0.txt", "e1.bin", "edir", "edir/inner"};
// A folder inside the linked folder edir: linked as well, the disc holds it
// twice, once on its own and once inside edir.
constexpr const char* kNestedSource = "edir/sub";
// Sources whose tree leads out of the export folder: a folder holding a link
// out, one holding it deeper down, and a folder that swapLinkedFolder turns
// into a link out and back.
constexpr const char* kEscapingSources[] = {"trap", "deep", "swap"};

int64_t kiB(int64_t bytes) { return bytes <= 0 ? 0 : (bytes - 1) / 1024 + 1; }

uint64_t hashOf(std::string_view data) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (char c : data) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

// The bytes of upload number `id`: distinct for every upload.
std::string contentOf(uint64_t id, size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>('a' + (id * 31 + i * 7 + i / 61) % 26);
  return data;
}

template <typename F>
bool waitUntil(F done) {
  // Generous: the condition decides, not the time.
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// One entry of a tree: a file (its size and a hash of its bytes), a folder,
// or a link (its target).
struct Entry {
  char kind = 'f';
  int64_t size = 0;
  uint64_t hash = 0;
  std::string target;

  std::string describe() const {
    if (kind == 'd') return "folder";
    if (kind == 'l') return "link to " + target;
    return format("file of %lld bytes", static_cast<long long>(size));
  }
};
using Tree = std::map<std::string, Entry>;

// Where two trees differ, one line per path (the first 40 of them); "" when
// they agree.
std::string treeDiff(const Tree& expected, const Tree& found) {
  std::string out;
  std::set<std::string> paths;
  for (const auto& [p, e] : expected) paths.insert(p);
  for (const auto& [p, e] : found) paths.insert(p);
  for (const std::string& p : paths) {
    if (std::count(out.begin(), out.end(), '\n') == 40) {
      out += "  ...\n";
      break;
    }
    auto x = expected.find(p), y = found.find(p);
    if (y == found.end()) {
      out += "  missing " + p + " (" + x->second.describe() + ")\n";
    } else if (x == expected.end()) {
      out += "  unexpected " + p + " (" + y->second.describe() + ")\n";
    } else {
      const Entry &a = x->second, &b = y->second;
      bool same = a.kind == b.kind && a.target == b.target && a.size == b.size && a.hash == b.hash;
      if (!same)
        out += "  " + p + ": expected " + a.describe() + ", found " + b.describe() +
               (a.kind == b.kind && a.size == b.size ? " with other bytes" : "") + "\n";
    }
  }
  return out;
}

// What a session holds as its client sees it.
struct SessionModel {
  Tree tree;               // path in the disc tree -> entry (folders made on the way included)
  bool temporary = false;  // opened without a name: it lives as long as its connection
  bool reopened = false;   // opened again after it was stored (its content may span tracks)
};

// The connection the commands go through, and what it has open.
struct Connection {
  Client client;
  std::optional<std::string> open;       // the ID of the open session
  std::optional<std::string> temporary;  // the ID of its temporary session
};

class SpoolModel;

struct Operation {
  const char* name;
  int weight;  // chances in the sum of all weights; burns and restarts are costly
  void (SpoolModel::*run)();
};

class SpoolModel {
 public:
  SpoolModel(uint64_t seed, std::set<std::string> skipped);
  // Runs `steps` steps (or up to the first failing one).
  void run(int steps);

  // The operations (kOperations lists them with their weights).
  void newSession();
  void openSession();
  void putFile();
  void mkdir();
  void linkFile();
  void linkNested();
  void linkEscaping();
  void swapLinkedFolder();
  void deleteSession();
  void closeSession();
  void cutUpload();
  void burnSession();
  void killIdle();
  void killMidUpload();

 private:
  uint64_t pick(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  bool chance(int oneIn) { return pick(static_cast<uint64_t>(oneIn)) == 0; }
  void note(const std::string& text) { notes_.back() += " " + text; }
  bool enabled(std::string_view name) const {
    return std::any_of(operations_.begin(), operations_.end(),
                       [&](const Operation& op) { return op.name == name; });
  }

  Connection& connection();
  SessionModel& openModel();
  // Opens a session unless one is open; its ID.
  const std::string& ensureOpen();
  void forgetConnection();
  // The daemon has ended the connection: its temporary session is gone.
  void waitConnectionEnded();
  void afterCrash();

  std::string newFolderPath();
  std::string filePath();
  std::optional<std::string> freeLinkPath(bool inRoot);
  void addFolders(SessionModel& s, const std::string& path);
  // Links `source` (below the export folder); a link that may be refused
  // goes into the root, so that a refusal leaves no folder behind.
  void linkAs(const char* source, bool mayBeRefused);

  // Sends a putFile of `size` bytes with only `sent` of them and stops; the
  // path chosen.
  std::string startUpload(size_t size, size_t sent);

  Json status();
  void check();
  // The tree a burn of `s` puts on the disc, and whether any part of it led
  // out of the export folder (left out here).
  Tree discTree(const SessionModel& s, bool* escapes) const;
  void expandExport(const std::string& source, const std::string& at, Tree& out, bool* escapes) const;
  std::set<std::string> spoolFolders() const;

  Sandbox box_;
  std::mt19937_64 rng_;
  uint64_t seed_;
  std::vector<Operation> operations_;
  std::string password_;
  std::optional<Connection> conn_;
  std::map<std::string, SessionModel> sessions_;  // by session ID (the spool folder's name)
  uint64_t uploads_ = 0;
  int step_ = 0;
  std::deque<std::string> notes_;      // the last steps, for the failure message
  std::map<std::string, int> counts_;  // steps run per operation
  std::string exportReal_;
};

// The operations. Those that need an open session open one first (new or
// reopened) when there is none.
//   newSession        a saved name (a stored one is replaced) or a temporary session
//   openSession       mostly a stored session: new files go on top of its content
//   putFile           a new file or one replacing a stored file
//   linkFile          a file or folder whose tree lies in the export folder
//   linkNested        a folder inside another linked folder
//   linkEscaping      a folder with a link out of the export folder, or one swapped for such a link
//   swapLinkedFolder  the linked folder "swap" becomes a link out, or back
//   delete            a temporary session ends with its connection, or a stored one is emptied
//   cutUpload         the client goes away in the middle of an upload
//   burnSession       the disc is read back and compared
//   kill              SIGKILL between commands, then a new start
//   killMidUpload     SIGKILL while an upload is being stored, then a new start
const Operation kOperations[] = {
    {"newSession", 7, &SpoolModel::newSession},
    {"openSession", 7, &SpoolModel::openSession},
    {"putFile", 36, &SpoolModel::putFile},
    {"mkdir", 10, &SpoolModel::mkdir},
    {"linkFile", 7, &SpoolModel::linkFile},
    {"linkNested", 2, &SpoolModel::linkNested},
    {"linkEscaping", 3, &SpoolModel::linkEscaping},
    {"swapLinkedFolder", 2, &SpoolModel::swapLinkedFolder},
    {"delete", 5, &SpoolModel::deleteSession},
    {"closeSession", 4, &SpoolModel::closeSession},
    {"cutUpload", 4, &SpoolModel::cutUpload},
    {"burnSession", 2, &SpoolModel::burnSession},
    {"kill", 1, &SpoolModel::killIdle},
    {"killMidUpload", 1, &SpoolModel::killMidUpload},
};

SandboxOptions modelOptions() {
  SandboxOptions o;
  // showUsers: /status.json names each session by its folder.
  o.config = {"verify = off", "logLevel = 3", "showUsers = on"};
  return o;
}

SpoolModel::SpoolModel(uint64_t seed, std::set<std::string> skipped)
    : box_(modelOptions()), rng_(seed), seed_(seed) {
  for (const Operation& op : kOperations)
    if (!skipped.count(op.name) && op.weight > 0) operations_.push_back(op);
  // The export folder and a folder beside it that no disc may ever show.
  for (const char* dir : {"export/edir/sub", "export/trap", "export/deep/a", "export/swap", "outside"})
    fs::create_directories(box_.path(dir));
  box_.write("export/e0.txt", "exported zero\n");
  box_.write("export/e1.bin", contentOf(1000001, 3000));
  box_.write("export/edir/x.txt", "x\n");
  box_.write("export/edir/sub/y.txt", contentOf(1000002, 5000));
  fs::create_symlink("../e0.txt", box_.path("export/edir/inner"));
  box_.write("export/trap/ok.txt", "ok\n");
  fs::create_symlink("../../outside", box_.path("export/trap/up"));
  box_.write("export/deep/a/b.txt", "b\n");
  fs::create_symlink("../../../outside", box_.path("export/deep/a/up"));
  box_.write("export/swap/s.txt", "s\n");
  box_.write("outside/secret.txt", "secret\n");
  exportReal_ = fs::canonical(box_.path("export")).string();

  Client c = box_.connect();
  c.command("setProtocol 3");
  password_ = box_.newAccount(c, kUser);
}

void SpoolModel::run(int steps) {
  int total = 0;
  for (const Operation& op : operations_) total += op.weight;
  ASSERT_GT(total, 0) << "every operation is left out";
  check();
  ASSERT_FALSE(::testing::Test::HasFailure()) << "the fresh spool";
  for (step_ = 1; step_ <= steps; ++step_) {
    int at = static_cast<int>(pick(static_cast<uint64_t>(total)));
    const Operation* op = &operations_.front();
    for (const Operation& o : operations_) {
      if (at < o.weight) {
        op = &o;
        break;
      }
      at -= o.weight;
    }
    ++counts_[op->name];
    notes_.push_back(format("step %d %s:", step_, op->name));
    if (notes_.size() > 25) notes_.pop_front();
    {
      SCOPED_TRACE(
          format("seed %llu, step %d (%s)", static_cast<unsigned long long>(seed_), step_, op->name));
      (this->*op->run)();
      if (!::testing::Test::HasFailure()) check();
    }
    if (::testing::Test::HasFailure()) {
      std::string recent;
      for (const std::string& n : notes_) recent += "  " + n + "\n";
      // The daemon's last lines, without those of the status requests.
      std::vector<std::string> log;
      for (const std::string& line : splitLines(box_.logText()))
        if (line.find("GET /status.json") == std::string::npos && line.find("repeated ") == std::string::npos)
          log.push_back(line);
      log.erase(log.begin(), log.end() - std::min<ptrdiff_t>(static_cast<ptrdiff_t>(log.size()), 30));
      std::string skipped;
      for (const Operation& o : kOperations)
        if (!enabled(o.name))
          skipped += (skipped.empty() ? " ORVANE_MODEL_SKIP=" : ",") + std::string(o.name);
      ADD_FAILURE() << "failing seed " << seed_ << " at step " << step_ << " (" << op->name
                    << "); replay with\n"
                    << "  ORVANE_MODEL_SEED=" << seed_ << " ORVANE_MODEL_STEPS=" << step_ << skipped
                    << " tests/system_test --gtest_filter='SpoolModelTest.*'\n"
                    << "the last steps:\n"
                    << recent << "the daemon's last log lines:\n"
                    << joined(log);
      return;
    }
  }
  check();
  std::string counts;
  for (const auto& [name, n] : counts_) counts += format(" %s %d", name.c_str(), n);
  std::printf("spool model: %d steps:%s\n", steps, counts.c_str());
}

// ------------------------------------------------------------ connection

Connection& SpoolModel::connection() {
  if (!conn_) {
    conn_.emplace();
    Client& c = conn_->client;
    c = box_.connect();
    c.setProtocol(3);
    EXPECT_TRUE(c.command("setProtocol 3").ok());
    EXPECT_EQ(c.command(format("login %s %s", kUser, password_.c_str())).finalLine(), "OK LOGIN completed");
  }
  return *conn_;
}

SessionModel& SpoolModel::openModel() { return sessions_[*connection().open]; }

const std::string& SpoolModel::ensureOpen() {
  // Either way of opening, unless one of them is left out.
  if (!connection().open) chance(2) && enabled("openSession") ? openSession() : newSession();
  return *connection().open;
}

void SpoolModel::forgetConnection() {
  if (conn_ && conn_->temporary) sessions_.erase(*conn_->temporary);
  conn_.reset();
}

void SpoolModel::waitConnectionEnded() {
  // The daemon ends a connection on its own time once it has seen its end;
  // until then its session is open and a temporary one still stored.
  bool ended = waitUntil([&] {
    Json s = status();
    return s.is_object() && s["connections"]["open"] == 0;
  });
  EXPECT_TRUE(ended) << "the daemon never ended the connection";
}

void SpoolModel::afterCrash() {
  // A daemon that starts removes the temporary sessions of the connections
  // it no longer has.
  conn_.reset();
  for (auto it = sessions_.begin(); it != sessions_.end();)
    it = it->second.temporary ? sessions_.erase(it) : std::next(it);
}

// ------------------------------------------------------------ names

std::string SpoolModel::newFolderPath() {
  std::string path;
  int depth = 1 + static_cast<int>(pick(3));
  for (int i = 0; i < depth; ++i)
    path += (path.empty() ? "" : "/") + format("d%d", static_cast<int>(pick(4)));
  return path;
}

// A file name in the open session: often one already stored (the upload
// replaces it), else in the root, a folder there is or a new one.
std::string SpoolModel::filePath() {
  const Tree& tree = openModel().tree;
  std::vector<std::string> files, folders;
  for (const auto& [p, e] : tree) {
    if (e.kind == 'f') files.push_back(p);
    if (e.kind == 'd') folders.push_back(p);
  }
  if (!files.empty() && chance(3)) return files[pick(files.size())];
  std::string name = format("f%d.txt", static_cast<int>(pick(12)));
  switch (pick(3)) {
    case 0:
      return name;
    case 1:
      if (!folders.empty()) return folders[pick(folders.size())] + "/" + name;
      [[fallthrough]];
    default:
      return newFolderPath() + "/" + name;
  }
}

// A link name that the open session does not hold yet, in a folder or (with
// `inRoot`) in the root.
std::optional<std::string> SpoolModel::freeLinkPath(bool inRoot) {
  const Tree& tree = openModel().tree;
  for (int i = 0; i < 10; ++i) {
    std::string name = format("l%d", static_cast<int>(pick(6)));
    std::string path = inRoot || chance(2) ? name : newFolderPath() + "/" + name;
    if (!tree.count(path)) return path;
  }
  return std::nullopt;
}

void SpoolModel::addFolders(SessionModel& s, const std::string& path) {
  for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1))
    s.tree[path.substr(0, slash)] = Entry{'d'};
}

// ------------------------------------------------------------ operations

void SpoolModel::newSession() {
  Connection& c = connection();
  const bool temporary = chance(4);
  const std::string name = temporary ? "" : kSavedNames[pick(4)];
  note(temporary ? "(temporary)" : name);
  Reply r = c.client.command(temporary ? "newSession" : "newSession " + name);
  ASSERT_TRUE(r.ok()) << joined(r.lines);
  std::string id;
  if (temporary) {
    // Named by the connection number; the same name for every temporary
    // session of this connection.
    if (c.temporary) {
      id = *c.temporary;
    } else {
      static const std::regex kTemporaryId(std::string(kUser) + "-[0-9]{4,}");
      for (const std::string& f : spoolFolders())
        if (!sessions_.count(f) && std::regex_match(f, kTemporaryId)) id = f;
      ASSERT_FALSE(id.empty()) << "no folder for the temporary session";
      c.temporary = id;
    }
  } else {
    id = std::string(kUser) + "-" + name;
    // Another session opened: the temporary one is removed.
    if (c.temporary) sessions_.erase(*c.temporary);
    c.temporary.reset();
  }
  sessions_[id] = SessionModel{.temporary = temporary};
  c.open = id;
}

void SpoolModel::openSession() {
  Connection& c = connection();
  // Mostly one that is stored.
  std::vector<std::string> stored;
  for (const char* n : kSavedNames)
    if (sessions_.count(std::string(kUser) + "-" + n)) stored.push_back(n);
  const std::string name = !stored.empty() && !chance(5) ? stored[pick(stored.size())] : kSavedNames[pick(4)];
  const std::string id = std::string(kUser) + "-" + name;
  note(name);
  Reply r = c.client.command("openSession " + name);
  ASSERT_TRUE(r.ok()) << joined(r.lines);
  if (c.temporary) sessions_.erase(*c.temporary);
  c.temporary.reset();
  auto it = sessions_.find(id);
  if (it == sessions_.end())
    sessions_[id] = SessionModel{};
  else
    it->second.reopened = true;
  c.open = id;
}

void SpoolModel::putFile() {
  ensureOpen();
  if (::testing::Test::HasFailure()) return;
  const std::string path = filePath();
  const size_t size = chance(12) ? 200 * 1024 + pick(200 * 1024) : pick(6000);
  const std::string data = contentOf(++uploads_, size);
  note(format("%s %s %zu bytes", connection().open->c_str(), path.c_str(), size));
  Reply r = connection().client.putFile(path, data, 0644, 1700000000);
  ASSERT_EQ(r.finalLine(), "OK file stored") << path;
  SessionModel& s = openModel();
  addFolders(s, path);
  s.tree[path] = Entry{'f', static_cast<int64_t>(size), hashOf(data)};
}

void SpoolModel::mkdir() {
  ensureOpen();
  if (::testing::Test::HasFailure()) return;
  const std::string path = newFolderPath();
  note(*connection().open + " " + path);
  Reply r = connection().client.command("mkdir " + path + " 755 1700000000");
  ASSERT_EQ(r.finalLine(), "OK directory created") << path;
  SessionModel& s = openModel();
  addFolders(s, path + "/");
}

void SpoolModel::linkAs(const char* source, bool mayBeRefused) {
  ensureOpen();
  if (::testing::Test::HasFailure()) return;
  std::optional<std::string> path = freeLinkPath(mayBeRefused);
  if (!path) return;
  note(format("%s %s -> %s", connection().open->c_str(), path->c_str(), source));
  bool escapes = false;
  Tree ignored;
  expandExport(source, "", ignored, &escapes);
  Reply r = connection().client.command(format("linkFile %s %s", source, path->c_str()));
  // A link whose tree leads out of the export folder may be refused at once.
  if (!r.ok() && escapes) {
    note("refused: " + r.finalLine());
    return;
  }
  ASSERT_EQ(r.finalLine(), "OK file linked") << source << " as " << *path;
  SessionModel& s = openModel();
  addFolders(s, *path);
  s.tree[*path] = Entry{'l', 0, 0, box_.path("export/") + source};
}

void SpoolModel::linkFile() { linkAs(kCleanSources[pick(std::size(kCleanSources))], false); }

void SpoolModel::linkNested() { linkAs(kNestedSource, false); }

void SpoolModel::linkEscaping() { linkAs(kEscapingSources[pick(std::size(kEscapingSources))], true); }

void SpoolModel::swapLinkedFolder() {
  // export/swap is a folder or a link out of the export folder; what was
  // linked to it before must never bring the outside onto a disc.
  const std::string swap = box_.path("export/swap"), kept = box_.path("swap-folder");
  if (fs::is_symlink(swap)) {
    fs::remove(swap);
    fs::rename(kept, swap);
    note("folder");
  } else {
    fs::rename(swap, kept);
    fs::create_symlink("../outside", swap);
    note("link out");
  }
}

void SpoolModel::deleteSession() {
  // The client's ways of deleting: a temporary session goes with its
  // connection; a stored one is replaced by an empty one of its name.
  Connection& c = connection();
  if (c.temporary) {
    note("ends " + *c.temporary);
    EXPECT_EQ(c.client.command("quit").finalLine(), "OK ");
    EXPECT_TRUE(c.client.closedByServer());
    forgetConnection();
    waitConnectionEnded();
    return;
  }
  const std::string name = kSavedNames[pick(4)];
  const std::string id = std::string(kUser) + "-" + name;
  note("empties " + id);
  ASSERT_TRUE(c.client.command("newSession " + name).ok());
  ASSERT_TRUE(c.client.command("closeSession").ok());
  sessions_[id] = SessionModel{};
  c.open.reset();
}

void SpoolModel::closeSession() {
  Connection& c = connection();
  ASSERT_EQ(c.client.command("closeSession").finalLine(), "OK ");
  c.open.reset();
}

std::string SpoolModel::startUpload(size_t size, size_t sent) {
  const std::string path = filePath();
  note(format("%s %s %zu of %zu bytes", connection().open->c_str(), path.c_str(), sent, size));
  Client& c = connection().client;
  c.send(format("putFile %s %zu 644 1700000000\n", path.c_str(), size));
  c.send(contentOf(++uploads_, sent));
  // The folders on the way are made before the bytes are read; they stay.
  addFolders(openModel(), path);
  return path;
}

void SpoolModel::cutUpload() {
  ensureOpen();
  if (::testing::Test::HasFailure()) return;
  const size_t size = 1000 + pick(600 * 1024);
  startUpload(size, pick(size));
  // The client goes away in the middle: nothing of the upload is stored.
  connection().client.close();
  forgetConnection();
  waitConnectionEnded();
}

void SpoolModel::burnSession() {
  const std::string id = ensureOpen();
  if (::testing::Test::HasFailure()) return;
  if (openModel().tree.empty()) putFile();
  if (::testing::Test::HasFailure()) return;
  const SessionModel s = openModel();
  bool escapes = false;
  const Tree expected = discTree(s, &escapes);
  note(format("%s, %zu entries%s%s", id.c_str(), expected.size(), s.reopened ? ", reopened" : "",
              escapes ? ", with links out" : ""));
  const std::vector<std::string> before = box_.ejectedImages();
  Client& c = connection().client;
  ASSERT_TRUE(c.command("setRockRidge").ok());
  Reply r = c.command("burnSession");
  connection().open.reset();  // the job closes the session, whatever its outcome
  std::vector<std::string> discs;
  for (const std::string& d : box_.ejectedImages())
    if (std::find(before.begin(), before.end(), d) == before.end()) discs.push_back(d);

  if (!r.ok()) {
    // A refusal is a result only where the session holds what a disc may
    // not take as it is (a tree leading out of the export folder) or spans
    // the tracks of several openings; then it says why and writes nothing.
    EXPECT_TRUE(escapes || s.reopened) << "the burn failed: " << joined(r.lines);
    EXPECT_FALSE(r.text().empty()) << joined(r.lines);
    for (const std::string& d : discs) {
      std::string names = isoNames(d, "-R");
      EXPECT_EQ(names.find('/'), std::string::npos) << "a refused burn wrote " << d << ":\n" << names;
    }
    note("refused: " + r.finalLine());
    return;
  }
  ASSERT_EQ(discs.size(), 1u) << joined(r.lines);
  // The disc's tree as isoinfo reads it: "Directory listing of /path/"
  // heads each folder, then one line per entry, its size the fifth field.
  Tree found;
  std::string folder;
  for (const std::string& line : splitLines(capture("isoinfo -R -l -i " + shellQuote(discs[0]) + " 2>&1"))) {
    if (line.rfind("Directory listing of /", 0) == 0) {
      folder = line.substr(22);  // "" for the root, else "a/b/"
      continue;
    }
    size_t name = line.find("]  ");
    if (line.empty() || name == std::string::npos || (line[0] != 'd' && line[0] != '-' && line[0] != 'l'))
      continue;
    std::string n = line.substr(name + 3);
    while (!n.empty() && n.back() == ' ') n.pop_back();
    if (n == "." || n == "..") continue;
    Entry e{line[0] == 'd' ? 'd' : line[0] == 'l' ? 'l' : 'f'};
    if (e.kind == 'f') {
      long long size = 0;
      std::sscanf(line.c_str(), "%*s %*s %*s %*s %lld", &size);
      e.size = size;
      e.hash =
          hashOf(capture("isoinfo -R -i " + shellQuote(discs[0]) + " -x " + shellQuote("/" + folder + n)));
    }
    found[folder + n] = e;
  }
  std::string diff = treeDiff(expected, found);
  EXPECT_EQ(diff, "") << "the disc " << discs[0] << " differs from session " << id << ":\n" << diff;
}

void SpoolModel::killIdle() {
  note("idle");
  box_.crashAndRestart();
  afterCrash();
}

void SpoolModel::killMidUpload() {
  const std::string id = ensureOpen();
  if (::testing::Test::HasFailure()) return;
  const size_t size = 300 * 1024 + pick(400 * 1024);
  // Less than one upload block, or some blocks written.
  const size_t sent = chance(2) ? pick(200 * 1024) : 260 * 1024 + pick(size - 261 * 1024);
  startUpload(size, sent);
  // The upload is under way once a file the model does not know has as many
  // bytes in the session's folder as the server has written of it.
  const int64_t written = static_cast<int64_t>(sent / (256 * 1024) * (256 * 1024));
  const std::string dir = box_.path("spool/" + id);
  bool started = waitUntil([&] {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file(ec) || it->path().filename() == "Orvane.info" ||
          it->path().filename() == "Orvane.temporary")
        continue;
      std::error_code sizeError;
      auto n = static_cast<int64_t>(fs::file_size(it->path(), sizeError));
      if (sizeError || n < written) continue;
      // Its path below the track folder.
      const std::string rel = it->path().lexically_relative(dir).string();
      if (!sessions_[id].tree.count(rel.substr(rel.find('/') + 1))) return true;
    }
    return false;
  });
  ASSERT_TRUE(started) << "the upload never reached the spool";
  box_.crashAndRestart();
  afterCrash();
}

// ------------------------------------------------------------ checks

Json SpoolModel::status() {
  HttpReply r = httpGet(box_.port(), "/status.json");
  if (r.status != 200) return Json();
  return Json::parse(r.body, nullptr, false);
}

std::set<std::string> SpoolModel::spoolFolders() const {
  // A writer's work files are no session: its checked file tree (cdtreeN)
  // and image file (cdimageN.iso) stay until the job releases the writer,
  // which comes just after the burn's reply.
  static const std::regex kWriterFile("cdtree[0-9]+|cdimage[0-9]+\\.iso");
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(box_.path("spool"), ec)) {
    std::string name = e.path().filename().string();
    if (!std::regex_match(name, kWriterFile)) out.insert(name);
  }
  return out;
}

void SpoolModel::check() {
  Json doc = status();
  ASSERT_TRUE(doc.is_object() && doc["store"].is_object()) << "no /status.json with a store";

  // The spool as it is: each session folder's size as the store counts it
  // (every regular file in KiB rounded up, the info file and the temporary
  // mark aside), its data tracks merged in track order, and what an upload
  // left behind.
  const std::set<std::string> folders = spoolFolders();
  std::set<std::string> expectedFolders;
  for (const auto& [id, s] : sessions_) expectedFolders.insert(id);
  EXPECT_EQ(folders, expectedFolders) << "the spool's folders are not the model's sessions";
  int64_t totalKB = 0;
  std::map<std::string, int64_t> sessionKB;
  for (const std::string& id : folders) {
    const std::string dir = box_.path("spool/" + id);
    std::map<long, std::string> tracks;
    int64_t kb = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      const std::string rel = it->path().lexically_relative(dir).string();
      const std::string name = it->path().filename().string();
      EXPECT_EQ(name.find(".orvane-upload"), std::string::npos)
          << "a partial upload is left: " << id << "/" << rel;
      if (it->symlink_status().type() == fs::file_type::regular && rel != "Orvane.info" &&
          rel != "Orvane.temporary")
        kb += kiB(static_cast<int64_t>(it->file_size()));
      static const std::regex kDataTrack("track([0-9]+)");
      std::smatch m;
      if (it.depth() == 0 && it->symlink_status().type() == fs::file_type::directory &&
          std::regex_match(name, m, kDataTrack))
        tracks[std::stol(m[1])] = it->path().string();
    }
    Tree tree;
    for (const auto& [n, track] : tracks) {
      for (auto it = fs::recursive_directory_iterator(track, ec);
           !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(track).string();
        Entry e;
        switch (it->symlink_status().type()) {
          case fs::file_type::directory:
            e.kind = 'd';
            break;
          case fs::file_type::symlink:
            e.kind = 'l';
            e.target = fs::read_symlink(it->path(), ec).string();
            break;
          default:
            e.size = static_cast<int64_t>(it->file_size());
            e.hash = hashOf(box_.read("spool/" + id + "/" + it->path().lexically_relative(dir).string()));
        }
        tree[rel] = e;
      }
    }
    auto model = sessions_.find(id);
    if (model != sessions_.end()) {
      std::string diff = treeDiff(model->second.tree, tree);
      EXPECT_EQ(diff, "") << "session " << id << " in the spool differs from the model:\n" << diff;
    }
    sessionKB[id] = kb;
    totalKB += kb;
  }

  // What the daemon reports: the store's use, its session count and each
  // session's size.
  const Json& store = doc["store"];
  EXPECT_EQ(store["usedBytes"], totalKB * 1024) << "the spool's folders hold " << totalKB << " KiB";
  EXPECT_EQ(store["sessions"], static_cast<int>(folders.size()));
  std::set<std::string> reported;
  for (const Json& s : doc["sessions"]) {
    const std::string id = s["id"];
    reported.insert(id);
    EXPECT_EQ(s["bytes"], sessionKB[id] * 1024) << "session " << id << " (open: " << s["open"] << ")";
  }
  EXPECT_EQ(reported, folders) << "/status.json lists other sessions";

  // The names the daemon lists for the user.
  if (conn_) {
    std::vector<std::string> names = conn_->client.command("listSessions").texts("HINT");
    std::set<std::string> listed(names.begin(), names.end()), stored;
    for (const auto& [id, s] : sessions_) stored.insert(id.substr(std::string(kUser).size() + 1));
    EXPECT_EQ(listed, stored) << "listSessions";
  }
}

void SpoolModel::expandExport(const std::string& source, const std::string& at, Tree& out,
                              bool* escapes) const {
  // The image maker follows links: a linked name stands for what it leads
  // to, which counts only where it lies below the export folder.
  std::error_code ec;
  const fs::path real = fs::canonical(box_.path("export/" + source), ec);
  const std::string r = real.string();
  if (ec || (r != exportReal_ && r.rfind(exportReal_ + "/", 0) != 0)) {
    *escapes = true;
    return;
  }
  if (fs::is_directory(real)) {
    if (!at.empty()) out[at] = Entry{'d'};
    for (const auto& e : fs::directory_iterator(real, ec)) {
      const std::string name = e.path().filename().string();
      expandExport(source + "/" + name, at.empty() ? name : at + "/" + name, out, escapes);
    }
  } else {
    const std::string data = box_.read("export/" + source);
    out[at] = Entry{'f', static_cast<int64_t>(data.size()), hashOf(data)};
  }
}

Tree SpoolModel::discTree(const SessionModel& s, bool* escapes) const {
  Tree out;
  for (const auto& [path, e] : s.tree) {
    if (e.kind == 'l')
      expandExport(e.target.substr(box_.path("export/").size()), path, out, escapes);
    else
      out[path] = e;
  }
  return out;
}

std::set<std::string> skippedOperations() {
  std::set<std::string> out;
  const char* env = getenv("ORVANE_MODEL_SKIP");
  std::string list = env ? env : "";
  for (size_t at = 0; at < list.size();) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    if (comma > at) out.insert(list.substr(at, comma - at));
    at = comma + 1;
  }
  for (const std::string& name : out) {
    bool known = std::any_of(std::begin(kOperations), std::end(kOperations),
                             [&](const Operation& op) { return name == op.name; });
    if (!known) ADD_FAILURE() << "ORVANE_MODEL_SKIP names no operation " << name;
  }
  return out;
}

TEST(SpoolModelTest, RandomSessionCommandsKeepSpoolAndDiscsTrueToTheModel) {
  if (!haveVirtualDrive()) GTEST_SKIP() << "the virtual drive is not built";
  if (findProgram("isoinfo").empty()) GTEST_SKIP() << "isoinfo is not installed";
  const char* seedText = getenv("ORVANE_MODEL_SEED");
  const char* stepsText = getenv("ORVANE_MODEL_STEPS");
  const uint64_t seed = seedText && *seedText ? std::strtoull(seedText, nullptr, 10) : kDefaultSeed;
  const int steps = stepsText && *stepsText ? std::atoi(stepsText) : kDefaultSteps;
  std::set<std::string> skipped = skippedOperations();
  std::printf("spool model: seed %llu, %d steps\n", static_cast<unsigned long long>(seed), steps);
  SpoolModel model(seed, std::move(skipped));
  if (::testing::Test::HasFailure()) return;
  model.run(steps);
}

}  // namespace
}  // namespace orv
