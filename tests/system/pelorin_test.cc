// pelorin in its plain output mode: the checks before the upload (the fit
// on the medium with its figures, the server's limits, WAV formats, images
// by content), the exit statuses, IPv6 servers, copies
// with their verification verdict; and one run on a terminal (a pty) for
// the progress line.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/testutil.h"
#include "base/version.h"
#include "tests/system/http_get.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testutil::wavHeader;

// A file of `bytes` that takes no room (a hole): pelorin only measures it.
void sparseFile(const std::string& path, int64_t bytes) {
  // resize_file needs an existing path, so the file is created empty and closed first. Growing it
  // then makes the added range read as zeros. A file already at `path` loses its content here, as
  // the stream opens it truncated.
  std::ofstream(path).close();
  fs::resize_file(path, static_cast<uintmax_t>(bytes));
}

// The commands the daemon logged ("command: <newSession>", ...).
bool daemonSaw(const Sandbox& box, const std::string& command) {
  // The closing ">" is left out of the search, so `command` matches as a prefix: "put" finds every
  // logged command that begins with it, "putTrack iso" among them, and arguments after the name do
  // not matter.
  return box.logText().find("command: <" + command) != std::string::npos;
}

std::string pelorinBin() { return buildDir() + "/bin/pelorin"; }

// Every refusal comes before the session is opened: nothing is sent.
TEST(PelorinCheckTest, WhatCannotFitOrIsRefusedStopsBeforeTheUpload) {
  SandboxOptions options;
  options.config = {"maxMBytesPerSession = 5", "maxCopies = 3", "maxSpeed = 8", "overburnSupport = on"};
  Sandbox box(options);
  testutil::TempDir dir;
  const std::string big = dir.file("big"), over = dir.file("over"), six = dir.file("six"), dvd = dir.file("dvd");
  for (const std::string& d : {big, over, six, dvd}) fs::create_directories(d);
  sparseFile(big + "/a.bin", 500LL << 20);
  sparseFile(big + "/b.bin", 280LL << 20);
  sparseFile(over + "/a.bin", 710LL << 20);
  sparseFile(dvd + "/a.bin", 5000LL << 20);
  sparseFile(six + "/a.bin", 6LL << 20);
  const std::string wav = dir.file("voice.wav");
  std::ofstream(wav) << wavHeader(4410, 22050, 1) << std::string(4410, '\0');
  const std::string noWav = dir.file("notes.wav");
  std::ofstream(noWav) << "just text\n";
  const std::string small = dir.file("small");
  fs::create_directories(small);
  std::ofstream(small + "/x.txt") << "x\n";

  struct {
    std::string args;
    std::string says;
  } cases[] = {
      {shellQuote(big), "780 MB does not fit on a 700 MB CD: use --dvd, or split the folder"},
      {shellQuote(over), "710 MB does not fit on a 700 MB CD: use --dvd, or split the folder, or try --overburn"},
      {"--dvd " + shellQuote(dvd), "5000 MB does not fit on a 4.7 GB DVD: split the folder"},
      {shellQuote(six), "6 MB is more than the server takes in one session (5 MB): split the folder"},
      {"--copies 4 " + shellQuote(small), "--copies 4: the server writes at most 3 copies"},
      {"--speed 9 " + shellQuote(small), "--speed 9: the server's top speed is 8"},
      {shellQuote(wav),
       "voice.wav is 22.05 kHz 16-bit mono, but an audio CD needs 44.1 kHz 16-bit stereo; convert it with: sox " +
           wav + " -r 44100 -b 16 -c 2 " + dir.file("voice-cd.wav")},
      {shellQuote(noWav), "notes.wav is not a WAV file; convert it with: sox"},
  };
  for (const auto& c : cases) {
    int status = -1;
    std::string out = box.pelorin("burn " + c.args, &status);
    EXPECT_EQ(status, 1) << c.args << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
  }
  EXPECT_FALSE(daemonSaw(box, "newSession")) << "a session was opened";
  EXPECT_FALSE(daemonSaw(box, "put")) << "something was uploaded";
}

// --dvd where the writer writes CDs only: pelorin refuses before the
// upload, as the greeting and /status.json tell, and the server refuses the
// medium before it holds the writer.
TEST(PelorinCheckTest, DvdWithoutADvdWriterIsRefusedBeforeTheUpload) {
  REQUIRE_VDRIVE();
  Sandbox box;
  testutil::TempDir dir;
  fs::create_directories(dir.file("tree"));
  std::ofstream(dir.file("tree/a.txt")) << "a\n";
  int status = -1;
  std::string out = box.pelorin("burn --dvd " + shellQuote(dir.file("tree")), &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("pelorin: --dvd: this server has no DVD+RW writer (it writes CDs only): burn a CD "
                     "without --dvd, or use a server with a DVD writer\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(daemonSaw(box, "newSession")) << "a session was opened";

  Client c = openSession(box, {{"a.txt", "a\n"}}, {});
  EXPECT_EQ(c.command("setMedium DVDplusRW").finalLine(),
            "ERR no DVD+RW writer here: the writers write CDs only");
  Reply burn = c.command("burnSession");
  EXPECT_EQ(burn.finalLine(), "OK cdrecord success") << joined(burn.lines) << "the refused medium was kept";
}

// A broken link in a folder is found before the upload: the burn stops with
// the two ways on, or --skip-broken-links leaves it out of the disc.
TEST(PelorinCheckTest, BrokenLinkIsFoundBeforeTheUpload) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.config = {"ejectOnDone = on"};
  Sandbox box(options);
  testutil::TempDir dir;
  fs::create_directories(dir.file("tree/sub"));
  std::ofstream(dir.file("tree/a.txt")) << "a\n";
  std::ofstream(dir.file("tree/z.txt")) << "z\n";
  fs::create_symlink(dir.file("gone"), dir.file("tree/sub/old"));
  const std::string tree = shellQuote(dir.file("tree"));
  int status = -1;
  std::string out = box.pelorin("burn " + tree, &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_EQ(out, "pelorin: " + dir.file("tree/sub/old") + " is a broken link (to " + dir.file("gone") +
                     "): leave it out with --skip-broken-links, or mend or remove it; nothing was sent\n");
  EXPECT_FALSE(daemonSaw(box, "newSession")) << "a session was opened";

  out = box.pelorin("burn --skip-broken-links " + tree, &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_EQ(out.rfind("note: leaving out 1 broken link: " + dir.file("tree/sub/old") + "\n", 0), 0u) << out;
  ASSERT_EQ(box.ejectedImages().size(), 1u);
  EXPECT_EQ(isoNames(box.ejectedImages()[0], "-R"), "/a.txt\n/sub\n/z.txt\n");
}

// The exit statuses: 0 done, 1 the job failed, 2 a usage error (one line
// and where the help is), 3 the server cannot be reached.
TEST(PelorinExitTest, StatusesAndUsageErrors) {
  // Quoted once here because the commands below are run through a shell, with options and
  // redirections appended as text.
  const std::string p = shellQuote(pelorinBin());
  // In a list of servers the complaint names the faulty entry: "localhost,other:0" is reported as
  // "--server other:0". The last case takes a port from freePort() that nothing listens on, so the
  // command line is valid and only the connection fails.
  struct {
    std::string command;
    int status;
    std::string says;
  } cases[] = {
      {p + " --version", 0, "pelorin " ORVANE_VERSION "\n"},
      {p + " burn --copies x /tmp", 2, "pelorin: --copies needs a positive number, not x\nsee pelorin burn --help\n"},
      {p + " frobnicate", 2, "pelorin: unknown command frobnicate\nsee pelorin --help\n"},
      {p + " --server '[::1' ping", 2, "a ] is missing"},
      {p + " --server localhost:0 ping", 2, "the port must be 1 to 65535"},
      {p + " --server localhost,,other ping", 2, "--server localhost,,other: an empty server in the list"},
      {p + " --server localhost,other:0 ping", 2, "--server other:0: the port must be 1 to 65535"},
      {p + format(" --server 127.0.0.1:%d ping", freePort()), 3, "cannot reach the server 127.0.0.1:"},
  };
  for (const auto& c : cases) {
    int status = -1;
    // Input comes from /dev/null so that no command can sit waiting for the terminal the tests run
    // on; stderr is merged in because the complaints are looked for in the same text.
    std::string out = capture(c.command + " 2>&1 </dev/null", &status);
    EXPECT_EQ(status, c.status) << c.command << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.command << ": " << out;
    // A usage error gives its line and where the help is; printing the whole usage text would bury
    // it.
    if (c.status == 2) {
      EXPECT_EQ(out.find("usage:"), std::string::npos) << "no whole help: " << out;
    }
  }
}

// A stand-in server for one connection: the greeting, then an empty OK
// for every line until "quit"; it keeps the lines it was sent. The bytes
// after a putFile line are taken as its file; the file named by
// refuseFile() is answered "ERR session to big".
class StandIn {
 public:
  void refuseFile(const std::string& name) { refused_ = name; }
  // Listens on the loopback address of `family`; false when there is none.
  bool listen(int family) {
    listener_ = Fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    struct sockaddr_storage a = {};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_addr = in6addr_loopback;
      len = sizeof *v6;
    } else {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *v4;
    }
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_.get(), 4) != 0)
      return false;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                     : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    thread_ = std::thread([this] { serve(); });
    return true;
  }
  ~StandIn() {
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // The lines it received; call after pelorin has ended.
  std::vector<std::string> lines() {
    if (thread_.joinable()) thread_.join();
    return lines_;
  }

 private:
  void serve() {
    if (pollOne(listener_.get(), POLLIN, 60000) <= 0) return;
    Fd c(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string in, answer;
    char buf[65536];
    bool greeted = false;
    size_t fileBytes = 0;  // of the putFile being received
    for (;;) {
      if (pollOne(c.get(), POLLIN, 60000) <= 0) return;
      ssize_t n = ::read(c.get(), buf, sizeof buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
      for (;;) {
        if (fileBytes > 0) {
          const size_t taken = std::min(fileBytes, in.size());
          in.erase(0, taken);
          fileBytes -= taken;
          if (fileBytes > 0) break;
          writeAll(c.get(), answer);
        }
        const size_t nl = in.find('\n');
        if (nl == std::string::npos) break;
        std::string line = in.substr(0, nl);
        in.erase(0, nl + 1);
        if (!greeted) {  // ORVX
          writeAll(c.get(), std::string("INFO Orvane stand-in\nOK connected\n"));
          greeted = true;
          continue;
        }
        lines_.push_back(line);
        answer = "OK \n";
        std::istringstream words(line);
        std::string word, name;
        long long size = 0;
        if (words >> word >> name >> size && word == "putFile") {
          if (name == refused_) answer = "ERR session to big\n";
          fileBytes = static_cast<size_t>(size);
          if (fileBytes > 0) continue;
        }
        writeAll(c.get(), answer);
        if (line == "quit") return;
      }
    }
  }

  Fd listener_;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::string> lines_;
  std::string refused_;
};

TEST(PelorinExitTest, ReachesAnIPv6Server) {
  StandIn server;
  // Hosts without an IPv6 loopback exist, containers for example; there the bind fails and the
  // test has nothing to show.
  if (!server.listen(AF_INET6)) GTEST_SKIP() << "no IPv6 loopback here";
  int status = -1;
  std::string out =
      capture(shellQuote(pelorinBin()) + format(" --server '[::1]:%d' ping 2>&1", server.port()), &status);
  EXPECT_EQ(status, 0) << out;
  // The address is printed with its brackets, without which the port could not be told from the
  // last group of the address.
  EXPECT_NE(out.find(format("[::1]:%d answers", server.port())), std::string::npos) << out;
  // The whole conversation of a ping: the protocol is chosen, one command with no effect is
  // answered, and the session is closed in order. An extra command would fail the comparison.
  EXPECT_EQ(joined(server.lines()), "setProtocol 4\nnoop\nquit\n");
}

// Everything a pseudo-terminal's child writes until it ends (EIO once it
// has gone) or is silent for `silentMs`; closes `master`.
std::string readToTheEnd(int master, int silentMs) {
  std::string out;
  char buf[4096];
  while (pollOne(master, POLLIN, silentMs) > 0) {
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  return out;
}

// An upload refused midway on a terminal: the progress line is ended
// before the error, which starts on a line of its own.
TEST(PelorinExitTest, AnErrorDuringTheUploadStartsOnALineOfItsOwn) {
  StandIn server;
  server.refuseFile("b.bin");
  ASSERT_TRUE(server.listen(AF_INET));
  testutil::TempDir dir;
  fs::create_directories(dir.file("tree"));
  std::ofstream(dir.file("tree/a.bin")) << std::string(1 << 20, 'a');
  std::ofstream(dir.file("tree/b.bin")) << std::string(1 << 20, 'b');
  const std::string bin = pelorinBin(), where = format("127.0.0.1:%d", server.port());
  const std::string tree = dir.file("tree");
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(bin.c_str(), bin.c_str(), "--server", where.c_str(), "burn", tree.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  const std::string out = readToTheEnd(master, 60000);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
  const size_t error = out.find("pelorin: b.bin: session to big");
  ASSERT_NE(error, std::string::npos) << out;
  EXPECT_NE(out.find("\r\033[Kuploading  "), std::string::npos) << out;
  EXPECT_EQ(out.substr(error - 2, 2), "\r\n") << "glued onto the progress line: " << out;
}

// With --user and no --password-file the password is asked for on the
// terminal, and what is typed is not shown.
TEST(PelorinExitTest, AsksForThePasswordWithoutEcho) {
  StandIn server;
  ASSERT_TRUE(server.listen(AF_INET));
  const std::string bin = pelorinBin(), where = format("127.0.0.1:%d", server.port());
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::execl(bin.c_str(), bin.c_str(), "--server", where.c_str(), "--user", "ann", "ping", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  std::string out;
  char buf[1024];
  bool typed = false;
  for (;;) {
    if (!typed && out.find("password for ann: ") != std::string::npos) {
      writeAll(master, std::string("s3cret\n"));
      typed = true;
    }
    if (pollOne(master, POLLIN, 60000) <= 0) break;
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_TRUE(typed) << out;
  EXPECT_EQ(out.find("s3cret"), std::string::npos) << "echoed: " << out;
  std::vector<std::string> lines = server.lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[1], "login ann s3cret");
}

#define REQUIRE_VDRIVE() \
  if (!haveVirtualDrive()) GTEST_SKIP() << "the virtual drive is not built"

// An image without ".iso" in its name goes up as an image; two copies
// show "disc 1 of 2", "disc 2 of 2", the reservation notice once, each
// verification's verdict after its disc and a summary at the end. A volume
// ID longer than the server keeps is named before the upload.
TEST(PelorinBurnTest, ImageByContentAndCopiesWithTheirVerdict) {
  REQUIRE_VDRIVE();
  if (findProgram("genisoimage").empty() && findProgram("mkisofs").empty()) GTEST_SKIP() << "no mkisofs";
  SandboxOptions options;
  options.config = {"maxCopies = 2", "ejectOnDone = on"};
  Sandbox box(options);
  testutil::TempDir dir;
  fs::create_directories(dir.file("tree"));
  std::ofstream(dir.file("tree/hello.txt")) << "hello\n";
  const std::string mk = findProgram("genisoimage").empty() ? "mkisofs" : "genisoimage";
  capture(mk + " -quiet -R -o " + shellQuote(dir.file("disc.img")) + " " + shellQuote(dir.file("tree")));
  int status = -1;
  std::string out = box.pelorin("burn " + shellQuote(dir.file("disc.img")), &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("holds an ISO 9660 file system"), std::string::npos) << out;
  EXPECT_TRUE(daemonSaw(box, "putTrack iso")) << box.logText();

  const std::string volume = "A_VOLUME_NAME_OF_FORTY_CHARACTERS_LONG_X";
  ASSERT_EQ(volume.size(), 40u);
  out = box.pelorin("burn --copies 2 --verify --volume-id " + volume + " " + shellQuote(dir.file("tree")),
                    &status);
  ASSERT_EQ(status, 0) << out;
  const std::string note =
      "note: the volume ID is 40 bytes long; the disc gets its first 32: \"" + volume.substr(0, 32) + "\"\n";
  EXPECT_LT(out.find(note), out.find("uploading")) << out;
  EXPECT_TRUE(daemonSaw(box, "setVolumeID " + volume)) << box.logText();
  size_t one = out.find("disc 1 of 2"), two = out.find("disc 2 of 2");
  ASSERT_NE(one, std::string::npos) << out;
  ASSERT_NE(two, std::string::npos) << out;
  size_t verdict = out.find("verified: the disc matches", one);
  EXPECT_LT(verdict, two) << out;
  EXPECT_NE(out.find("verified: the disc matches", two), std::string::npos) << out;
  EXPECT_NE(out.find("\nwriting disc 2 of 2 100%\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\ndisc 1 of 2 detected\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("disc detected disc"), std::string::npos) << out;
  // The notice of the reservation (the waitForCD file) is shown once, before the first disc.
  const std::string notice = "Please insert a CD-R(W) and wait until it is ejected!";
  EXPECT_LT(out.find(notice), one) << out;
  EXPECT_EQ(out.find(notice, one), std::string::npos) << out;
  EXPECT_NE(out.find("verified: the disc matches what was sent\n2 discs written, both verified\n"),
            std::string::npos)
      << out;

  // A user without kept sessions is told so, on standard error.
  out = capture(shellQuote(pelorinBin()) + format(" --server 127.0.0.1:%d sessions 2>/dev/null", box.port()),
                &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "");
  out = box.pelorin("sessions", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, format("no sessions kept on 127.0.0.1:%d\n", box.port())) << out;
}

// A pelorin run whose output is read while it runs.
class Running {
 public:
  explicit Running(const std::vector<std::string>& args) {
    int fds[2];
    // Both ends close by themselves at the exec. The copies that dup2 makes on 1 and 2 do not
    // inherit the flag and stay open for pelorin's output.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::dup2(fds[1], 2);
      std::vector<char*> argv;
      for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      // execv finds the end of the arguments by this null pointer.
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    // The parent has closed its writing end, so read() returns 0 once the child and whatever
    // inherited its output are gone. With that end open, waitFor() could not see the end.
    out_ = Fd(fds[0]);
  }
  ~Running() {
    // For a test that stops early: the child is killed and reaped. finish() sets pid_ to -1, so a
    // PID that was already reaped, and may belong to another process by now, gets no signal.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Reads until the output holds `text` (true) or ends (false).
  bool waitFor(const std::string& text) {
    char buf[4096];
    // Searches all the output since the start, so a text that has already appeared returns true at
    // once without reading. To wait for a second occurrence, the text has to include what comes
    // before it.
    while (text_.find(text) == std::string::npos) {
      // Two minutes of silence count as the end, which bounds a test whose child hangs.
      if (pollOne(out_.get(), POLLIN, 120000) <= 0) return false;
      ssize_t n = ::read(out_.get(), buf, sizeof buf);
      if (n <= 0) return false;
      text_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  void interrupt() const { ::kill(pid_, SIGINT); }
  // The exit status once the output has ended.
  int finish() {
    // A zero byte does not occur in pelorin's text output, so this wait reads up to the end. It
    // also empties the pipe, on which a child with much to say would otherwise block before it
    // could exit.
    waitFor(std::string(1, '\0'));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A death by signal maps to 128 plus its number, as shells report it: SIGKILL gives 137, which
    // no expected status here equals.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  const std::string& text() const { return text_; }

 private:
  pid_t pid_ = -1;
  Fd out_;
  // All the output read so far, stdout and stderr in the order they were written.
  std::string text_;
};

// Ctrl-C while waiting leaves the queue (for the writer, and for a disc);
// while writing, the server goes on with the disc.
TEST(PelorinBurnTest, CtrlCWhileWaitingLeavesTheQueueAndWhileWritingTheDiscGoesOn) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  // Without a disc in the drive the first burn reserves the writer and stays there, which keeps
  // the second one in the queue for as long as the test needs.
  options.autoload = "none";
  options.scale = 1;
  Sandbox box(options);
  testutil::TempDir dir;
  fs::create_directories(dir.file("tree"));
  std::ofstream(dir.file("tree/data.bin")) << std::string(1 << 20, 'd');
  const std::vector<std::string> burn = {pelorinBin(), "--server", format("127.0.0.1:%d", box.port()), "burn",
                                         dir.file("tree")};
  Running first(burn);
  // The second run may start only now: if the writer were not yet held, either of the two could
  // come first.
  ASSERT_TRUE(first.waitFor("writer reserved, waiting for a disc")) << first.text();
  Running second(burn);
  ASSERT_TRUE(second.waitFor("waiting for the writer: 1 job ahead")) << second.text();
  // The waiting run is interrupted while the first still holds the writer, so this is the case of
  // leaving the queue; the interrupt below is the case of leaving while waiting for a disc.
  second.interrupt();
  EXPECT_EQ(second.finish(), 1) << second.text();
  EXPECT_NE(second.text().find("pelorin: cancelled: left the server's queue, nothing was written"), std::string::npos)
      << second.text();
  first.interrupt();
  EXPECT_EQ(first.finish(), 1) << first.text();
  EXPECT_NE(first.text().find("left the server's queue"), std::string::npos) << first.text();

  // The writer is free again; once the disc is being written, Ctrl-C ends
  // only pelorin.
  Running third(burn);
  ASSERT_TRUE(third.waitFor("writer reserved, waiting for a disc")) << third.text();
  // Inserted only after the burn has asked for a disc, so the run passes through the waiting state
  // before it writes.
  box.vdrive("insert 0 CD-R");
  ASSERT_TRUE(third.waitFor("\nwriting\n")) << third.text();
  third.interrupt();
  EXPECT_EQ(third.finish(), 1) << third.text();
  EXPECT_NE(third.text().find("the server goes on with the disc"), std::string::npos) << third.text();
  bool recorded = false;
  // The record is the proof that the server finished the disc without its client. It appears some
  // time after pelorin has ended, so the log is polled for up to 600 * 100 ms, a minute.
  for (int i = 0; i < 600 && !recorded; ++i) {
    recorded = box.read("log/sessions").find(" S OK\n") != std::string::npos;
    if (!recorded) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(recorded) << box.read("log/sessions");
}

// ----------------------------------------------------------------- jobs

// Accounts alice and bob, both with the password "ABCDEFGH" (old-style
// crypt hashes, which the server accepts), and its file.
std::string writeAccounts(const Sandbox& box, const testutil::TempDir& dir) {
  // Both names have the same hash, so one password file serves either user and a refusal between
  // them is about who owns the job.
  box.write("config/accounts", "alice:idVVAxmNzh.:a@example.org\nbob:idVVAxmNzh.:b@example.org\n", 0600);
  const std::string file = dir.file("password");
  std::ofstream(file) << "ABCDEFGH\n";
  return file;
}

// `pelorin --server SERVER burn TREE` on a new pseudo-terminal, whose
// master side is left in *master; the child's pid, or -1.
pid_t burnOnTerminal(const std::string& bin, const std::string& server, const std::string& tree, int* master) {
  // After the fork the parent owns *master and the child: it has to close the one and wait for the
  // other.
  const pid_t pid = ::forkpty(master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execl(bin.c_str(), bin.c_str(), "--server", server.c_str(), "burn", tree.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

std::string smallTree(const testutil::TempDir& dir) {
  fs::create_directories(dir.file("tree"));
  std::ofstream(dir.file("tree/data.txt")) << "data\n";
  return dir.file("tree");
}

// In a second terminal: `pelorin queue` lists the reserved burn and the
// waiting one; `pelorin cancel` ends the waiting one, whose own pelorin
// says so; refusals are clear and end with status 1.
TEST(PelorinJobsTest, QueueListsTheJobsAndCancelEndsOne) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.autoload = "none";  // the first burn holds the writer, waiting for a disc
  Sandbox box(options);
  testutil::TempDir dir;
  const std::string password = writeAccounts(box, dir), tree = smallTree(dir);
  const std::string server = format("127.0.0.1:%d", box.port());
  // Puts the server and login options ahead of the command. The result goes straight to execv
  // through Running, so nothing needs quoting here.
  auto as = [&](const std::string& user, const std::vector<std::string>& args) {
    std::vector<std::string> all = {pelorinBin(), "--server", server, "--user", user, "--password-file", password};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  };
  int status = -1;
  EXPECT_EQ(box.pelorin("queue", &status), "no jobs\n");
  EXPECT_EQ(status, 0);

  Running first(as("alice", {"burn", tree}));
  ASSERT_TRUE(first.waitFor("writer reserved, waiting for a disc")) << first.text();
  // A daemon numbers its jobs from 1, and the fixed IDs in the rest of this test rest on the box
  // being new and the burns starting in this order.
  EXPECT_NE(first.text().find("\njob 1\n"), std::string::npos) << first.text();
  Running second(as("alice", {"burn", tree}));
  ASSERT_TRUE(second.waitFor("waiting for the writer: 1 job ahead")) << second.text();
  EXPECT_NE(second.text().find("\njob 2\n"), std::string::npos) << second.text();

  std::string out = box.pelorin("queue", &status);
  EXPECT_EQ(status, 0) << out;
  // Compared as a whole, so the order of the jobs and the widths of the columns count. The
  // reserved job names its drive, the waiting one its place.
  EXPECT_EQ(out,
            "1       alice        burnSession  reserved   writer1      0%\n"
            "2       alice        burnSession  waiting    1 ahead      0%\n");

  const std::string alice = "--user alice --password-file " + shellQuote(password) + " ";
  const std::string bob = "--user bob --password-file " + shellQuote(password) + " ";
  // None of these may have an effect, since job 2 has to be still waiting when it is really
  // cancelled below. The server's refusals end with 1; arguments that pelorin itself rejects end
  // with 2.
  const struct {
    std::string args;
    int status;
    std::string says;
  } refused[] = {
      {bob + "cancel 2", 1, "pelorin: job 2 was not cancelled: not your job"},
      {"cancel 2", 1, "pelorin: job 2 was not cancelled: not your job"},
      {alice + "cancel 99", 1, "pelorin: job 99 was not cancelled: no such job"},
      {alice + "cancel 2x", 2, "the job ID must be a positive number, not 2x"},
      {alice + "cancel", 2, "cancel needs one job ID"},
  };
  for (const auto& c : refused) {
    out = box.pelorin(c.args, &status);
    EXPECT_EQ(status, c.status) << c.args << ": " << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.args << ": " << out;
  }

  out = box.pelorin(alice + "cancel 2", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "job 2 cancelled\n");
  // The cancelled burn's own process ends by itself, without any signal, and counts as failed.
  EXPECT_EQ(second.finish(), 1) << second.text();
  EXPECT_NE(second.text().find("pelorin: job 2 cancelled"), std::string::npos) << second.text();
  out = box.pelorin("queue", &status);
  // The job that held the writer is untouched by the cancel of the one behind it.
  EXPECT_EQ(out, "1       alice        burnSession  reserved   writer1      0%\n");

  // A job that holds the writer can be cancelled too, and not just one in the queue.
  out = box.pelorin(alice + "cancel 1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(first.finish(), 1) << first.text();
  EXPECT_NE(first.text().find("pelorin: job 1 cancelled"), std::string::npos) << first.text();
  EXPECT_EQ(box.pelorin("queue", &status), "no jobs\n");
}

// An anonymous burn keeps its cancel key in the user's runtime folder
// while it runs: `pelorin cancel` in a second terminal of the same user
// cancels it; another user (another folder) is refused; the key goes when
// the job ends.
TEST(PelorinJobsTest, CancelOfAnAnonymousJobFromAnotherTerminal) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.autoload = "none";  // the burn holds the writer, waiting for a disc
  Sandbox box(options);
  testutil::TempDir dir, other;
  const std::string tree = smallTree(dir);
  fs::create_directories(dir.file("run"));
  ::chmod(dir.file("run").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", dir.file("run").c_str(), 1);
  Running first({pelorinBin(), "--server", format("127.0.0.1:%d", box.port()), "burn", tree});
  ASSERT_TRUE(first.waitFor("writer reserved, waiting for a disc")) << first.text();
  const std::string folder = dir.file("run/pelorin");
  // Exactly one entry: the key of the one job that is running.
  ASSERT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  // The mask leaves the permission bits without the file type. Only the owner may enter the
  // folder, since whoever reads the key can cancel the job.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  int status = -1;
  // The assignment in front of the command holds for this one process. It sees an empty runtime
  // folder, as another user would, and so has no key to send.
  std::string out = capture("XDG_RUNTIME_DIR=" + shellQuote(other.path()) + " " + shellQuote(pelorinBin()) +
                                format(" --server 127.0.0.1:%d cancel 1 2>&1", box.port()),
                            &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("not your job"), std::string::npos) << out;

  // Inherits the variable that the test set for its own process, and so finds the key that the
  // first run left.
  out = box.pelorin("cancel 1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "job 1 cancelled\n");
  EXPECT_EQ(first.finish(), 1) << first.text();
  EXPECT_NE(first.text().find("pelorin: job 1 cancelled"), std::string::npos) << first.text();
  // Checked after finish(), because the key is removed by the burning process on its way out.
  EXPECT_TRUE(fs::is_empty(folder));
  ::unsetenv("XDG_RUNTIME_DIR");
}

// An anonymous offline burn goes on after pelorin has ended: its key stays,
// so that the same user's pelorin cancel can still cancel it.
TEST(PelorinJobsTest, CancelOfAnAnonymousOfflineJob) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.autoload = "none";  // the job holds the writer, waiting for a disc
  Sandbox box(options);
  testutil::TempDir dir;
  const std::string tree = smallTree(dir);
  fs::create_directories(dir.file("run"));
  ::chmod(dir.file("run").c_str(), 0700);
  const std::string pelorin = "XDG_RUNTIME_DIR=" + shellQuote(dir.file("run")) + " " + shellQuote(pelorinBin()) +
                              format(" --server 127.0.0.1:%d ", box.port());
  int status = -1;
  std::string out = capture(pelorin + "burn --offline " + shellQuote(tree) + " 2>&1", &status);
  ASSERT_EQ(status, 0) << out;
  ASSERT_NE(out.find("burning offline: the server writes the disc on its own"), std::string::npos) << out;
  out = capture(pelorin + "cancel 1 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "job 1 cancelled\n");
  EXPECT_TRUE(fs::is_empty(dir.file("run/pelorin")));
}

// A key folder that cannot be used is reported once on standard error,
// with the folder and the reason; the burn itself goes on.
TEST(PelorinJobsTest, KeyFolderThatCannotBeUsedIsReportedOnce) {
  REQUIRE_VDRIVE();
  Sandbox box;
  testutil::TempDir dir;
  const std::string tree = smallTree(dir);
  fs::create_directories(dir.file("open/pelorin"));
  ::chmod(dir.file("open/pelorin").c_str(), 0777);
  fs::create_directories(dir.file("linked"));
  fs::create_directories(dir.file("private"));
  ::chmod(dir.file("private").c_str(), 0700);
  fs::create_directory_symlink(dir.file("private"), dir.file("linked/pelorin"));
  const struct {
    std::string environment, says;
  } cases[] = {
      {"XDG_RUNTIME_DIR=" + shellQuote(dir.file("open")),
       "(" + dir.file("open/pelorin") + ": others can write to it, mode 0777)"},
      {"XDG_RUNTIME_DIR=" + shellQuote(dir.file("linked")),
       "(" + dir.file("linked/pelorin") + ": it is a link)"},
      {"-u HOME XDG_RUNTIME_DIR=relative", "(neither XDG_RUNTIME_DIR nor HOME is an absolute path)"},
  };
  for (const auto& c : cases) {
    int status = -1;
    // Standard error alone.
    const std::string err = capture("env " + c.environment + " " + shellQuote(pelorinBin()) +
                                        format(" --server 127.0.0.1:%d burn ", box.port()) +
                                        shellQuote(tree) + " 2>&1 >/dev/null",
                                    &status);
    EXPECT_EQ(status, 0) << c.environment << ": " << err;
    const std::string line = "pelorin: the cancel key of job ";
    const size_t at = err.find(line);
    ASSERT_NE(at, std::string::npos) << c.environment << ": " << err;
    EXPECT_EQ(err.find(line, at + 1), std::string::npos) << "said more than once: " << err;
    EXPECT_NE(err.find(" is not kept " + c.says + ", so pelorin cancel "), std::string::npos)
        << c.environment << ": " << err;
  }
  EXPECT_TRUE(fs::is_empty(dir.file("open/pelorin")));
  EXPECT_TRUE(fs::is_empty(dir.file("private")));
}

// Ctrl-C with --yes cancels the job through a second connection: with the
// cancel key for an anonymous job, logged in as the first for an owner's
// job. The job ends and pelorin says so.
TEST(PelorinJobsTest, CtrlCWithYesCancelsTheJob) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.autoload = "none";
  Sandbox box(options);
  testutil::TempDir dir;
  const std::string password = writeAccounts(box, dir), tree = smallTree(dir);
  const std::string server = format("127.0.0.1:%d", box.port());
  const std::vector<std::string> login = {"--user", "alice", "--password-file", password};
  // Anonymous runs and a logged-in one alternate, so the log can show for each job how its cancel
  // was authorised.
  const struct {
    bool loggedIn;
    std::vector<std::string> command;
  } cases[] = {
      {false, {"burn", "--yes", tree}},
      {true, {"burn", "--yes", tree}},
      {false, {"blank", "--yes"}},
  };
  // Follows the daemon's numbering: one box serves all the cases and each of them starts one job,
  // so the IDs are 1, 2 and 3.
  int job = 0;
  for (const auto& c : cases) {
    std::vector<std::string> args = {pelorinBin(), "--server", server};
    if (c.loggedIn) args.insert(args.end(), login.begin(), login.end());
    args.insert(args.end(), c.command.begin(), c.command.end());
    Running run(args);
    ++job;
    ASSERT_TRUE(run.waitFor(format("job %d\n", job))) << run.text();
    // The interrupt has to meet a job that is waiting; sent earlier, it could arrive before there
    // is a job to cancel.
    ASSERT_TRUE(run.waitFor("writer reserved, waiting for a disc")) << run.text();
    run.interrupt();
    EXPECT_EQ(run.finish(), 1) << run.text();
    for (const std::string& part : {format("Cancel job %d? [y/N] yes (--yes)\n", job),
                                    format("cancelling job %d\n", job), format("pelorin: job %d cancelled", job)})
      EXPECT_NE(run.text().find(part), std::string::npos) << part << "\n" << run.text();
  }
  const std::string log = box.logText();
  // Jobs 1 and 3 were anonymous and are cancelled by "unknown", job 2 by its owner. The line below
  // shows that the log has an asterisk in place of the cancel key.
  EXPECT_NE(log.find("job 1 cancelled by unknown"), std::string::npos) << log;
  EXPECT_NE(log.find("command: <cancelJob 1 *>"), std::string::npos) << log;
  EXPECT_NE(log.find("job 2 cancelled by alice"), std::string::npos) << log;
  EXPECT_NE(log.find("job 3 cancelled by unknown"), std::string::npos) << log;
}

// Ctrl-C with --yes during a slow write: the job's tools are stopped and
// pelorin says that the job was cancelled.
TEST(PelorinJobsTest, CtrlCWithYesWhileWritingCancelsTheJob) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.scale = 1;  // writing at drive speed: a few seconds for the data below
  Sandbox box(options);
  testutil::TempDir dir;
  fs::create_directories(dir.file("tree"));
  std::ofstream(dir.file("tree/data.bin")) << std::string(2 << 20, 'd');
  Running run({pelorinBin(), "--server", format("127.0.0.1:%d", box.port()), "burn", "--yes", "--speed", "1",
               dir.file("tree")});
  ASSERT_TRUE(run.waitFor("\nwriting\n")) << run.text();
  run.interrupt();
  EXPECT_EQ(run.finish(), 1) << run.text();
  EXPECT_NE(run.text().find("Cancel job 1? [y/N] yes (--yes)\ncancelling job 1\n"), std::string::npos) << run.text();
  EXPECT_NE(run.text().find("pelorin: job 1 cancelled"), std::string::npos) << run.text();
  // A cancelled burn must not also report success.
  EXPECT_EQ(run.text().find("done:"), std::string::npos) << run.text();
  const std::string records = box.read("log/sessions");
  // The server's own record agrees with what pelorin said.
  EXPECT_NE(records.find(" S cancelled\n"), std::string::npos) << records;
}

// On a terminal Ctrl-C asks; "n" lets the job go on, and the next Ctrl-C
// asks again.
TEST(PelorinJobsTest, CtrlCAsksOnTheTerminal) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.autoload = "none";
  Sandbox box(options);
  testutil::TempDir dir;
  const std::string tree = smallTree(dir), bin = pelorinBin(), server = format("127.0.0.1:%d", box.port());
  int master = -1;
  const pid_t pid = burnOnTerminal(bin, server, tree, &master);
  ASSERT_GE(pid, 0);
  std::string out;
  // Like Running::waitFor, but on the terminal: it searches everything read so far and gives up
  // after a minute of silence.
  auto readUntil = [&](const std::string& text) {
    char buf[4096];
    while (out.find(text) == std::string::npos) {
      if (pollOne(master, POLLIN, 60000) <= 0) return false;
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return false;
      out.append(buf, static_cast<size_t>(n));
    }
    return true;
  };
  EXPECT_TRUE(readUntil("writer reserved, waiting for a disc")) << out;
  ::kill(pid, SIGINT);
  EXPECT_TRUE(readUntil("Cancel job 1? [y/N] ")) << out;
  writeAll(master, std::string("n\n"));
  // Read before the second interrupt is sent, so that it arrives after the first question has been
  // settled.
  EXPECT_TRUE(readUntil("job 1 goes on")) << out;
  ::kill(pid, SIGINT);
  // The first question is still in `out`, so the prompt alone would match at once. The line before
  // it makes this the second question; its end is \r\n because the terminal turns a newline into
  // both.
  EXPECT_TRUE(readUntil("job 1 goes on\r\nCancel job 1? [y/N] ")) << out;
  writeAll(master, std::string("y\n"));
  EXPECT_TRUE(readUntil("pelorin: job 1 cancelled")) << out;
  // The zero byte does not come, so this drains the terminal until the child has gone, and the
  // final output is in `out` for the last check.
  readUntil(std::string(1, '\0'));  // to the end
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << out;
  EXPECT_NE(out.find("cancelling job 1"), std::string::npos) << out;
}

// A client of `box` whose burn holds the writer, waiting for a disc (the
// box has no autoloaded blank).
Client reservedBurn(const Sandbox& box) {
  Client c = openSession(box, {{"a.txt", "a\n"}}, {});
  // Sent without waiting for the final reply, which would not come while the drive has no disc.
  c.send("burnSession\n");
  // Reads the interim lines up to the hint. A final line or a lost connection ends the loop
  // instead, and the burn has then failed to reserve.
  for (std::string line; c.readLine(line) && !isFinalLine(line);)
    if (line == "HINT writer reserved") return c;
  // Recorded without leaving the function: the ASSERT macros return nothing and so cannot be used
  // where a Client has to be returned.
  ADD_FAILURE() << "the burn did not reserve the writer";
  return c;
}

// `pelorin status` and the --json forms, for one server and for several
// (one of which does not answer).
TEST(PelorinJobsTest, StatusAndJsonForOneAndSeveralServers) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.autoload = "none";
  Sandbox box(options);
  Client job = reservedBurn(box);
  int status = -1;
  std::string out = box.pelorin("status", &status);
  EXPECT_EQ(status, 0) << out;
  for (const std::string& part : {std::string("Orvane " ORVANE_VERSION ", up "), std::string("\nDRIVE "),
                                  std::string("\nwriter1   reserved      0%      1  "),
                                  std::string("\nqueues: writer 0 waiting, reader 0 waiting, spool 0 waiting\n"),
                                  std::string("\nspool: ")})
    EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  for (const char* command : {"status --json", "queue --json"}) {
    out = box.pelorin(command, &status);
    EXPECT_EQ(status, 0) << out;
    json doc = json::parse(out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << out;
    EXPECT_EQ(doc["schemaVersion"], 1) << out;
    EXPECT_EQ(doc["jobs"][0]["id"], 1) << out;
  }
  EXPECT_EQ(box.pelorin("status --yaml", &status).find("unknown argument --yaml"), 9u);
  EXPECT_EQ(status, 2);

  const std::string here = format("127.0.0.1:%d", box.port()), gone = format("127.0.0.1:%d", freePort());
  const std::string several = shellQuote(pelorinBin()) + " --server " + here + "," + gone + " ";
  out = capture(several + "status 2>&1", &status);
  EXPECT_EQ(status, 3) << out;
  for (const std::string& part : {"server " + here + "\nOrvane ", "\nserver " + gone + "\n",
                                  "pelorin: no status from the server " + gone + ": cannot connect"})
    EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  out = capture(several + "queue 2>/dev/null", &status);
  EXPECT_EQ(status, 3) << out;
  EXPECT_EQ(out, "server " + here + "\n" + here +
                     ":1 unknown      burnSession  reserved   writer1      0%\nserver " + gone + "\n");
  // The list may come from the environment as well.
  out = capture("PELORIN_SERVER=" + gone + "," + here + " " + shellQuote(pelorinBin()) + " queue 2>&1", &status);
  EXPECT_EQ(status, 3) << out;
  EXPECT_NE(out.find("server " + gone + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("server " + here + "\n" + here + ":1 unknown"), std::string::npos) << out;
  out = capture(several + "queue --json 2>/dev/null", &status);
  EXPECT_EQ(status, 3) << out;
  json all = json::parse(out, nullptr, false);
  ASSERT_TRUE(all.is_array() && all.size() == 2) << out;
  EXPECT_EQ(all[0]["server"], here);
  EXPECT_EQ(all[0]["status"]["schemaVersion"], 1);
  EXPECT_TRUE(all[0]["error"].is_null());
  EXPECT_TRUE(all[1]["status"].is_null());
  EXPECT_NE(all[1]["error"].get<std::string>().find("cannot connect"), std::string::npos) << out;
}

// Two servers count their jobs each from 1: queue shows each job with its
// server, cancel takes that form, and a bare ID cancels on the one server
// that has it or, when both have it, names them and stops. Re-cancelling
// the ended job says "no such job".
TEST(PelorinJobsTest, CancelWithSeveralServersFindsTheJobsServer) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.autoload = "none";  // each first burn holds its writer, waiting for a disc
  Sandbox a(options), b(options);
  testutil::TempDir dir;
  const std::string password = writeAccounts(a, dir), tree = smallTree(dir);
  writeAccounts(b, dir);
  const std::string onA = format("127.0.0.1:%d", a.port()), onB = format("127.0.0.1:%d", b.port());
  const std::vector<std::string> alice = {pelorinBin(), "--user", "alice", "--password-file", password};
  auto burnOn = [&](const std::string& server) {
    std::vector<std::string> args = alice;
    args.insert(args.begin() + 1, {"--server", server});
    args.insert(args.end(), {"burn", tree});
    return args;
  };
  Running a1(burnOn(onA)), b1(burnOn(onB));
  ASSERT_TRUE(a1.waitFor("writer reserved, waiting for a disc")) << a1.text();
  ASSERT_TRUE(b1.waitFor("writer reserved, waiting for a disc")) << b1.text();
  Running b2(burnOn(onB));
  ASSERT_TRUE(b2.waitFor("waiting for the writer: 1 job ahead")) << b2.text();

  const std::string both = "PELORIN_SERVER=" + onA + "," + onB + " " + shellQuote(pelorinBin()) +
                           " --user alice --password-file " + shellQuote(password) + " ";
  int status = -1;
  std::string out = capture(both + "queue 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  const std::string pad = " ";  // the IDs of one server are as wide as each other
  EXPECT_EQ(out, "server " + onA + "\n" +
                     onA + ":1" + pad + "alice        burnSession  reserved   writer1      0%\n" +
                     "server " + onB + "\n" +
                     onB + ":1" + pad + "alice        burnSession  reserved   writer1      0%\n" +
                     onB + ":2" + pad + "alice        burnSession  waiting    1 ahead      0%\n");

  // Job 2 is on B alone.
  out = capture(both + "cancel 2 2>&1 </dev/null", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "job 2 cancelled\n");
  EXPECT_EQ(b2.finish(), 1) << b2.text();
  EXPECT_NE(b2.text().find("pelorin: job 2 cancelled"), std::string::npos) << b2.text();

  // Job 1 is on both: named, nothing cancelled.
  out = capture(both + "cancel 1 2>&1 </dev/null", &status);
  EXPECT_EQ(status, 2) << out;
  EXPECT_NE(out.find("pelorin: job 1 is on 2 servers (" + onA + ":1, " + onB +
                     ":1): say which, as in pelorin cancel " + onA + ":1\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(daemonSaw(a, "cancelJob")) << a.logText();

  out = capture(both + "cancel " + onB + ":1 2>&1", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(b1.finish(), 1) << b1.text();
  out = capture(both + "cancel " + onB + ":1 2>&1", &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_EQ(out, "pelorin: job 1 was not cancelled: no such job\n");

  // Now only A has a job 1.
  out = capture(both + "cancel 1 2>&1 </dev/null", &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(a1.finish(), 1) << a1.text();
  EXPECT_NE(a1.text().find("pelorin: job 1 cancelled"), std::string::npos) << a1.text();
}

// `pelorin --server C,A,B burn` with C gone and A's writer busy burns on B.
TEST(PelorinJobsTest, BurnPassesOverTheBusyServer) {
  REQUIRE_VDRIVE();
  SandboxOptions busyOptions, idleOptions;
  busyOptions.autoload = "none";
  // The limit is the same on both servers, so that the burn with three copies below is refused by
  // each.
  busyOptions.config = idleOptions.config = {"maxCopies = 2"};
  Sandbox a(busyOptions), b(idleOptions);
  // Keeps A's writer busy while pelorin compares the servers.
  Client holder = reservedBurn(a);
  testutil::TempDir dir;
  const std::string tree = smallTree(dir);
  const std::string gone = format("127.0.0.1:%d", freePort()), onA = format("127.0.0.1:%d", a.port()),
                    onB = format("127.0.0.1:%d", b.port());
  int status = -1;
  // B stands last, so it can be chosen only by its state and not by its place in the list.
  std::string out = capture(shellQuote(pelorinBin()) + " --server " + gone + "," + onA + "," + onB + " burn " +
                                shellQuote(tree) + " 2>&1",
                            &status);
  EXPECT_EQ(status, 0) << out;
  for (const std::string& part : {"pelorin: warning: server " + gone + ": cannot connect", std::string("(skipped)\n"),
                                  "using server " + onB + "\n", std::string("done: cdrecord success")})
    EXPECT_NE(out.find(part), std::string::npos) << part << "\n" << out;
  EXPECT_TRUE(daemonSaw(b, "burnSession")) << b.logText();
  const std::string aLog = a.logText();
  // The holder's burn is the first such command in A's log. The search goes on one character
  // behind it, and a hit there would be pelorin's burn sent to the wrong server.
  size_t first = aLog.find("command: <burnSession");
  EXPECT_EQ(aLog.find("command: <burnSession", first + 1), std::string::npos) << "a second burn on A: " << aLog;

  // What no server can take is refused with each one's reason.
  out = capture(shellQuote(pelorinBin()) + " --server " + onA + "," + onB + " burn --copies 3 " + shellQuote(tree) +
                    " 2>&1",
                &status);
  EXPECT_EQ(status, 1) << out;
  // A's reason is the copies and not its busy writer: what a server cannot do rules it out, while
  // being busy only makes it a later choice.
  EXPECT_NE(out.find("no server can take this burn; " + onA + ": it writes at most 2 copies; " + onB),
            std::string::npos)
      << out;
}

// A connection that ends without the final reply is no success.
TEST(PelorinBurnTest, ConnectionLostWhileWritingSaysSo) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  // Writing at drive speed leaves time to stop the daemon before the disc is finished.
  options.scale = 1;
  Sandbox box(options);
  testutil::TempDir dir;
  fs::create_directories(dir.file("tree"));
  std::ofstream(dir.file("tree/data.bin")) << std::string(1 << 20, 'd');
  Running run({pelorinBin(), "--server", format("127.0.0.1:%d", box.port()), "burn", dir.file("tree")});
  ASSERT_TRUE(run.waitFor("\nwriting\n")) << run.text();
  box.stop();
  // The same status as for a server that cannot be reached, and not 1: the connection failed, and
  // the outcome of the job is unknown to pelorin.
  EXPECT_EQ(run.finish(), 3) << run.text();
  EXPECT_NE(run.text().find("pelorin: the connection to the server was lost while writing"), std::string::npos)
      << run.text();
  EXPECT_EQ(run.text().find("done:"), std::string::npos) << run.text();
}

// On a terminal the status line is redrawn in place, with the sizes.
TEST(PelorinBurnTest, ProgressLineOnATerminal) {
  REQUIRE_VDRIVE();
  Sandbox box;
  testutil::TempDir dir;
  fs::create_directories(dir.file("tree"));
  std::ofstream(dir.file("tree/data.bin")) << std::string(3 << 20, 'd');
  const std::string bin = pelorinBin(), server = format("127.0.0.1:%d", box.port()), tree = dir.file("tree");
  int master = -1;
  const pid_t pid = burnOnTerminal(bin, server, tree, &master);
  ASSERT_GE(pid, 0);
  const std::string out = readToTheEnd(master, 120000);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_NE(out.find("\r\033[Kuploading  3 of 3 MB  [####################] 100%"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\033[Kwriting  "), std::string::npos) << out;
  EXPECT_NE(out.find("done: cdrecord success"), std::string::npos) << out;
}

// One time left: with the write held still half way (the virtual drive's
// hold), the time left on pelorin's terminal line is the secondsLeft of
// /status.json, for the drive and the job, and the line's total is the
// disc's size that the server's fit check gave (discBytes).
TEST(PelorinBurnTest, TimeLeftAndDiscSizeAreTheServersOnTheTerminal) {
  REQUIRE_VDRIVE();
  SandboxOptions options;
  options.scale = 1;  // speed 8: some 1.2 MB a second
  Sandbox box(options);
  testutil::TempDir dir;
  fs::create_directories(dir.file("tree"));
  std::ofstream(dir.file("tree/data.bin")) << std::string(10 << 20, 'd');
  box.vdrive("hold 0 40");
  const std::string bin = pelorinBin(), server = format("127.0.0.1:%d", box.port());
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid == 0) {
    ::execl(bin.c_str(), bin.c_str(), "--server", server.c_str(), "burn", "--speed", "8",
            dir.file("tree").c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GE(pid, 0);
  std::string out;
  // Reads what pelorin wrote, waiting up to `ms` for the first bytes;
  // false at the end, or when nothing came.
  auto readSome = [&](int ms) {
    char buf[4096];
    bool any = false;
    while (pollOne(master, POLLIN, any ? 0 : ms) > 0) {
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) return false;  // EIO once the child has gone
      out.append(buf, static_cast<size_t>(n));
      any = true;
    }
    return any;
  };
  // The last redraw of the status line.
  auto lastLine = [&] {
    const size_t at = out.rfind("\r\033[K");
    if (at == std::string::npos) return std::string();
    return out.substr(at + 4, out.find('\r', at + 4) - at - 4);
  };
  json doc;
  std::string line;
  bool same = false;
  for (int i = 0; i < 300 && !same; ++i) {
    readSome(200);
    doc = json::parse(httpGet(box.port(), "/status.json").body);
    const json& d = doc["drives"][0];
    line = lastLine();
    if (d["state"] != "writing" || d["percent"].get<int>() < 40 || d["secondsLeft"].is_null()) continue;
    const long long left = d["secondsLeft"].get<long long>();
    same = line.find(format("%3d%%", d["percent"].get<int>())) != std::string::npos &&
           line.find(format("  %lld:%02lld left", left / 60, left % 60)) != std::string::npos;
  }
  EXPECT_TRUE(same) << "last line: " << line << "\n" << doc.dump(1);
  const json& d = doc["drives"][0];
  EXPECT_EQ(doc["jobs"][0]["secondsLeft"], d["secondsLeft"]) << doc.dump(1);
  // The disc's size by the fit check: 10 MiB of data and the file system's own sectors.
  ASSERT_TRUE(d["discBytes"].is_number()) << doc.dump(1);
  const int64_t discBytes = d["discBytes"].get<int64_t>();
  EXPECT_GT(discBytes, 10 << 20);
  EXPECT_EQ(doc["jobs"][0]["discBytes"], discBytes);
  EXPECT_NE(line.find(format(" of %.0f MB ", static_cast<double>(discBytes) / 1048576)), std::string::npos)
      << line;

  box.vdrive("release 0");
  while (readSome(120000)) {
  }
  ::close(master);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  // The record counts the size the line showed.
  json after = json::parse(httpGet(box.port(), "/status.json").body);
  ASSERT_EQ(after["lastDiscs"].size(), 1u) << after.dump(1);
  EXPECT_EQ(after["lastDiscs"][0]["bytes"], discBytes) << after.dump(1);
}

}  // namespace
}  // namespace orv
