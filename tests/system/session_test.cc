// Sessions, uploads and projects against the running daemon: every session,
// project, file and track command with its replies and errors, the bytes of
// failing uploads consumed, the session layout and info file on disk,
// temporary sessions, the per-session and spool limits, the wait for a
// session slot, and the projects of a logged-in user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "client/client.h"
#include "tests/system/http_get.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// Upload data that a server which did not consume it would take for
// command lines: the next reply would then be "OK " of a quit.
std::string commandLikeData(size_t n) {
  std::string data;
  while (data.size() < n) data += "quit\n";
  data.resize(n);
  return data;
}

int64_t kiB(int64_t bytes) { return bytes <= 0 ? 0 : (bytes - 1) / 1024 + 1; }

// The entries of a directory (sorted), "" when it cannot be read.
std::set<std::string> entries(const std::string& dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename());
  return names;
}

struct stat lstatOf(const std::string& path) {
  struct stat st = {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

std::string linkTarget(const std::string& path) {
  std::error_code ec;
  return fs::read_symlink(path, ec).string();
}

// Logged-in clients: the account is made once per sandbox (its password
// arrives through the mail stand-in); the login is checked at level 3.
class Accounts {
 public:
  Client login(const Sandbox& box, const std::string& user) {
    Client client = box.connect();
    EXPECT_TRUE(client.command("setProtocol 3").ok());
    std::string& password = passwords_[box.root() + "\n" + user];
    if (password.empty()) password = box.newAccount(client, user);
    EXPECT_EQ(client.command("login " + user + " " + password).finalLine(), "OK LOGIN completed") << user;
    return client;
  }

 private:
  std::map<std::string, std::string> passwords_;
};

// Waits (bounded) until `done` holds; for effects of a connection that the
// client has simply closed, which the server notices on its own time.
template <typename F>
bool eventually(F&& done) {
  for (int i = 0; i < 1200; ++i) {
    if (done()) return true;
    usleep(50 * 1000);
  }
  return done();
}

class SessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SandboxOptions options;
    // 1 MiB per session keeps "session to big" cheap to reach.
    options.config = {"maxMBytesPerSession = 1"};
    box_ = new Sandbox(options);
    accounts_ = new Accounts();
    box_->write("export/f.txt", "exported\n");
    box_->write("export/song.wav", wav(2 * 176400));
    fs::create_directories(box_->path("export/a dir"));
    box_->write("export/a dir/x", "12345");
  }
  static void TearDownTestSuite() {
    delete accounts_;
    delete box_;
    accounts_ = nullptr;
    box_ = nullptr;
  }
  static Client login(const std::string& user) { return accounts_->login(*box_, user); }
  static std::string spool(const std::string& relative = "") { return box_->path("spool/" + relative); }
  // The stored sessions of anonymous connections (":unknown-NNNN").
  static std::set<std::string> anonymousSessions() {
    std::set<std::string> out;
    for (const std::string& n : entries(spool()))
      if (n.rfind(":unknown-", 0) == 0) out.insert(n);
    return out;
  }

  // Anonymous sessions that are there now and were not in `before`.
  static std::vector<std::string> addedSince(const std::set<std::string>& before) {
    std::set<std::string> now = anonymousSessions();
    std::vector<std::string> added;
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::back_inserter(added));
    return added;
  }

  static Sandbox* box_;
  static Accounts* accounts_;
};
Sandbox* SessionTest::box_ = nullptr;
Accounts* SessionTest::accounts_ = nullptr;

struct LineCase {
  const char* line;
  const char* reply;  // the final line
};

void expectReplies(Client& client, const std::vector<LineCase>& cases, const char* stage = "") {
  for (const LineCase& c : cases)
    EXPECT_EQ(client.command(c.line).finalLine(), c.reply) << stage << ", line: <" << c.line << ">";
}

TEST_F(SessionTest, CommandErrorsWithoutASession) {
  Client client = box_->connect();
  expectReplies(client,
                {
                    {"newSession a b", "ERR error in command"},
                    {"openSession a b", "ERR error in command"},
                    {"closeSession", "OK "},
                    {"getSessionInfo", "ERR in command getSessionInfo"},
                    {"getSessionInfo a b", "ERR in command getSessionInfo"},
                    {"getSessionInfo nosuch", "OK "},
                    {"listSessions", "OK "},
                    {"saveProject", "ERR error in command"},
                    {"saveProject p", "ERR Not logged in."},
                    {"loadProject p q", "ERR error in command"},
                    {"loadProject p", "ERR Not logged in."},
                    // Unparsable numbers: the announced bytes are not read.
                    {"putFile a 5 644", "ERR error in command"},
                    {"putFile a x 644 0", "ERR error in command"},
                    {"putFile a -5 644 0", "ERR error in command"},
                    {"putFile a 5 648 0", "ERR error in command"},
                    {"putFile a 5 644 1x", "ERR error in command"},
                    {"putTrack wav", "ERR error in command"},
                    {"putTrack wav -1", "ERR error in command"},
                    {"putTrack wav 1 2", "ERR error in command"},
                    {"mkdir d 8x 0", "ERR error in command"},
                    {"mkdir d 755", "ERR error in command"},
                    {"mkdir d 755 t", "ERR error in command"},
                    {"linkFile a", "ERR error in command"},
                    {"linkTrack a", "ERR error in command"},
                    {"list", "ERR error in command"},
                    {"list a b", "ERR error in command"},
                    // Well-formed, but no session is open.
                    {"putFile a 0 644 0", "ERR no open session"},
                    {"putTrack wav 0", "ERR no open session"},
                    {"mkdir d 755 0", "ERR no open session"},
                    {"linkFile f.txt l", "ERR no open session"},
                    {"linkTrack song.wav wav", "ERR no open session"},
                    {"list ../x", "ERR filename contains ../"},
                    {"list a/..", "ERR filename contains ../"},
                    {"list f.txt", "ERR not a directory"},
                    {"list nosuch", "ERR not a directory"},
                    {"noop", "OK "},
                });
  // getSessionInfo of a session that does not exist: all zero.
  Reply info = client.command("getSessionInfo nosuch");
  EXPECT_EQ(joined(info.lines), "HINT files 0\nHINT tracks 0\nOK \n");
}

TEST_F(SessionTest, CommandErrorsWithASession) {
  Client client = box_->connect();
  ASSERT_TRUE(client.command("setProtocol 4").ok());
  ASSERT_TRUE(client.command("newSession").ok());
  expectReplies(client,
                {
                    {"mkdir ../d 755 0", "ERR filename contains ../"},
                    {"mkdir a/../d 755 0", "ERR filename contains ../"},
                    {"mkdir .. 755 0", "ERR filename contains ../"},
                    {"linkFile ../f.txt l", "ERR filename contains ../"},
                    {"linkFile f.txt a/..", "ERR filename contains ../"},
                    {"linkTrack ../song.wav wav", "ERR filename contains ../"},
                    {"linkTrack a/../song.wav wav", "ERR filename contains ../"},
                    {"mkdir d 755 0", "OK directory created"},
                    {"linkFile f.txt l", "OK file linked"},
                    // Nothing is made below a link, and the client hears so.
                    {"linkFile a%20dir out", "OK file linked"},
                    {"mkdir out/d 755 0", "ERR cannot create directory"},
                    {"linkFile f.txt out/l", "ERR cannot store file"},
                    {"linkFile f.txt l", "ERR cannot store file"},  // the name is in use
                    {"linkTrack song.wav wav", "OK track linked"},
                    {"putFile a 0 644 0", "OK file stored"},
                    {"putTrack iso 0", "OK file stored"},
                    {"closeSession", "OK "},
                    {"closeSession", "OK "},
                });
}

TEST_F(SessionTest, ListShowsTypesSizesEscapedNamesAndAudioNotes) {
  Client client = box_->connect();
  Reply r = client.command("list .");
  EXPECT_EQ(r.finalLine(), "OK list done");
  std::vector<std::string> hints = r.texts("HINT");
  // A directory's size depends on the file system: it is matched by form.
  std::set<std::string> files;
  int dirs = 0;
  for (const std::string& h : hints) {
    if (std::regex_match(h, std::regex("d [0-9]+ a%20dir")))
      ++dirs;
    else
      files.insert(h);
  }
  EXPECT_EQ(dirs, 1) << joined(r.lines);
  EXPECT_EQ(files, (std::set<std::string>{"f 9 f.txt", format("f %d song.wav WAV 2", 44 + 2 * 176400)}))
      << joined(r.lines);
  // Level 3 decodes "\_" to a blank.
  ASSERT_TRUE(client.command("setProtocol 3").ok());
  EXPECT_EQ(joined(client.command("list a\\_dir").lines), "HINT f 5 x\nOK list done\n");
}

TEST_F(SessionTest, FailingUploadsConsumeTheirBytes) {
  SandboxOptions options;
  options.config = {"maxMBytesPerSession = 1", "audioCDSupport = off"};
  Sandbox box(options);
  box.write("export/song.wav", wav(1000));
  Client client = box.connect();
  const std::string small = commandLikeData(5);
  const std::string large = commandLikeData(300 * 1024);  // beyond every buffer on the way
  const std::string tooBig = commandLikeData(1024 * 1024 + 1);

  struct Case {
    const char* setup;  // a command to run first, or ""
    std::string line;   // the upload's command line without its count
    const std::string& data;
    const char* reply;
  } cases[] = {
      {"", "putFile a.txt", small, "ERR no open session"},
      {"", "putFile a.txt", large, "ERR no open session"},
      {"", "putTrack data", large, "ERR no open session"},
      {"newSession", "putFile ../x", small, "ERR filename contains ../"},
      {"", "putFile a/../x", large, "ERR filename contains ../"},
      {"", "putFile ..", small, "ERR filename contains ../"},
      {"", "putTrack wav", large, "ERR no audio CD support"},
      {"", "putTrack WAV", small, "ERR no audio CD support"},
      {"", "putTrack mp3", small, "ERR no audio CD support"},
      // No track yet to continue, or a track that is a data tree.
      {"", "putTrack continue", large, "ERR cannot store track"},
      {"putFile d 0 644 0", "putTrack continue", small, "ERR cannot store track"},
      // A data tree below a link made by linkFile is never written through.
      {"linkFile . out", "putFile out/x", large, "ERR cannot store file"},
      // A linked track is never appended to.
      {"linkTrack song.wav data", "putTrack continue", large, "ERR cannot store track"},
      {"", "putFile big", tooBig, "ERR session to big"},
      {"", "putTrack iso", tooBig, "ERR session to big"},
  };
  for (const Case& c : cases) {
    if (*c.setup) {
      ASSERT_TRUE(client.command(c.setup).ok()) << c.setup;
    }
    std::string line = c.line + format(" %zu", c.data.size()) + (c.line.rfind("putFile", 0) == 0 ? " 644 0" : "");
    client.send(line + "\n");
    client.send(c.data);
    EXPECT_EQ(client.readReply().finalLine(), c.reply) << line;
    EXPECT_EQ(client.command("noop").finalLine(), "OK ") << "after " << line;
  }
  // Nothing reached the file in exportDir; the data stored before is intact.
  EXPECT_EQ(box.read("export/song.wav"), wav(1000));
  EXPECT_TRUE(client.putFile("after.txt", "kept", 0644, 0).ok());
  EXPECT_EQ(client.command("closeSession").finalLine(), "OK ");
  std::set<std::string> anon;
  for (const std::string& n : entries(box.path("spool")))
    if (n.rfind(":unknown-", 0) == 0) anon.insert(n);
  ASSERT_EQ(anon.size(), 1u);
  std::string dir = box.path("spool/" + *anon.begin());
  // track001 (d, out), track002 (the link), track003 (big), track004.iso, track005.
  EXPECT_EQ(box.read("spool/" + *anon.begin() + "/track005/after.txt"), "kept");
  EXPECT_FALSE(fs::exists(dir + "/track003/big")) << "a refused upload leaves no file";
  EXPECT_EQ(lstatOf(dir + "/track004.iso").st_size, 0);
  EXPECT_TRUE(fs::is_symlink(dir + "/track001/out"));
  EXPECT_TRUE(fs::is_symlink(dir + "/track002"));
  EXPECT_FALSE(fs::exists(box.path("export/x")));
}

TEST_F(SessionTest, AnUploadCutShortLeavesNoFile) {
  Client client = login("cut");
  ASSERT_TRUE(client.command("newSession cut").ok());
  // More than one upload block arrives before the end: blocks were stored.
  std::string part(300 * 1024, 'p');
  client.send("putFile part.bin 600000 644 0\n");
  client.send(part);
  client.close();
  // The session is closed once the server has seen the end of input.
  ASSERT_TRUE(eventually([&] { return box_->read("spool/cut-cut/Orvane.info").find("tracks=1") != std::string::npos; }))
      << box_->logText();
  // A file cut short never reaches the disc tree, nor is it counted.
  EXPECT_FALSE(fs::exists(box_->path("spool/cut-cut/track001/part.bin")));
  EXPECT_EQ(entries(box_->path("spool/cut-cut/track001")), std::set<std::string>{});
  std::string info = box_->read("spool/cut-cut/Orvane.info");
  EXPECT_EQ(info, "sizeInKBytes=0\nfiles=0\ntracks=1\n");
  EXPECT_NE(box_->logText().find("unexpected end of inStream"), std::string::npos);
}

TEST_F(SessionTest, LayoutOnDiskAndInfoFile) {
  Client client = login("lay");
  ASSERT_TRUE(client.command("newSession disc").ok());
  const std::string dir = spool("lay-disc");
  const std::string audio = wav(3000), more(1500, 'm');
  struct Upload {
    std::string name;
    std::string data;
    unsigned mode;
    long long mtime;
  } files[] = {
      {"a.txt", "alpha", 0640, 1050000000},
      {"sub/deep/b.bin", std::string(5000, 'b'), 0755, 1000000000},
      {"s.bin", "setuid", 04755, 1100000000},  // modes are masked with 0777
  };
  for (const Upload& u : files) EXPECT_EQ(client.putFile(u.name, u.data, u.mode, u.mtime).finalLine(), "OK file stored");
  expectReplies(client,
                {
                    {"mkdir empty 755 999999999", "OK directory created"},
                    {"mkdir sub/deep 755 900000000", "OK directory created"},
                    {"linkFile f.txt ln/f", "OK file linked"},
                },
                "data tree");
  EXPECT_EQ(client.putTrack("wav", audio).finalLine(), "OK file stored");
  EXPECT_EQ(client.putTrack("continue", more).finalLine(), "OK file stored");
  EXPECT_EQ(client.putFile("c.txt", "gamma").finalLine(), "OK file stored");
  expectReplies(client, {{"linkTrack song.wav wav", "OK track linked"}, {"linkTrack f.txt image", "OK track linked"}},
                "links");
  EXPECT_EQ(client.putTrack("iso", "ISO").finalLine(), "OK file stored");
  // "Continue" with a capital C is a type word of its own: a data-less track name.
  EXPECT_EQ(client.putTrack("Continue", "c").finalLine(), "OK file stored");
  EXPECT_EQ(client.putFile("d.txt", "delta").finalLine(), "OK file stored");

  EXPECT_EQ(entries(dir), (std::set<std::string>{"Orvane.info", "track001", "track002.wav", "track003", "track004.wav",
                                                  "track005.iso", "track006.iso", "track007", "track008"}));
  EXPECT_TRUE(S_ISDIR(lstatOf(dir + "/track001").st_mode));
  for (const Upload& u : files) {
    struct stat st = lstatOf(dir + "/track001/" + u.name);
    EXPECT_EQ(st.st_mode & 07777, u.mode & 0777) << u.name;
    EXPECT_EQ(st.st_mtime, u.mtime) << u.name;
    EXPECT_EQ(box_->read("spool/lay-disc/track001/" + u.name), u.data) << u.name;
  }
  EXPECT_EQ(lstatOf(dir + "/track001/sub").st_mode & 0777, 0700u) << "missing parents are 0700";
  EXPECT_EQ(lstatOf(dir + "/track001/sub/deep").st_mtime, 900000000);
  EXPECT_EQ(lstatOf(dir + "/track001/empty").st_mtime, 999999999);
  EXPECT_EQ(linkTarget(dir + "/track001/ln/f"), box_->path("export/f.txt"));
  EXPECT_EQ(box_->read("spool/lay-disc/track002.wav"), audio + more);
  EXPECT_EQ(box_->read("spool/lay-disc/track003/c.txt"), "gamma");
  EXPECT_EQ(linkTarget(dir + "/track004.wav"), box_->path("export/song.wav"));
  EXPECT_EQ(linkTarget(dir + "/track005.iso"), box_->path("export/f.txt"));
  EXPECT_EQ(box_->read("spool/lay-disc/track006.iso"), "ISO");
  EXPECT_TRUE(S_ISREG(lstatOf(dir + "/track007").st_mode));
  EXPECT_EQ(box_->read("spool/lay-disc/track008/d.txt"), "delta");

  // The info file is written when the session closes.
  EXPECT_EQ(box_->read("spool/lay-disc/Orvane.info"), "");
  ASSERT_TRUE(client.command("closeSession").ok());
  int64_t size = kiB(5) + kiB(5000) + kiB(6) + kiB(audio.size()) + kiB(more.size()) + kiB(5) + kiB(3) + kiB(1) + kiB(5);
  EXPECT_EQ(box_->read("spool/lay-disc/Orvane.info"), format("sizeInKBytes=%lld\nfiles=5\ntracks=8\n", (long long)size));
  // Reopened, it goes on with the next track number.
  Reply open = client.command("openSession disc");
  EXPECT_EQ(joined(open.lines), "HINT files 5\nHINT tracks 8\nOK \n");
  EXPECT_EQ(client.putTrack("wav", audio).finalLine(), "OK file stored");
  ASSERT_TRUE(client.command("closeSession").ok());
  EXPECT_TRUE(fs::exists(dir + "/track009.wav"));
  EXPECT_EQ(box_->read("spool/lay-disc/Orvane.info"),
            format("sizeInKBytes=%lld\nfiles=5\ntracks=9\n", (long long)(size + kiB(audio.size()))));
}

TEST_F(SessionTest, NamedSessionsAreStoredOpenedReplacedAndGuarded) {
  Client client = login("named");
  // openSession of a name that does not exist yet creates it.
  EXPECT_EQ(joined(client.command("openSession one").lines), "HINT files 0\nHINT tracks 0\nOK \n");
  EXPECT_TRUE(client.putFile("x", "x").ok());
  // The connection that has it open hears the live counts.
  EXPECT_EQ(joined(client.command("getSessionInfo one").lines), "HINT files 1\nHINT tracks 1\nOK \n");
  // A second connection of the same user cannot open it meanwhile.
  Client other = login("named");
  EXPECT_EQ(other.command("openSession one").finalLine(), "ERR The session ID is already active.");
  ASSERT_TRUE(client.command("newSession two").ok());  // closes "one"
  EXPECT_EQ(joined(other.command("getSessionInfo one").lines), "HINT files 1\nHINT tracks 1\nOK \n");
  EXPECT_EQ(other.command("closeSession").finalLine(), "OK ");
  ASSERT_TRUE(client.command("closeSession").ok());
  Reply list = client.command("listSessions");
  std::vector<std::string> names = list.texts("HINT");
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), (std::set<std::string>{"one", "two"}));
  // newSession over a stored session starts it empty.
  ASSERT_TRUE(client.command("newSession one").ok());
  ASSERT_TRUE(client.command("closeSession").ok());
  EXPECT_EQ(joined(client.command("getSessionInfo one").lines), "HINT files 0\nHINT tracks 0\nOK \n");
  // Something that is no session under the ID.
  box_->write("spool/named-plain", "not a session");
  EXPECT_EQ(client.command("openSession plain").finalLine(), "ERR Cannot get session directory.");
  fs::create_directories(spool("named-noinfo"));
  EXPECT_EQ(client.command("getSessionInfo noinfo").finalLine(), "ERR internal error: Cannot read sessionInfo.");
  // The client can still work.
  EXPECT_EQ(joined(client.command("openSession one").lines), "HINT files 0\nHINT tracks 0\nOK \n");
}

TEST_F(SessionTest, TemporarySessionsGoAtTheNextOpenAndAtTheEnd) {
  Client client = login("temp");
  ASSERT_TRUE(client.command("newSession").ok());  // no name: temporary, named by the connection number
  std::set<std::string> before;
  for (const std::string& n : entries(spool()))
    if (std::regex_match(n, std::regex("temp-[0-9]{4,}"))) before.insert(n);
  ASSERT_EQ(before.size(), 1u);
  const std::string temporary = *before.begin();
  EXPECT_TRUE(client.putFile("t", "t").ok());
  ASSERT_TRUE(client.command("closeSession").ok());
  EXPECT_TRUE(fs::exists(spool(temporary))) << "closing does not remove it";
  ASSERT_TRUE(client.command("openSession kept").ok());
  EXPECT_FALSE(fs::exists(spool(temporary))) << "the next open removes it";
  ASSERT_TRUE(client.command("newSession").ok());
  EXPECT_TRUE(fs::exists(spool(temporary)));
  ASSERT_TRUE(client.command("quit").ok());
  ASSERT_TRUE(client.closedByServer());
  EXPECT_FALSE(fs::exists(spool(temporary))) << "the end of the connection removes it";
  EXPECT_TRUE(fs::exists(spool("temp-kept/Orvane.info")));
}

TEST_F(SessionTest, AnonymousSessionsAreNamedByTheConnection) {
  std::set<std::string> before = anonymousSessions();
  Client client = box_->connect();
  // The name given does not count: the session is named by the connection number.
  EXPECT_EQ(joined(client.command("openSession mydisc").lines), "HINT files 0\nHINT tracks 0\nOK \n");
  EXPECT_TRUE(client.putFile("f", "f").ok());
  std::vector<std::string> added = addedSince(before);
  ASSERT_EQ(added.size(), 1u);
  EXPECT_TRUE(std::regex_match(added[0], std::regex(":unknown-[0-9]{4,}"))) << added[0];
  EXPECT_FALSE(fs::exists(spool(":unknown-mydisc")));
  // Closed without quit: gone once the server has seen the end.
  client.close();
  EXPECT_TRUE(eventually([&] { return !fs::exists(spool(added[0])); })) << added[0];
}

TEST_F(SessionTest, DoneWhenATreeAndATrackAreStoredListedAndReopened) {
  Client client = login("done");
  ASSERT_TRUE(client.command("newSession album").ok());
  const std::vector<std::pair<std::string, std::string>> tree = {
      {"readme.txt", "read me\n"}, {"docs/a.txt", "a"}, {"docs/b.txt", std::string(70000, 'b')},
      {"docs/img/c.png", "png"},   {"top/x", ""},
  };
  for (const auto& [name, data] : tree) EXPECT_EQ(client.putFile(name, data).finalLine(), "OK file stored") << name;
  EXPECT_EQ(client.putTrack("wav", wav(176400)).finalLine(), "OK file stored");
  Reply list = client.command("listSessions");
  std::vector<std::string> names = list.texts("HINT");
  EXPECT_NE(std::find(names.begin(), names.end(), "album"), names.end()) << joined(list.lines);
  ASSERT_TRUE(client.command("closeSession").ok());
  EXPECT_EQ(joined(client.command("getSessionInfo album").lines), "HINT files 5\nHINT tracks 2\nOK \n");
  EXPECT_EQ(joined(client.command("openSession album").lines), "HINT files 5\nHINT tracks 2\nOK \n");
  ASSERT_TRUE(client.command("quit").ok());
  ASSERT_TRUE(client.closedByServer());
  EXPECT_TRUE(fs::exists(spool("done-album/track002.wav")));

  std::set<std::string> before = anonymousSessions();
  Client anonymous = box_->connect();
  ASSERT_TRUE(anonymous.command("newSession album").ok());
  EXPECT_TRUE(anonymous.putFile("readme.txt", "read me\n").ok());
  std::vector<std::string> added = addedSince(before);
  ASSERT_EQ(added.size(), 1u);
  ASSERT_TRUE(anonymous.command("quit").ok());
  ASSERT_TRUE(anonymous.closedByServer());
  EXPECT_FALSE(fs::exists(spool(added[0]))) << added[0];
}

TEST_F(SessionTest, AReplacedFileCountsOnce) {
  Client client = login("again");
  ASSERT_TRUE(client.command("newSession again").ok());
  EXPECT_TRUE(client.putFile("f", std::string(400 * 1024, 'a')).ok());
  // Replaced twice: the limit of 1 MiB holds the file, not its three versions.
  EXPECT_EQ(client.putFile("f", std::string(400 * 1024, 'b')).finalLine(), "OK file stored");
  EXPECT_EQ(client.putFile("f", std::string(300 * 1024, 'c')).finalLine(), "OK file stored");
  ASSERT_TRUE(client.command("closeSession").ok());
  EXPECT_EQ(box_->read("spool/again-again/Orvane.info"), "sizeInKBytes=300\nfiles=3\ntracks=1\n");
}

// Names given to the server (protocol level 4 decodes %0D and %1B) never
// carry control characters into directory names or the log.
TEST_F(SessionTest, NamesWithControlCharactersAreRefused) {
  Client client = login("ctl");
  ASSERT_TRUE(client.command("setProtocol 4").ok());
  expectReplies(client, {
                            {"newSession a%0Db", "ERR name contains control-characters"},
                            {"openSession %1B%5B2J", "ERR name contains control-characters"},
                            {"getSessionInfo a%0Db", "ERR name contains control-characters"},
                            {"saveProject p%0D", "ERR filename contains control-characters"},
                            {"loadProject p%0D", "ERR filename contains control-characters"},
                            {"list %1B", "ERR filename contains control-characters"},
                            {"newSession fine", "OK "},
                            {"mkdir d%0D 755 0", "ERR filename contains control-characters"},
                            {"linkFile f.txt l%09", "ERR filename contains control-characters"},
                            {"linkTrack f%0D wav", "ERR filename contains control-characters"},
                        });
  client.send("putFile a%0Db 5 644 0\nquit\n");
  EXPECT_EQ(client.readReply().finalLine(), "ERR filename contains control-characters");
  EXPECT_EQ(client.command("noop").finalLine(), "OK ") << "the five bytes were consumed";
  for (const std::string& n : entries(spool()))
    for (char c : n) EXPECT_GE(static_cast<unsigned char>(c), 32) << n;
}

// Links in exportDir that lead out of it are refused: mkisofs would follow
// them onto the disc, and list would show what lies outside.
TEST(ExportFolderTest, LinksLeadingOutAreRefused) {
  Sandbox box;
  fs::create_directories(box.path("export/in"));
  fs::create_directories(box.path("outside"));
  box.write("export/in/song.txt", "inside");
  box.write("outside/secret.txt", "secret");
  fs::create_symlink(box.path("outside"), box.path("export/out"));
  fs::create_symlink(box.path("outside/secret.txt"), box.path("export/secret"));
  fs::create_symlink("in", box.path("export/alias"));  // relative, stays inside
  fs::create_symlink("../in/song.txt", box.path("export/in/up"));
  Client client = box.connect();
  ASSERT_TRUE(client.command("newSession").ok());
  expectReplies(client, {
                            {"linkFile out/secret.txt x", "ERR not in the export folder"},
                            {"linkFile secret x", "ERR not in the export folder"},
                            {"linkFile out x", "ERR not in the export folder"},
                            {"linkTrack out/secret.txt image", "ERR not in the export folder"},
                            {"linkTrack secret wav", "ERR not in the export folder"},
                            {"list out", "ERR not in the export folder"},
                            {"list nosuch", "ERR not a directory"},
                            {"linkFile nosuch x", "ERR not in the export folder"},
                            {"linkFile alias/song.txt a", "OK file linked"},
                            {"linkFile in/up b", "OK file linked"},
                            {"linkTrack alias/song.txt image", "OK track linked"},
                        });
  auto listed = [&](const std::string& dir) {
    Reply r = client.command("list " + dir);
    EXPECT_EQ(r.finalLine(), "OK list done") << dir;
    std::vector<std::string> hints = r.texts("HINT");
    return std::set<std::string>(hints.begin(), hints.end());
  };
  EXPECT_EQ(listed("alias"), (std::set<std::string>{"f 6 song.txt", "f 6 up"}));
  // A link that leads out shows as the link it is, not as what it points to.
  std::set<std::string> top = listed(".");
  EXPECT_EQ(top.size(), 4u);
  EXPECT_TRUE(top.count(format("f %zu out", box.path("outside").size()))) << joined({top.begin(), top.end()});
  EXPECT_TRUE(top.count(format("f %zu secret", box.path("outside/secret.txt").size())))
      << joined({top.begin(), top.end()});
}

TEST_F(SessionTest, ASessionStopsAtItsLimit) {
  Client client = login("big");
  ASSERT_TRUE(client.command("newSession limit").ok());
  const std::string half(600 * 1024, 'h');
  EXPECT_EQ(client.putFile("first", half).finalLine(), "OK file stored");
  EXPECT_EQ(client.putFile("second", half).finalLine(), "ERR session to big");
  EXPECT_EQ(client.putFile("third", std::string(424 * 1024, 't')).finalLine(), "OK file stored");
  EXPECT_EQ(client.putFile("fourth", "x").finalLine(), "ERR session to big");
  ASSERT_TRUE(client.command("closeSession").ok());
  EXPECT_EQ(box_->read("spool/big-limit/track001/first"), half);
  EXPECT_EQ(box_->read("spool/big-limit/track001/second"), "");
  EXPECT_EQ(box_->read("spool/big-limit/Orvane.info"), "sizeInKBytes=1024\nfiles=2\ntracks=1\n");
}

TEST_F(SessionTest, ProjectsAreSavedListedAndLoaded) {
  Client client = login("proj");
  EXPECT_EQ(client.command("listProjects").finalLine(), "ERR Cannot open the directory " + box_->path("home/proj"));
  EXPECT_EQ(client.command("loadProject p1").finalLine(), "ERR Cannot open " + box_->path("home/proj/p1"));
  expectReplies(client,
                {
                    {"saveProject ../p", "ERR filename contains ../"},
                    {"saveProject a/../p", "ERR filename contains ../"},
                    {"loadProject ..", "ERR filename contains ../"},
                    {"saveProject p1", "OK "},
                    {"add my\\_file /dest", "OK "},
                    {"MKDIR b", "OK "},
                    {"list .", "OK list done"},  // executed, the file stays open
                    {"mv a b", "OK "},
                    {"rm x", "OK "},
                    {"type data", "OK "},
                    {"noop", "OK "},  // closes the file
                    {"add late", "ERR unknown command"},
                    {"saveProject sub/p2", "OK "},
                    {"add one", "OK "},
                    {"saveProject my\\_proj", "OK "},  // level 3: a blank in the name
                    {"add two", "OK "},
                    {"add three", "OK "},
                    {"add four", "OK "},
                },
                "saving");
  EXPECT_EQ(box_->read("home/proj/p1"), "add my\\_file /dest\nMKDIR b\nmv a b\nrm x\ntype data\n");
  EXPECT_EQ(box_->read("home/proj/sub/p2"), "add one\n");
  EXPECT_EQ(lstatOf(box_->path("home/proj/sub")).st_mode & 0777, 0700u);

  EXPECT_EQ(joined(client.command("loadProject my\\_proj").lines), "HINT add two\nHINT add three\nHINT add four\nOK \n");
  EXPECT_EQ(joined(client.command("loadProject sub/p2").lines), "HINT add one\nOK \n");

  // A session of the same name as a project shows its counts.
  ASSERT_TRUE(client.command("newSession p1").ok());
  EXPECT_TRUE(client.putFile("f", std::string(3000, 'f')).ok());
  ASSERT_TRUE(client.command("closeSession").ok());
  Reply projects = client.command("listProjects");
  EXPECT_EQ(projects.finalLine(), "OK ");
  std::map<std::string, std::string> byName;
  for (const std::string& hint : projects.texts("HINT")) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(hint, m, std::regex("(\\S+) (\\d+ \\d+ \\d+) (\\d+)"))) << hint;
    EXPECT_GT(std::stoll(m[3].str()), 1000000000) << "change time: " << hint;
    byName[m[1].str()] = m[2].str();
  }
  EXPECT_EQ(byName, (std::map<std::string, std::string>{{"p1", "1 1 3"}, {"sub", "0 0 0"}, {"my%20proj", "0 0 0"}}));
  // Its session deleted by hand, the project lists with zeros.
  fs::remove_all(spool("proj-p1"));
  projects = client.command("listProjects");
  bool found = false;
  for (const std::string& hint : projects.texts("HINT"))
    if (hint.rfind("p1 ", 0) == 0) found = std::regex_match(hint, std::regex("p1 0 0 0 \\d+"));
  EXPECT_TRUE(found) << joined(projects.lines);
}

TEST(SessionSpoolTest, LeastRecentlyUsedSessionsGiveWay) {
  SandboxOptions options;
  options.config = {"maxMBytesInSpoolDir = 3", "maxMBytesPerSession = 1"};
  Sandbox box(options);
  Accounts accounts;
  Client client = accounts.login(box, "lru");
  const std::string data(900 * 1024, 'd');
  auto store = [&](const std::string& name) {
    ASSERT_TRUE(client.command("newSession " + name).ok()) << name;
    EXPECT_EQ(client.putFile("d", data).finalLine(), "OK file stored") << name;
    ASSERT_TRUE(client.command("closeSession").ok()) << name;
  };
  for (const char* name : {"s1", "s2", "s3"}) store(name);
  // Fixed ages, oldest first; then opening s1 makes it the most recent.
  long long age = 1000000000;
  for (const char* id : {"lru-s1", "lru-s2", "lru-s3"}) {
    struct timespec times[2] = {{age, 0}, {age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, box.path(std::string("spool/") + id).c_str(), times, 0), 0);
    age += 1000;
  }
  ASSERT_TRUE(client.command("openSession s1").ok());
  ASSERT_TRUE(client.command("closeSession").ok());
  auto stored = [&] {
    std::vector<std::string> names = client.command("listSessions").texts("HINT");
    return std::set<std::string>(names.begin(), names.end());
  };
  EXPECT_EQ(stored(), (std::set<std::string>{"s1", "s2", "s3"}));
  store("s4");  // 4 x 900 KiB > 3 MiB: the least recently used gives way
  EXPECT_EQ(stored(), (std::set<std::string>{"s1", "s3", "s4"}));
  store("s5");
  EXPECT_EQ(stored(), (std::set<std::string>{"s1", "s4", "s5"}));
  EXPECT_NE(box.logText().find("remove(" + box.path("spool/lru-s2") + ")"), std::string::npos);
}

// A crash ends the daemon without closing its sessions: at the next start
// the store measures what they hold and removes the temporary ones.
TEST(SessionSpoolTest, SessionsLeftByACrashAreMeasuredOrRemoved) {
  Sandbox box;
  Accounts accounts;
  Client named = accounts.login(box, "term");
  ASSERT_TRUE(named.command("newSession kept").ok());
  EXPECT_TRUE(named.putFile("f", std::string(5000, 'f')).ok());
  EXPECT_TRUE(named.putTrack("iso", std::string(3000, 'i')).ok());
  Client anonymous = box.connect();
  ASSERT_TRUE(anonymous.command("newSession").ok());
  EXPECT_TRUE(anonymous.putFile("t", "t").ok());
  std::set<std::string> temporary;
  for (const std::string& n : entries(box.path("spool")))
    if (n.rfind(":unknown-", 0) == 0) temporary.insert(n);
  ASSERT_EQ(temporary.size(), 1u);
  EXPECT_TRUE(fs::exists(box.path("spool/" + *temporary.begin() + "/Orvane.temporary")));
  EXPECT_FALSE(fs::exists(box.path("spool/term-kept/Orvane.temporary")));
  EXPECT_EQ(box.read("spool/term-kept/Orvane.info"), "") << "written only at the close";

  box.crash();
  box.restart();
  // The port accepts before the store is built; the greeting comes after.
  Client after = box.connect();
  EXPECT_FALSE(fs::exists(box.path("spool/" + *temporary.begin())));
  EXPECT_EQ(box.read("spool/term-kept/Orvane.info"), "sizeInKBytes=8\nfiles=0\ntracks=2\n");
  EXPECT_NE(box.logText().find("sessionsTotal=1, sizeInKBytes = 8,"), std::string::npos) << box.logText();
}

// The regular files below `dir` (links not followed), each as its path
// relative to `dir` and its size.
std::map<std::string, uintmax_t> filesBelow(const std::string& dir) {
  std::map<std::string, uintmax_t> files;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec))
    if (e.is_regular_file() && !e.is_symlink())
      files[e.path().string().substr(dir.size() + 1)] = e.file_size();
  return files;
}

// A daemon killed (SIGKILL) in the middle of an upload into a named session:
// at the next start the partial file is gone, the space the daemon reports
// is what the files on disc take, and a burn of the session holds only the
// files that were stored whole.
TEST(SessionSpoolTest, AnUploadCutByACrashIsRemovedAndNeverBurned) {
  if (!haveVirtualDrive()) GTEST_SKIP() << "the virtual drive is not built";
  if (findProgram("isoinfo").empty()) GTEST_SKIP() << "isoinfo is not installed";
  SandboxOptions options;
  options.config = {"verify = off"};
  Sandbox box(options);
  Accounts accounts;
  const std::string dir = box.path("spool/crash-kept");
  {
    Client client = accounts.login(box, "crash");
    ASSERT_TRUE(client.command("newSession kept").ok());
    ASSERT_TRUE(client.putFile("whole.txt", "stored whole\n").ok());
    const size_t announced = 30 << 20, sent = 14 << 20;
    client.send(format("putFile big.bin %zu 644 0\n", announced));
    client.send(std::string(sent, 'b'));
    // The daemon is killed once part of the upload is on disc.
    bool partial = eventually([&] {
      uintmax_t most = 0;
      for (const auto& [name, size] : filesBelow(dir))
        if (name != "track001/whole.txt") most = std::max(most, size);
      return most >= (4u << 20);
    });
    ASSERT_TRUE(partial) << "no part of the upload reached the spool";
    box.crashAndRestart();
  }
  Client after = box.connect();  // the greeting follows the start-up scan
  std::map<std::string, uintmax_t> left = filesBelow(dir);
  left.erase("Orvane.info");
  EXPECT_EQ(left, (std::map<std::string, uintmax_t>{{"track001/whole.txt", 13}}));
  int64_t onDisc = 0;
  for (const std::string& session : entries(box.path("spool")))
    for (const auto& [name, size] : filesBelow(box.path("spool/" + session)))
      if (name != "Orvane.info") onDisc += kiB(static_cast<int64_t>(size));
  HttpReply status = httpGet(box.port(), "/status.json");
  ASSERT_EQ(status.status, 200) << status.header;
  nlohmann::json doc = nlohmann::json::parse(status.body);
  EXPECT_EQ(doc["store"]["usedBytes"].get<int64_t>(), onDisc * 1024) << status.body;
  EXPECT_EQ(onDisc, 1);

  Client client = accounts.login(box, "crash");
  Reply open = client.command("openSession kept");
  ASSERT_TRUE(open.ok()) << joined(open.lines);
  ASSERT_TRUE(client.command("setRockRidge").ok());
  Reply burn = client.command("burnSession");
  ASSERT_TRUE(burn.ok()) << joined(burn.lines);
  std::vector<std::string> discs = box.ejectedImages();
  ASSERT_EQ(discs.size(), 1u);
  EXPECT_EQ(isoNames(discs[0], "-R"), "/whole.txt\n");
}

TEST(SessionSlotTest, ClientsWaitForASlotWithRanksAndCanCancel) {
  SandboxOptions options;
  options.config = {"maxOpenSessions = 1"};
  Sandbox box(options);
  Client a = box.connect(), b = box.connect(), c = box.connect();
  ASSERT_EQ(joined(a.command("newSession").lines), "OK \n");
  std::string line;
  b.send("newSession\n");
  ASSERT_TRUE(b.readLine(line));
  EXPECT_EQ(line, "HINT rank 1");
  c.send("newSession\n");
  ASSERT_TRUE(c.readLine(line));
  EXPECT_EQ(line, "HINT rank 2");
  // Any input cancels the wait; the line is then read as the next command.
  c.send("noop\n");
  EXPECT_EQ(joined(c.readReply().lines), "ERR Waiting for session cancelled.\n");
  EXPECT_EQ(joined(c.readReply().lines), "OK \n");
  // The slot goes to the first in line.
  ASSERT_TRUE(a.command("closeSession").ok());
  EXPECT_EQ(joined(b.readReply().lines), "OK \n");
  EXPECT_TRUE(b.putFile("f", "f").ok());
  c.send("newSession\n");
  ASSERT_TRUE(c.readLine(line));
  EXPECT_EQ(line, "HINT rank 1");
  ASSERT_TRUE(b.command("quit").ok());
  EXPECT_EQ(joined(c.readReply().lines), "OK \n");
  EXPECT_TRUE(c.putFile("g", "g").ok());
}

}  // namespace
}  // namespace orv
