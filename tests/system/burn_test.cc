// Session burns against the virtual drive: the exact mkisofs and cdrecord
// argument lists (read from recording wrappers), the hints and the final
// reply, the written disc read back with isoinfo, multisession, copies,
// eject rules, failures with their records and notices, offline burning,
// the option commands, and `pelorin burn` end to end.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/testutil.h"
#include "client/client.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;

// A daemon on the virtual drive with recording wrappers and names kept in UTF-8.
struct BurnBox {
  explicit BurnBox(std::vector<std::string> extra = {}, bool start = true) {
    options.config = recorder.config();
    options.config.push_back("useUTF8 = on");
    options.config.push_back("mkisofsArgs = -input-charset utf-8");
    options.config.push_back("verify = off");
    for (std::string& line : extra) options.config.push_back(std::move(line));
    if (start) box = std::make_unique<Sandbox>(options);
  }

  std::string vdrive(const std::string& args) const { return box->vdrive(args); }
  // Discs the autoloader took out of the writer, oldest first.
  std::vector<std::string> discs() const { return box->ejectedImages(); }
  std::vector<std::string> recordLines(const char* file) const { return box->lines(std::string("log/") + file); }

  ToolRecorder recorder{{{"cdrecord", "cdrecordPath"}, {"mkisofs", "mkisofsPath"}}};
  SandboxOptions options;
  std::unique_ptr<Sandbox> box;
};

// Connects at level 4, opens a new session and uploads a small tree. Level 4
// leaves the name extensions off until the client sets them.
Client sessionWith(const Sandbox& box, const std::vector<std::pair<std::string, std::string>>& files) {
  return openSession(box, files, {"setJoliet", "setRockRidge"});
}

// Matches `text` against `pattern`: "*" stands for any run of characters,
// "#" for a run of one or more digits; everything else for itself.
bool like(std::string_view text, std::string_view pattern) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    for (size_t i = 0; i <= text.size(); ++i)
      if (like(text.substr(i), pattern.substr(1))) return true;
    return false;
  }
  if (pattern[0] == '#') {
    for (size_t i = 0; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
      if (like(text.substr(i + 1), pattern.substr(1))) return true;
    return false;
  }
  return !text.empty() && text[0] == pattern[0] && like(text.substr(1), pattern.substr(1));
}

// The call without its "<gracetime=N> " argument, which the tool check adds
// once it has found the option.
std::string withoutGracetime(std::string call) {
  size_t at = call.find("<gracetime=");
  if (at != std::string::npos) call.erase(at, call.find("> ", at) + 2 - at);
  return call;
}

bool containsInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  size_t at = 0;
  for (const std::string& l : lines)
    if (at < wanted.size() && l == wanted[at]) ++at;
  return at == wanted.size();
}

template <typename Pred>
bool waitFor(Pred pred) {
  // Generous: the machine may be slow; the condition decides, not the time.
  for (int i = 0; i < 1200; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

TEST(BurnSessionTest, OnTheFlyBurnWritesTheTreeWithItsNamesHintsAndRecords) {
  REQUIRE_VDRIVE();
  BurnBox b;
  Client c = sessionWith(*b.box, {{"docs/Read me.txt", "hello\n"}, {"\xc3\xa4pfel.txt", "apple\n"}});
  for (const char* option : {"setJoliet", "setRockRidge", "setCloseCD", "setSpeed 2"})
    ASSERT_TRUE(c.command(option).ok()) << option;
  Reply r = c.command("burnSession");
  ASSERT_TRUE(r.ok()) << joined(r.lines);
  EXPECT_EQ(r.text(), "cdrecord success");

  std::vector<std::string> hints = r.texts("HINT");
  EXPECT_TRUE(containsInOrder(hints, {"writer reserved", "CD detected", "making image", "image ready",
                                      "cdrecord started", "fixating", "CD was closed"}))
      << joined(hints);
  EXPECT_TRUE(std::any_of(hints.begin(), hints.end(), [](const std::string& h) { return h.rfind("Track 01: ", 0) == 0; }))
      << joined(hints);
  EXPECT_TRUE(std::any_of(hints.begin(), hints.end(), [](const std::string& h) { return h.rfind("capacity ", 0) == 0; }));
  EXPECT_FALSE(r.texts("CDRECORD").empty()) << "protocol level 4 shows the tool lines";

  // mkisofs: the measuring run and the run that streams into cdrecord,
  // which start together (either may be recorded first).
  std::vector<std::string> mk = b.recorder.calls("mkisofs", "<-p>");
  ASSERT_EQ(mk.size(), 2u) << joined(mk);
  if (mk[0].find("<-print-size>") == std::string::npos) std::swap(mk[0], mk[1]);
  const std::string mkArgs =
      "<-input-charset> <utf-8> <-joliet> <-follow-links> <-full-iso9660-filenames> <-rational-rock> <-verbose> "
      "<-gui> <-volid> <#_#> <-p> <Org: *, User: unknown, # #:#:#, Orvane *> <.>";
  EXPECT_TRUE(like(mk[0], "mkisofs <-print-size> " + mkArgs)) << mk[0];
  EXPECT_TRUE(like(mk[1], "mkisofs " + mkArgs)) << mk[1];

  std::vector<std::string> cd = b.recorder.calls("cdrecord", "<-data>");
  ASSERT_EQ(cd.size(), 1u);
  EXPECT_NE(cd[0].find("<gracetime="), std::string::npos) << cd[0];
  const std::string write = withoutGracetime(cd[0]);
  ASSERT_TRUE(like(write, "cdrecord <dev=0,0,0> <speed=2> <-v> <tsize=#s> <-waiti> <padsize=#s> <-data> <->")) << write;
  int tsize = 0, padsize = 0;
  ASSERT_EQ(std::sscanf(write.c_str(), "cdrecord <dev=0,0,0> <speed=2> <-v> <tsize=%ds> <-waiti> <padsize=%ds>", &tsize,
                        &padsize),
            2);
  EXPECT_EQ(tsize + padsize, 512) << "a small image is padded to 512 sectors";

  // The disc: taken out by the autoloader after ejectOnDone, with both name forms.
  std::vector<std::string> discs = b.discs();
  ASSERT_EQ(discs.size(), 1u);
  EXPECT_EQ(isoNames(discs[0], "-R"), "/docs\n/docs/Read me.txt\n/\xc3\xa4pfel.txt\n");
  // isoinfo prints Joliet names in a single-byte charset.
  EXPECT_EQ(isoNames(discs[0], "-J -j iso8859-1"), "/docs\n/docs/Read me.txt\n/\xe4pfel.txt\n");

  std::vector<std::string> sessions = b.recordLines("sessions"), infos = b.recordLines("CDinfos");
  ASSERT_EQ(sessions.size(), 1u);
  ASSERT_EQ(infos.size(), 1u);
  EXPECT_TRUE(like(sessions[0], "# #:#:# unknown *#:#:# #:#:# *1048576 S OK")) << sessions[0];
  EXPECT_TRUE(like(infos[0], "3 *-1 *-1 *unknown  R 359849 359849 359337 *# OK")) << infos[0];
  EXPECT_TRUE(c.command("closeSession").ok()) << "the job closed the session; closing again is harmless";
}

TEST(BurnSessionTest, ImageFileModeWritesTheWritersImageFile) {
  REQUIRE_VDRIVE();
  BurnBox b({"imageOnTheFly = off", "removeSessions = on"});
  Client c = sessionWith(*b.box, {{"a.txt", "a"}});
  Reply r = c.command("burnSession");
  ASSERT_TRUE(r.ok()) << joined(r.lines);
  const std::string image = b.box->path("spool/cdimage0.iso");
  std::vector<std::string> mk = b.recorder.calls("mkisofs", "<-p>");
  ASSERT_EQ(mk.size(), 1u);
  EXPECT_NE(mk[0].find("<-gui> <-o> <" + image + "> <-volid>"), std::string::npos) << mk[0];
  std::vector<std::string> cd = b.recorder.calls("cdrecord", "<-data>");
  ASSERT_EQ(cd.size(), 1u);
  // gracetime is passed once the tool check found the option.
  EXPECT_EQ(withoutGracetime(cd[0]),
            "cdrecord <dev=0,0,0> <-multi> <speed=4> <-v> <-data> <" + image + ">");
  ASSERT_EQ(b.discs().size(), 1u);
  EXPECT_EQ(isoNames(b.discs()[0], "-R"), "/a.txt\n");
  // With removeSessions the image file is emptied after the job; the
  // clean-up follows the final reply, so wait for it.
  struct stat st;
  EXPECT_TRUE(waitFor([&] { return ::stat(image.c_str(), &st) == 0 && st.st_size == 0; }))
      << "image size " << st.st_size;
}

TEST(BurnSessionTest, SecondMultisessionBurnKeepsTheFirstSessionsFiles) {
  REQUIRE_VDRIVE();
  // The autoloader would swap the disc if the tray opened at the reservation.
  BurnBox b({"ejectOnDone = off", "ejectOnReservation = off"});
  {
    Client c = sessionWith(*b.box, {{"first.txt", "1"}});
    ASSERT_TRUE(c.command("setRockRidge").ok());
    Reply r = c.command("burnSession multi");
    ASSERT_TRUE(r.ok()) << joined(r.lines);
    EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), "HINT CD was closed"), 0) << joined(r.lines);
  }
  b.recorder.clear();
  Client c = sessionWith(*b.box, {{"second.txt", "2"}});
  ASSERT_TRUE(c.command("setRockRidge").ok());
  Reply r = c.command("burnSession");
  ASSERT_TRUE(r.ok()) << joined(r.lines);

  int last = -1, next = -1;
  for (const std::string& h : r.texts("HINT")) std::sscanf(h.c_str(), "msinfo %d %d", &last, &next);
  ASSERT_GT(next, 0) << joined(r.lines);
  std::vector<std::string> mk = b.recorder.calls("mkisofs", "<-p>");
  ASSERT_EQ(mk.size(), 2u);
  const std::string continuation = format("<-C> <%d,%d> <-M> <0,0,0> <.>", last / 2, next / 2);
  for (const std::string& call : mk) EXPECT_NE(call.find(continuation), std::string::npos) << call;

  // The second session's directory holds both files.
  std::string names = isoNames(b.box->path("vdrive/dev/scd0"), format("-R -T %d", next / 2));
  EXPECT_EQ(names, "/first.txt\n/second.txt\n");
  EXPECT_TRUE(b.discs().empty()) << "ejectOnDone off leaves the disc in the writer";
}

TEST(BurnSessionTest, CopiesAreWrittenRecordedAndEjectedOneByOne) {
  REQUIRE_VDRIVE();
  BurnBox b({"logLevel = 3"});
  Client c = sessionWith(*b.box, {{"c.txt", "copy"}});
  ASSERT_TRUE(c.command("setCopies 3").ok());
  Reply r = c.command("burnSession");
  ASSERT_TRUE(r.ok()) << joined(r.lines);
  EXPECT_EQ(std::count(r.lines.begin(), r.lines.end(), "HINT CD detected"), 3);
  EXPECT_EQ(b.recorder.calls("cdrecord", "<-data>").size(), 3u);
  ASSERT_EQ(b.discs().size(), 3u);
  for (const std::string& d : b.discs()) EXPECT_EQ(isoNames(d, "-R"), "/c.txt\n") << d;
  EXPECT_EQ(b.recordLines("sessions").size(), 3u);
  EXPECT_EQ(b.recordLines("CDinfos").size(), 3u);
  std::string log = b.box->logText();
  for (int i = 1; i <= 3; ++i)
    EXPECT_NE(log.find(format("cdrecord success (copy %d)", i)), std::string::npos) << i;
}

TEST(BurnSessionTest, FailedWriteIsRecordedMailedAndFreesTheWriter) {
  REQUIRE_VDRIVE();
  struct Case {
    const char* ejectOnDone;
    bool ejected;
  } cases[] = {{"on", true}, {"off", false}};
  for (const Case& k : cases) {
    BurnBox b({"eMailOnError = ops@example.org", std::string("ejectOnDone = ") + k.ejectOnDone});
    b.vdrive("fault 0 sense");
    Client c = sessionWith(*b.box, {{"f.txt", "fail"}});
    Reply r = c.command("burnSession");
    ASSERT_FALSE(r.ok()) << joined(r.lines);
    const std::string error = r.text();
    ASSERT_FALSE(error.empty());
    std::string underscored = error;
    std::replace(underscored.begin(), underscored.end(), ' ', '_');
    std::vector<std::string> sessions = b.recordLines("sessions"), infos = b.recordLines("CDinfos");
    ASSERT_EQ(sessions.size(), 1u) << k.ejectOnDone;
    EXPECT_TRUE(sessions[0].size() > underscored.size() &&
                sessions[0].compare(sessions[0].size() - underscored.size() - 2, std::string::npos,
                                    "S " + underscored) == 0)
        << sessions[0];
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_TRUE(infos[0].size() > underscored.size() &&
                infos[0].compare(infos[0].size() - underscored.size(), std::string::npos, underscored) == 0)
        << infos[0];
    std::string mail = b.box->mailLog();
    EXPECT_NE(mail.find("CD-Writer-Error\nops@example.org\n--\n"), std::string::npos) << mail;
    EXPECT_NE(mail.find(" unknown S " + error + "\n"), std::string::npos) << mail;
    EXPECT_EQ(b.discs().size(), k.ejected ? 1u : 0u) << "ejectOnDone " << k.ejectOnDone;

    // The writer is free again: the next disc of the same connection is written.
    ASSERT_TRUE(c.command("newSession").ok());
    ASSERT_TRUE(c.putFile("g.txt", "good").ok());
    if (!k.ejected) b.vdrive("insert 0 CD-R");
    Reply again = c.command("burnSession");
    EXPECT_TRUE(again.ok()) << joined(again.lines);
  }
}

// On the fly the writing step's mkisofs starts while the image is being
// measured. A failed measurement ends the job with its error recorded, no
// write, and no mkisofs left running (nor waited for: it would never end).
TEST(BurnSessionTest, FailedMeasurementIsRecordedAndLeavesNoMkisofsRunning) {
  REQUIRE_VDRIVE();
  testutil::TempDir tmp;
  const std::string pidFile = tmp.file("streaming.pid"), tool = tmp.file("mkisofs");
  {
    // The measuring run speaks, waits a little for the streaming run, and
    // fails; the streaming run only notes its process id and stays. Other
    // calls (the tool check) go to the virtual drive's mkisofs.
    std::ostringstream out;
    out << "#!/bin/sh\n"
        << "case \" $* \" in\n"
        << "*\" -print-size \"*)\n"
        << "  echo 'Scanning .' >&2\n"
        << "  i=0; while [ ! -s " << shellQuote(pidFile) << " ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i+1)); done\n"
        << "  exit 1;;\n"
        << "*\" -gui \"*)\n"
        << "  echo $$ > " << shellQuote(pidFile + ".tmp") << " && mv " << shellQuote(pidFile + ".tmp") << " "
        << shellQuote(pidFile) << "\n"
        << "  exec sleep 600;;\n"
        << "esac\n"
        << "exec " << shellQuote(vdriveBin() + "/mkisofs") << " \"$@\"\n";
    testutil::writeScript(tool, out.str());
  }
  BurnBox b({"mkisofsPath = " + tool});
  Client c = sessionWith(*b.box, {{"f.txt", "measured"}});
  Reply r = c.command("burnSession");
  EXPECT_EQ(r.finalLine(), "ERR can't make CD-image") << joined(r.lines);
  EXPECT_TRUE(b.recorder.calls("cdrecord", "<-data>").empty());
  std::vector<std::string> sessions = b.recordLines("sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].find(" S can't_make_CD-image"), std::string::npos) << sessions[0];

  std::ifstream in(pidFile);
  pid_t pid = 0;
  if (in >> pid) {
    // Stopped and reaped by the server: no such process any more.
    errno = 0;
    EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "the streaming mkisofs " << pid << " is still there";
  }
}

// A mkisofs at `path` whose run that streams the image (-gui, no
// -print-size) first runs the shell command `streaming`; that run, when the
// command does not end it, and every other call (the measurement, the tool
// check) then go to the virtual drive's mkisofs.
void writeStreamingMkisofs(const std::string& path, const std::string& streaming) {
  std::ostringstream out;
  out << "#!/bin/sh\n"
      << "case \" $* \" in\n"
      << "*\" -print-size \"*) ;;\n"
      << "*\" -gui \"*) " << streaming << ";;\n"
      << "esac\n"
      << "exec " << shellQuote(vdriveBin() + "/mkisofs") << " \"$@\"\n";
  testutil::writeScript(path, out.str());
}

// A mkisofs killed while it streams the image (kill -9, the OOM killer):
// cdrecord pads the short image and ends well, but the disc is no good.
TEST(BurnSessionTest, MkisofsKilledWhileStreamingFailsTheDisc) {
  REQUIRE_VDRIVE();
  testutil::TempDir tmp;
  const std::string tool = tmp.file("mkisofs");
  // The streaming run hands on the image's first 32 KiB and dies by SIGKILL.
  writeStreamingMkisofs(tool, shellQuote(vdriveBin() + "/mkisofs") + " \"$@\" | head -c 32768; kill -9 $$");
  BurnBox b({"mkisofsPath = " + tool});
  Client c = sessionWith(*b.box, {{"f.txt", std::string(200000, 'k')}});
  Reply r = c.command("burnSession");
  EXPECT_EQ(r.finalLine(), "ERR can't make CD-image") << joined(r.lines);
  // cdrecord did write (and end well): only mkisofs's result tells.
  EXPECT_EQ(b.recorder.calls("cdrecord", "<-data>").size(), 1u);
  std::vector<std::string> sessions = b.recordLines("sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].find(" S can't_make_CD-image"), std::string::npos) << sessions[0];
  EXPECT_EQ(sessions[0].find(" S OK"), std::string::npos) << sessions[0];
}

// The streaming mkisofs's messages are read in batches while cdrecord
// writes: a tool that has far more to say than its message pipe holds
// is still drained, and the disc written.
TEST(BurnSessionTest, ChattyStreamingMkisofsIsDrainedWhileWriting) {
  REQUIRE_VDRIVE();
  testutil::TempDir tmp;
  const std::string tool = tmp.file("mkisofs");
  // 4 MiB of message lines before the image: cdrecord gets its data only
  // once they have been read.
  writeStreamingMkisofs(tool, "yes ' 50.00% done, estimate finish Mon Dec 21 08:00:00 2026' | head -c 4194304 >&2");
  BurnBox b({"mkisofsPath = " + tool});
  Client c = sessionWith(*b.box, {{"f.txt", "chatty"}});
  Reply r = c.command("burnSession");
  EXPECT_EQ(r.finalLine(), "OK cdrecord success") << joined(r.lines);
  std::vector<std::string> sessions = b.recordLines("sessions");
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_NE(sessions[0].find(" S OK"), std::string::npos) << sessions[0];
}

TEST(BurnSessionTest, BadRequestsAnswerAClearErrorAndLeaveTheWriterFree) {
  REQUIRE_VDRIVE();
  BurnBox b({"maxSpeed = 4", "maxCopies = 1"});
  Client c = b.box->connect();
  ASSERT_TRUE(c.command("setProtocol 4").ok());
  EXPECT_EQ(c.command("burnSession").finalLine(), "ERR no open session");
  ASSERT_TRUE(c.command("newSession").ok());
  EXPECT_EQ(c.command("burnSession").finalLine(), "ERR empty session");
  EXPECT_EQ(b.recordLines("sessions").size(), 0u) << "no disc was written or failed";

  ASSERT_TRUE(c.command("newSession").ok());
  struct {
    const char* command;
    const char* reply;
  } options[] = {
      {"setSpeed 3", "OK "},
      {"setSpeed 8", "OK "},  // cut to maxSpeed 4
      {"setSpeed 51", "ERR missing or invalid argument"},
      {"setSpeed 0", "ERR missing or invalid argument"},
      {"setSpeed x", "ERR missing or invalid argument"},
      {"setSpeed", "ERR missing or invalid argument"},
      {"setCopies 2", "ERR missing or invalid argument"},
      {"setCopies 1", "OK "},
      {"setMedium DVD", "OK "},
      {"setMedium", "ERR setMedium [CDR | DVDplusRW | DVDplusR]"},
      {"setVolumeID", "ERR setVolumeID <ID>"},
      {"setVolumeID 0123456789012345678901234567890123456789", "OK "},
      {"setBootImage a b", "ERR setBootImage <filename>"},
      {"setBootImage ../x", "ERR filename contains ../"},
      {"setVerify", "ERR not supported"},
      {"setRockRidge ignored words", "OK "},
  };
  for (const auto& o : options) EXPECT_EQ(c.command(o.command).finalLine(), o.reply) << o.command;
  ASSERT_TRUE(c.putFile("s.txt", "speed").ok());
  Reply r = c.command("burnSession");
  ASSERT_TRUE(r.ok()) << joined(r.lines);
  std::vector<std::string> cd = b.recorder.calls("cdrecord", "<-data>");
  ASSERT_EQ(cd.size(), 1u);
  EXPECT_NE(cd[0].find("<-multi> <speed=4> <-v>"), std::string::npos) << "refused values leave the last one: " << cd[0];
  std::vector<std::string> mk = b.recorder.calls("mkisofs", "<-p>");
  ASSERT_FALSE(mk.empty());
  EXPECT_NE(mk[0].find("<-volid> <01234567890123456789012345678901> <-p>"), std::string::npos) << mk[0];
}

TEST(BurnSessionTest, OfflineBurnGoesOnAfterTheClientLeaves) {
  REQUIRE_VDRIVE();
  struct {
    const char* command;
    const char* reply;
  } cases[] = {{"burnSession offline", "OK burning offline"},
               {"burnSession --reserveWriterOffline", "OK reserving and burning offline"}};
  for (const auto& k : cases) {
    BurnBox b;
    {
      Client c = sessionWith(*b.box, {{"o.txt", "offline"}});
      Reply r = c.command(k.command);
      EXPECT_EQ(r.finalLine(), k.reply) << k.command;
      c.close();
    }
    ASSERT_TRUE(waitFor([&] { return !b.recordLines("CDinfos").empty(); })) << b.box->logText();
    std::vector<std::string> sessions = b.recordLines("sessions");
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].substr(sessions[0].size() - 5), " S OK") << sessions[0];
    ASSERT_TRUE(waitFor([&] { return b.discs().size() == 1; }));
    EXPECT_EQ(isoNames(b.discs()[0], "-R"), "/o.txt\n");
  }
}

TEST(PelorinTest, BurnsAFolderEndToEnd) {
  REQUIRE_VDRIVE();
  BurnBox b;
  std::string src = b.box->path("home/example");
  fs::create_directories(src + "/Holiday Photos");
  {
    std::ofstream(src + "/notes.txt") << "notes\n";
    std::ofstream(src + "/Holiday Photos/beach at noon.jpg") << std::string(100000, 'j');
  }
  ::chmod((src + "/notes.txt").c_str(), 0600);
  int status = -1;
  std::string out = b.box->pelorin("burn " + shellQuote(src), &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("done: cdrecord success"), std::string::npos) << out;
  EXPECT_NE(out.find("writing"), std::string::npos) << out;
  ASSERT_EQ(b.discs().size(), 1u) << out;
  const std::string want = "/Holiday Photos\n/Holiday Photos/beach at noon.jpg\n/notes.txt\n";
  EXPECT_EQ(isoNames(b.discs()[0], "-R"), want);
  EXPECT_EQ(isoNames(b.discs()[0], "-J"), want);

  out = b.box->pelorin("burn /nonexistent/orvane", &status);
  EXPECT_NE(status, 0) << out;
  EXPECT_NE(out.find("cannot read /nonexistent/orvane"), std::string::npos) << out;
  out = b.box->pelorin("ping", &status);
  EXPECT_EQ(status, 0) << out;
  const std::string pelorin = buildDir() + "/bin/pelorin";
  for (const char* command : {"burn", "sessions", "info", "account", "ping"}) {
    out = capture(shellQuote(pelorin) + " " + command + " --help 2>&1", &status);
    EXPECT_EQ(status, 0) << command;
    EXPECT_NE(out.find("usage: pelorin"), std::string::npos) << command;
  }
}

}  // namespace
}  // namespace orv
