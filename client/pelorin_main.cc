// pelorin: the command-line client of the Orvane disc-writing server.
//   pelorin [--server HOST[:PORT]] [--user NAME --password-file FILE] COMMAND ...
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/format.h"
#include "client/client.h"
#include "client/pelorin.h"

namespace orv::pelorin {
namespace {

constexpr int kUsage = 2;
constexpr int kFailed = 1;
constexpr uint16_t kDefaultPort = 12411;

const char* const kMainHelp =
    "usage: pelorin [--server HOST[:PORT]] [--user NAME --password-file FILE] COMMAND [ARGS]\n"
    "\n"
    "Talks to an Orvane disc-writing server (default localhost:12411, or $PELORIN_SERVER).\n"
    "Without --user the server is used anonymously.\n"
    "\n"
    "commands:\n"
    "  burn PATH...          upload files, folders, tracks or an image and burn them\n"
    "  copy                  copy the master disc in the server's CD-ROM drive\n"
    "  blank [all|fast|session]  blank the rewritable disc in the writer\n"
    "  sessions              list the sessions stored for this user\n"
    "  info                  show the server's greeting and what it supports\n"
    "  account new NAME EMAIL    ask for an account (the password is mailed)\n"
    "  account password      change the password (the new one is read from --new-password-file)\n"
    "  ping                  check that the server answers\n"
    "\n"
    "`pelorin COMMAND --help` explains each command.\n";

const char* const kBurnHelp =
    "usage: pelorin burn [options] PATH...\n"
    "\n"
    "Uploads PATH... into a new session and has the server write it. Folders give their\n"
    "contents at the root of the disc, files go there by name; modes and times are kept and\n"
    "links are written as what they point to. .wav and .mp3 files are audio tracks, an .iso\n"
    "file is written as it is (on its own). The disc gets Joliet and Rock Ridge names and is\n"
    "closed unless told otherwise.\n"
    "\n"
    "Audio tracks (.wav, .mp3, or any file given with --wav or --mp3) make an audio CD, one\n"
    "track per file in the order given; they cannot share a disc with data files. The server\n"
    "converts MP3 files to CD audio while they arrive; WAV files must hold 44.1 kHz 16-bit\n"
    "stereo samples. Tracks go up in pieces of 1 MiB, so a refused track stops early.\n"
    "\n"
    "options:\n"
    "  --copies N          write N discs (default 1)\n"
    "  --speed N           writing speed (default: the server's)\n"
    "  --no-joliet         no Joliet names\n"
    "  --no-rock-ridge     no Rock Ridge names\n"
    "  --hfs               add an HFS file system\n"
    "  --volume-id ID      the disc's volume name (at most 32 characters)\n"
    "  --boot-image NAME   make the disc bootable with NAME (a file of the disc)\n"
    "  --multi             leave the disc open for further sessions\n"
    "  --dao               write audio disc-at-once\n"
    "  --mp3 FILE          FILE is an MP3 track whatever its name\n"
    "  --wav FILE          FILE is a WAV track whatever its name\n"
    "  --dvd               write a DVD+RW (on a DVD+RW writer): a further session is added\n"
    "                      to the disc's file system unless --new or --format is given\n"
    "  --new               start a new file system on the disc (a CD-RW is blanked first)\n"
    "  --format            format the DVD+RW before writing (needs --dvd)\n"
    "  --overburn          write past the disc's nominal size\n"
    "  --verify            verify each written disc\n"
    "  --laser-off         simulate: run the whole write with the laser off\n"
    "  --offline           the server goes on without this client once the writer is reserved\n"
    "  --session NAME      keep the upload as session NAME (needs --user)\n"
    "  --verbose           show the tools' own output\n";

const char* const kSessionsHelp =
    "usage: pelorin sessions\n\nLists the names of the sessions the server keeps for this user.\n";
const char* const kInfoHelp =
    "usage: pelorin info\n\nShows the server's greeting and the features it announces (speeds, copies, audio...).\n";
const char* const kAccountHelp =
    "usage: pelorin account new NAME EMAIL\n"
    "       pelorin --user NAME --password-file FILE account password --new-password-file FILE\n"
    "\n"
    "new: asks the server for the account NAME; the password is sent to EMAIL.\n"
    "password: logs in and sets the password read from the first line of the file.\n";
const char* const kCopyHelp =
    "usage: pelorin copy [options]\n"
    "\n"
    "Has the server copy the master disc in its CD-ROM drive onto blank discs in its writer.\n"
    "The server opens the drive's tray and asks for the master: put it in and close the tray\n"
    "(on the virtual drive: vdrive insert N CD-ROM --image FILE). Each copy is ejected.\n"
    "\n"
    "options:\n"
    "  --copies N          write N discs (default 1)\n"
    "  --speed N           writing speed (default: the server's)\n"
    "  --multi             leave the copy open for further sessions\n"
    "  --blank-first       fast-blank a rewritable disc before writing\n"
    "  --verify            compare each copy with the master\n"
    "  --laser-off         simulate: run the whole copy with the laser off\n"
    "  --verbose           show the tools' own output\n";

const char* const kBlankHelp =
    "usage: pelorin blank [options] [all|fast|session]\n"
    "\n"
    "Has the server blank the rewritable disc in its writer: all of it, fast (only the table of\n"
    "contents; the default) or its last session.\n"
    "\n"
    "options:\n"
    "  --speed N           blanking speed (default: the server's)\n"
    "  --verbose           show the tool's own output\n";

const char* const kPingHelp = "usage: pelorin ping\n\nConnects, sends a no-op and prints the round-trip time.\n";

struct Global {
  std::string host = "localhost";
  uint16_t port = kDefaultPort;
  std::string user;
  std::string passwordFile;
};

bool wantsHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

int usage(const char* help, const std::string& problem) {
  std::fprintf(stderr, "pelorin: %s\n\n%s", problem.c_str(), help);
  return kUsage;
}

void parseServer(const std::string& text, Global& g) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) {
    g.host = text;
    return;
  }
  g.host = text.substr(0, colon);
  std::string port = text.substr(colon + 1);
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end || p < 1 || p > 65535) throw Exception("invalid port in --server %s", text.c_str());
  g.port = static_cast<uint16_t>(p);
}

std::string firstLineOf(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw Exception("cannot read the password file %s", path.c_str());
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void expectOK(const Reply& reply, const char* what) {
  if (reply.ok()) return;
  throw Exception("%s: %s", what, reply.lines.empty() ? "the server closed the connection" : reply.text().c_str());
}

// Connects at protocol level 4 and logs in when a user was given.
Client connectTo(const Global& g, Reply* greeting = nullptr) {
  Client client;
  Reply hello;
  try {
    hello = client.connect(g.host, g.port);
  } catch (const Exception& e) {
    throw Exception("cannot reach the server %s:%d: %s", g.host.c_str(), g.port, e.message().c_str());
  }
  if (!hello.ok()) throw Exception("the server refused the connection: %s", hello.text().c_str());
  if (greeting) *greeting = hello;
  expectOK(client.command("setProtocol 4"), "setProtocol");
  client.setProtocol(4);
  if (!g.user.empty()) {
    if (g.passwordFile.empty()) throw Exception("--user needs --password-file");
    std::string password = firstLineOf(g.passwordFile);
    expectOK(client.command("login " + client.escape(g.user) + " " + client.escape(password)), "login");
  }
  return client;
}

// A number option of burn, copy and blank: 1 to 1000.
int numberArg(const std::vector<std::string>& args, size_t& i, const char* name) {
  if (i + 1 >= args.size()) throw Exception("%s needs a number", name);
  const std::string& t = args[++i];
  char* end = nullptr;
  long v = std::strtol(t.c_str(), &end, 10);
  if (t.empty() || *end || v < 1 || v > 1000) throw Exception("%s needs a positive number, not %s", name, t.c_str());
  return static_cast<int>(v);
}

// Sends a job command on `client` and follows it to its end. Returns the
// final reply when the job succeeded; else tells why on standard error
// ("pelorin: <what> failed: ...") and returns nothing.
std::optional<Reply> followJob(Client& client, const std::string& command, const std::string& startedText,
                               bool verbose, const char* what) {
  const bool terminal = ::isatty(STDOUT_FILENO) == 1;
  // The job may wait for a drive and a disc for a long time.
  client.setReadTimeout(24 * 3600 * 1000);
  client.send(command + "\n");
  Reply reply = followBurn(client, stdout, terminal, verbose, startedText);
  if (!reply.ok()) {
    std::fprintf(stderr, "pelorin: %s failed: %s\n", what,
                 reply.lines.empty() ? "the server closed the connection" : reply.text().c_str());
    return std::nullopt;
  }
  return reply;
}

int burn(const Global& g, const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kBurnHelp, stdout);
    return 0;
  }
  BurnRequest r;
  TrackTypes trackTypes;  // the paths of --mp3 and --wav
  auto text = [&](size_t& i, const char* name) {
    if (i + 1 >= args.size()) throw Exception("%s needs a value", name);
    return args[++i];
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--copies") r.copies = numberArg(args, i, "--copies");
    else if (a == "--speed") r.speed = numberArg(args, i, "--speed");
    else if (a == "--no-joliet") r.joliet = false;
    else if (a == "--no-rock-ridge") r.rockRidge = false;
    else if (a == "--hfs") r.hfs = true;
    else if (a == "--volume-id") r.volumeID = text(i, "--volume-id");
    else if (a == "--boot-image") r.bootImage = text(i, "--boot-image");
    else if (a == "--multi") r.multi = true;
    else if (a == "--dao") r.dao = true;
    else if (a == "--overburn") r.overburn = true;
    else if (a == "--verify") r.verify = true;
    else if (a == "--laser-off") r.laserOff = true;
    else if (a == "--offline") r.offline = true;
    else if (a == "--session") r.session = text(i, "--session");
    else if (a == "--mp3" || a == "--wav") {
      r.paths.push_back(text(i, a.c_str()));
      trackTypes[r.paths.back()] = a == "--mp3" ? PathKind::Mp3Track : PathKind::WavTrack;
    }
    else if (a == "--dvd") r.dvd = true;
    else if (a == "--new") r.fresh = true;
    else if (a == "--format") r.format = true;
    else if (a == "--verbose") r.verbose = true;
    else if (a == "--") {
      r.paths.insert(r.paths.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (a.size() > 1 && a[0] == '-') return usage(kBurnHelp, "unknown option " + a);
    else r.paths.push_back(a);
  }
  if (r.session && g.user.empty()) return usage(kBurnHelp, "--session needs --user");
  if (r.paths.empty()) return usage(kBurnHelp, "nothing to burn");
  if (r.format && !r.dvd) return usage(kBurnHelp, "--format needs --dvd");
  checkPaths(r.paths, trackTypes);

  Client client = connectTo(g);
  expectOK(client.command(r.session ? "newSession " + client.escape(*r.session) : std::string("newSession")),
           "newSession");
  std::printf("uploading\n");
  std::fflush(stdout);
  uploadPaths(
      client, r.paths, [&](const std::string& name) {
        if (r.verbose) std::printf("  %s\n", name.c_str());
      },
      trackTypes);
  for (const std::string& c : optionCommands(client, r)) expectOK(client.command(c), c.c_str());

  std::optional<Reply> reply = followJob(client, "burnSession", "writing", r.verbose, "burn");
  if (!reply) return kFailed;
  if (reply->text() == "burning offline") {
    std::printf("burning offline: the server writes the disc on its own\n");
  } else {
    std::printf("done: %s\n", reply->text().c_str());
  }
  client.command("quit");
  return 0;
}

// Sends a job command after its option commands and follows it to its end.
int runJob(const Global& g, const std::vector<std::string>& options, const std::string& command,
           const std::string& startedText, bool verbose, const char* what) {
  Client client = connectTo(g);
  for (const std::string& c : options) expectOK(client.command(c), c.c_str());
  std::optional<Reply> reply = followJob(client, command, startedText, verbose, what);
  if (!reply) return kFailed;
  std::printf("done: %s\n", reply->text().c_str());
  client.command("quit");
  return 0;
}

int copy(const Global& g, const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kCopyHelp, stdout);
    return 0;
  }
  int copies = 1;
  std::optional<int> speed;
  bool multi = false, blankFirst = false, verify = false, laserOff = false, verbose = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--copies") copies = numberArg(args, i, "--copies");
    else if (a == "--speed") speed = numberArg(args, i, "--speed");
    else if (a == "--multi") multi = true;
    else if (a == "--blank-first") blankFirst = true;
    else if (a == "--verify") verify = true;
    else if (a == "--laser-off") laserOff = true;
    else if (a == "--verbose") verbose = true;
    else return usage(kCopyHelp, "unknown argument " + a);
  }
  std::vector<std::string> options;
  if (!multi) options.push_back("setCloseCD");
  if (copies != 1) options.push_back(format("setCopies %d", copies));
  if (speed) options.push_back(format("setSpeed %d", *speed));
  if (blankFirst) options.push_back("setBlankTOC");
  if (verify) options.push_back("setVerify");
  if (laserOff) options.push_back("setLaserOff");
  return runJob(g, options, "burnCopy", "copying", verbose, "copy");
}

int blank(const Global& g, const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kBlankHelp, stdout);
    return 0;
  }
  std::string kind;
  std::optional<int> speed;
  bool verbose = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--speed") speed = numberArg(args, i, "--speed");
    else if (a == "--verbose") verbose = true;
    else if ((a == "all" || a == "fast" || a == "session") && kind.empty()) kind = a;
    else return usage(kBlankHelp, "unknown argument " + a);
  }
  std::vector<std::string> options;
  if (speed) options.push_back(format("setSpeed %d", *speed));
  return runJob(g, options, "blank " + (kind.empty() ? std::string("fast") : kind), "blanking", verbose, "blank");
}

int sessions(const Global& g, const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kSessionsHelp, stdout);
    return 0;
  }
  if (!args.empty()) return usage(kSessionsHelp, "sessions takes no arguments");
  Client client = connectTo(g);
  Reply reply = client.command("listSessions");
  expectOK(reply, "listSessions");
  for (const std::string& name : reply.texts("HINT")) std::printf("%s\n", name.c_str());
  return 0;
}

int info(const Global& g, const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kInfoHelp, stdout);
    return 0;
  }
  if (!args.empty()) return usage(kInfoHelp, "info takes no arguments");
  Reply greeting;
  Client client = connectTo(g, &greeting);
  std::printf("server %s:%d\n", g.host.c_str(), g.port);
  for (const std::string& line : greeting.texts("INFO")) std::printf("%s\n", line.c_str());
  for (const std::string& hint : greeting.texts("HINT")) std::printf("  supports: %s\n", hint.c_str());
  client.command("quit");
  return 0;
}

int account(const Global& g, const std::vector<std::string>& args) {
  if (wantsHelp(args) || args.empty()) {
    std::fputs(kAccountHelp, args.empty() ? stderr : stdout);
    return args.empty() ? kUsage : 0;
  }
  if (args[0] == "new") {
    if (args.size() != 3) return usage(kAccountHelp, "account new needs NAME and EMAIL");
    Global anonymous = g;
    anonymous.user.clear();
    Client client = connectTo(anonymous);
    Reply reply = client.command("newAccount " + client.escape(args[1]) + " " + client.escape(args[2]));
    expectOK(reply, "newAccount");
    std::printf("account %s: %s\n", args[1].c_str(), reply.text().c_str());
    return 0;
  }
  if (args[0] == "password") {
    if (args.size() != 3 || args[1] != "--new-password-file")
      return usage(kAccountHelp, "account password needs --new-password-file FILE");
    if (g.user.empty()) return usage(kAccountHelp, "account password needs --user and --password-file");
    std::string password = firstLineOf(args[2]);
    if (password.empty()) throw Exception("the new password is empty");
    Client client = connectTo(g);
    expectOK(client.command("changePassword " + client.escape(password)), "changePassword");
    std::printf("password changed\n");
    return 0;
  }
  return usage(kAccountHelp, "unknown account command " + args[0]);
}

int ping(const Global& g, const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kPingHelp, stdout);
    return 0;
  }
  Client client = connectTo(g);
  auto start = std::chrono::steady_clock::now();
  expectOK(client.command("noop"), "noop");
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s:%d answers (%.1f ms)\n", g.host.c_str(), g.port, ms);
  client.command("quit");
  return 0;
}

int run(int argc, char** argv) {
  Global g;
  if (const char* env = std::getenv("PELORIN_SERVER"); env && *env) parseServer(env, g);
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* name) {
      if (i + 1 >= args.size()) throw Exception("%s needs a value", name);
      return args[++i];
    };
    if (a == "--server") parseServer(value("--server"), g);
    else if (a == "--user") g.user = value("--user");
    else if (a == "--password-file") g.passwordFile = value("--password-file");
    else if (a == "--help" || a == "-h") {
      std::fputs(kMainHelp, stdout);
      return 0;
    } else if (a.size() > 1 && a[0] == '-') return usage(kMainHelp, "unknown option " + a);
    else break;
  }
  if (i >= args.size()) return usage(kMainHelp, "no command given");
  std::string command = args[i];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  if (!g.user.empty() && g.passwordFile.empty() && !wantsHelp(rest)) return usage(kMainHelp, "--user needs --password-file");
  if (command == "burn") return burn(g, rest);
  if (command == "copy") return copy(g, rest);
  if (command == "blank") return blank(g, rest);
  if (command == "sessions") return sessions(g, rest);
  if (command == "info") return info(g, rest);
  if (command == "account") return account(g, rest);
  if (command == "ping") return ping(g, rest);
  return usage(kMainHelp, "unknown command " + command);
}

}  // namespace
}  // namespace orv::pelorin

int main(int argc, char** argv) {
  try {
    return orv::pelorin::run(argc, argv);
  } catch (const orv::Exception& e) {
    std::fprintf(stderr, "pelorin: %s\n", e.message().c_str());
    return 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pelorin: %s\n", e.what());
    return 1;
  }
}
