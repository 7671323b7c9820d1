// pelorin: the command-line client of the Orvane disc-writing server.
//   pelorin [--server HOST[:PORT][,...]] [--user NAME --password-file FILE] [--yes] COMMAND ...
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/exception.h"
#include "base/format.h"
#include "base/number.h"
#include "base/version.h"
#include "client/client.h"
#include "client/disc_plan.h"
#include "client/job_keys.h"
#include "client/messages.h"
#include "client/pelorin.h"
#include "client/status.h"

namespace orv::pelorin {
namespace {

// Exit statuses (documented in the help and the README).
constexpr int kDone = 0;
constexpr int kFailed = 1;       // the job failed or was refused
constexpr int kUsage = 2;        // a usage error
constexpr int kUnreachable = 3;  // a server cannot be reached or did not answer, or the connection was lost
constexpr uint16_t kDefaultPort = 12411;

const char* const kMainHelp =
    "usage: pelorin [--server HOST[:PORT][,HOST[:PORT]...]] [--user NAME [--password-file FILE]]\n"
    "               [--yes] COMMAND [ARGS]\n"
    "       pelorin --version\n"
    "\n"
    "Talks to an Orvane disc-writing server (default localhost:12411, or $PELORIN_SERVER).\n"
    "An IPv6 server is given in brackets: --server [::1]:12411. Several servers, separated by\n"
    "commas: burn uses the one that can take the disc soonest, queue and status show them all,\n"
    "the other commands use the first. Without --user the server is used anonymously; with\n"
    "--user and no --password-file the password is asked for. --yes answers yes to the question\n"
    "Ctrl-C asks during a job (whether to cancel it), for scripts.\n"
    "\n"
    "commands:\n"
    "  burn PATH...          upload files, folders, tracks or an image and burn them\n"
    "  copy                  copy the master disc in the server's CD-ROM drive\n"
    "  blank [all|fast|session]  blank the rewritable disc in the writer\n"
    "  queue [--json]        list the jobs on the server's drives and in its queues\n"
    "  cancel ID             cancel job ID (yours, or any with an admin account)\n"
    "  status [--json]       show the server's drives, queues and spool\n"
    "  sessions              list the sessions stored for this user\n"
    "  info                  show the server's greeting and what it supports\n"
    "  account new NAME EMAIL    ask for an account (the password is mailed)\n"
    "  account password      change the password (the new one is read from --new-password-file)\n"
    "  ping                  check that the server answers\n"
    "\n"
    "exit status: 0 done, 1 the job failed, was cancelled or refused (or the cancel was refused),\n"
    "2 usage error, 3 a server cannot be reached or did not answer (or the connection to it\n"
    "was lost).\n"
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
    "stereo samples (others are refused with the sox command that converts them). Tracks go\n"
    "up in pieces of 1 MiB, so a refused track stops early. A single file that holds an\n"
    "ISO 9660 file system is burned as an image whatever its name (--image says so outright).\n"
    "\n"
    "Before anything is sent, pelorin adds up what the disc will hold (files in 2 KiB sectors\n"
    "and the folders' records, audio by playing time) and refuses what cannot fit: a 700 MB\n"
    "(80-minute) CD, a 4.7 GB DVD with --dvd, 2 % more with --overburn, and the server's\n"
    "limit per session; --copies and --speed beyond the server's maxima are refused too.\n"
    "On a terminal the upload and the writing show sizes, rate and time left; otherwise one\n"
    "line per phase and per tenth of progress, and \"job N\" once the server has queued the job.\n"
    "Ctrl-C once the job has its ID asks \"Cancel job N? [y/N]\" on the terminal (--yes: yes)\n"
    "and sends the cancel on a second connection; without a terminal and without --yes,\n"
    "Ctrl-C while waiting for the server leaves its queue, and once the disc is being written\n"
    "the server goes on with it. With several servers (--server A,B) the burn goes to the one\n"
    "that supports what is asked and can take it soonest (a free writer, else the shortest\n"
    "writer queue), which pelorin names; a server that does not answer is skipped.\n"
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
    "  --image FILE        FILE is a disc image, written as it is\n"
    "  --dvd               write a DVD+RW (on a DVD+RW writer): a further session is added\n"
    "                      to the disc's file system unless --new or --format is given\n"
    "  --new               start a new file system on the disc (a CD-RW is blanked first)\n"
    "  --format            format the DVD+RW before writing (needs --dvd)\n"
    "  --overburn          write past the disc's nominal size\n"
    "  --verify            verify each written disc\n"
    "  --laser-off         simulate: run the whole write with the laser off\n"
    "  --offline           the server goes on without this client once the writer is reserved\n"
    "  --session NAME      keep the upload as session NAME (needs --user)\n"
    "  --yes               cancel the job without asking when Ctrl-C is pressed\n"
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
    "  --yes               cancel the job without asking when Ctrl-C is pressed\n"
    "  --verbose           show the tools' own output\n";

const char* const kBlankHelp =
    "usage: pelorin blank [options] [all|fast|session]\n"
    "\n"
    "Has the server blank the rewritable disc in its writer: all of it, fast (only the table of\n"
    "contents; the default) or its last session.\n"
    "\n"
    "options:\n"
    "  --speed N           blanking speed (default: the server's)\n"
    "  --yes               cancel the job without asking when Ctrl-C is pressed\n"
    "  --verbose           show the tool's own output\n";

const char* const kPingHelp = "usage: pelorin ping\n\nConnects, sends a no-op and prints the round-trip time.\n";

const char* const kQueueHelp =
    "usage: pelorin queue [--json]\n"
    "\n"
    "Lists the server's jobs, one line each (like lpstat -o): ID, user, kind, state, the drive\n"
    "it holds or how many jobs are ahead of it, and how far it is. With several servers, a\n"
    "line \"server HOST:PORT\" heads each one's jobs. --json prints the server's /status.json\n"
    "as it came (several servers: a JSON array of {\"server\", \"status\", \"error\"}).\n";
const char* const kCancelHelp =
    "usage: pelorin cancel ID\n"
    "\n"
    "Cancels job ID (see pelorin queue): a job of the --user given, or any job for a user the\n"
    "server names in its admins. A waiting job leaves its queue at once. With several servers,\n"
    "the first one's job. Exit status 1 when the server refuses (not your job, no such job).\n";
const char* const kStatusHelp =
    "usage: pelorin status [--json]\n"
    "\n"
    "Shows the server's drives (state, progress, job, owner), its queues and its spool as a\n"
    "short table, read from its /status.json; with several servers one table each. --json\n"
    "prints the document as it came (several servers: as for queue --json).\n";

struct Global {
  std::string host = "localhost";  // the server a command talks to (the first given)
  uint16_t port = kDefaultPort;
  std::vector<Endpoint> servers;   // all that were given
  std::string user;
  std::string passwordFile;
  bool yes = false;  // Ctrl-C during a job cancels it without asking
  // The password once read or asked for: a second connection (the cancel)
  // logs in without asking again.
  mutable std::optional<std::string> password;
};

// `g` talking to the server `e`.
Global at(const Global& g, const Endpoint& e) {
  Global one = g;
  one.host = e.host;
  one.port = e.port;
  return one;
}

// A wrong command line: one line, and where the help is.
struct UsageError {
  std::string command;  // "" for pelorin's own options
  std::string problem;
};
// The server cannot be reached, or the connection to it was lost.
struct Unreachable {
  std::string text;
};

bool wantsHelp(const std::vector<std::string>& args) {
  for (const std::string& a : args)
    if (a == "--help" || a == "-h") return true;
  return false;
}

[[noreturn]] void usageError(const std::string& command, const std::string& problem) {
  throw UsageError{command, problem};
}

// "host", "host:port", "[v6]", "[v6]:port", or a bare IPv6 address.
Endpoint parseEndpoint(const std::string& text, const char* where) {
  std::string host = text, port;
  if (!text.empty() && text[0] == '[') {
    size_t close = text.find(']');
    if (close == std::string::npos) usageError("", format("%s %s: a ] is missing", where, text.c_str()));
    host = text.substr(1, close - 1);
    std::string rest = text.substr(close + 1);
    if (!rest.empty() && rest[0] != ':') usageError("", format("%s %s: only :PORT may follow the ]", where, text.c_str()));
    if (!rest.empty()) port = rest.substr(1);
    if (rest == ":") port = "x";
  } else if (size_t colon = text.rfind(':'); colon != std::string::npos && text.find(':') == colon) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (port.empty()) port = "x";
  }
  if (host.empty()) usageError("", format("%s %s: no host", where, text.c_str()));
  Endpoint e{host, kDefaultPort};
  if (port.empty()) return e;
  std::optional<int64_t> p = parseDecimal(port, false);
  if (!p || *p < 1 || *p > 65535) usageError("", format("%s %s: the port must be 1 to 65535", where, text.c_str()));
  e.port = static_cast<uint16_t>(*p);
  return e;
}

// A comma-separated list of servers; the first is the one most commands use.
void parseServers(const std::string& text, Global& g, const char* where = "--server") {
  constexpr size_t kMaxServers = 64;
  g.servers.clear();
  size_t at = 0;
  for (;;) {
    size_t comma = text.find(',', at);
    std::string one = text.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (one.empty()) usageError("", format("%s %s: an empty server in the list", where, text.c_str()));
    g.servers.push_back(parseEndpoint(one, where));
    if (g.servers.size() > kMaxServers) usageError("", format("%s: at most %zu servers", where, kMaxServers));
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  g.host = g.servers[0].host;
  g.port = g.servers[0].port;
}

// The server as people write it: an IPv6 address in brackets.
std::string serverText(const Global& g) {
  return (g.host.find(':') != std::string::npos ? "[" + g.host + "]" : g.host) + format(":%d", g.port);
}

std::string firstLineOf(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw Exception("cannot read the password file %s", path.c_str());
  std::string line;
  std::getline(in, line);
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

// Asks for the password on the terminal, without echo.
std::string askPassword(const std::string& user) {
  Fd tty = openFile("/dev/tty", O_RDWR);
  if (!tty) usageError("", "--user needs --password-file when there is no terminal to ask on");
  struct termios saved;
  bool quiet = ::tcgetattr(tty.get(), &saved) == 0;
  if (quiet) {
    struct termios noEcho = saved;
    noEcho.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(tty.get(), TCSAFLUSH, &noEcho);
  }
  // The prompt comes once echo is off: what is typed after it is neither
  // shown nor thrown away by the flush above.
  writeAll(tty.get(), "password for " + user + ": ");
  std::string password;
  char c = 0;
  while (retryEintr([&] { return ::read(tty.get(), &c, 1); }) == 1 && c != '\n' && password.size() < 1024) password += c;
  if (quiet) ::tcsetattr(tty.get(), TCSAFLUSH, &saved);
  writeAll(tty.get(), std::string("\n"));
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return password;
}

// What a failed reply says for people; a lost connection is Unreachable.
std::string failureText(const Reply& reply, const ErrorContext& context = {}) {
  if (reply.lines.empty() || !isFinalLine(reply.finalLine()))
    throw Unreachable{"the connection to the server was lost"};
  return explainError(reply.text(), context);
}

void expectOK(const Reply& reply, const char* what) {
  if (reply.ok()) return;
  throw Exception("%s: %s", what, failureText(reply).c_str());
}

// Connects at protocol level 4 and logs in when a user was given.
Client connectTo(const Global& g, Reply* greeting = nullptr) {
  Client client;
  Reply hello;
  try {
    hello = client.connect(g.host, g.port);
  } catch (const Exception& e) {
    throw Unreachable{format("cannot reach the server %s: %s", serverText(g).c_str(), e.message().c_str())};
  }
  if (hello.lines.empty()) throw Unreachable{"the server " + serverText(g) + " closed the connection at once"};
  if (!hello.ok()) throw Exception("the server refused the connection: %s", failureText(hello).c_str());
  if (greeting) *greeting = hello;
  expectOK(client.command("setProtocol 4"), "setProtocol");
  client.setProtocol(4);
  if (!g.user.empty()) {
    if (!g.password) g.password = g.passwordFile.empty() ? askPassword(g.user) : firstLineOf(g.passwordFile);
    expectOK(client.command("login " + client.escape(g.user) + " " + client.escape(*g.password)), "login");
  }
  return client;
}

// Asks a yes-or-no question on the terminal; only "y" or "yes" is yes.
bool askYesNo(const std::string& question) {
  Fd tty = openFile("/dev/tty", O_RDWR);
  if (!tty) return false;
  writeAll(tty.get(), question);
  std::string answer;
  char c = 0;
  while (retryEintr([&] { return ::read(tty.get(), &c, 1); }) == 1 && c != '\n' && answer.size() < 64) answer += c;
  while (!answer.empty() && (answer.back() == '\r' || answer.back() == ' ')) answer.pop_back();
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "YES" || answer == "Yes";
}

// Ctrl-C during job `job`: asks whether to cancel it (or takes --yes), and
// sends cancelJob on a second connection, since the first one is busy
// waiting for the job's reply; it logs in as the first did, and passes an
// anonymous job's cancel key. The first connection then gets the job's
// end. Without a terminal to ask on and without --yes, Ctrl-C does what it
// did before there was a question.
InterruptAnswer askToCancel(const Global& g, int job, const std::string& key) {
  const bool terminal = ::isatty(STDIN_FILENO) == 1 && ::isatty(STDOUT_FILENO) == 1;
  if (!g.yes && !terminal) return InterruptAnswer::kAsBefore;
  const std::string question = format("Cancel job %d? [y/N] ", job);
  // A Ctrl-C at the question ends pelorin (the handler is reset by the
  // first one); once it is answered, the next Ctrl-C asks again.
  const bool yes = g.yes || askYesNo(question);
  resetInterrupt();
  if (g.yes) {
    std::printf("%syes (--yes)\n", question.c_str());
    std::fflush(stdout);
  }
  if (!yes) {
    std::printf("job %d goes on\n", job);
    std::fflush(stdout);
    return InterruptAnswer::kKeepFollowing;
  }
  try {
    Client second = connectTo(g);
    Reply r = second.command(format("cancelJob %d", job) + (key.empty() ? "" : " " + second.escape(key)));
    if (r.ok()) {
      std::printf("cancelling job %d\n", job);
    } else {
      std::fprintf(stderr, "pelorin: job %d was not cancelled: %s\n", job, failureText(r).c_str());
    }
    second.command("quit");
  } catch (const Unreachable& e) {
    std::fprintf(stderr, "pelorin: job %d was not cancelled: %s\n", job, e.text.c_str());
  } catch (const Exception& e) {
    std::fprintf(stderr, "pelorin: job %d was not cancelled: %s\n", job, e.message().c_str());
  }
  std::fflush(stdout);
  return InterruptAnswer::kKeepFollowing;
}

// A number option of burn, copy and blank: 1 to 1000.
int numberArg(const std::vector<std::string>& args, size_t& i, const char* name, const char* command) {
  if (i + 1 >= args.size()) usageError(command, format("%s needs a number", name));
  const std::string& t = args[++i];
  std::optional<int64_t> v = parseDecimal(t, false);
  if (!v || *v < 1 || *v > 1000) usageError(command, format("%s needs a positive number, not %s", name, t.c_str()));
  return static_cast<int>(*v);
}

bool onTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

// Sends a job command on `client` (connected as `g` says) and follows it
// to its end. Returns the exit status; says why on standard error
// ("pelorin: <what> failed: ...").
int followJob(const Global& g, Client& client, const std::string& command, FollowOptions options, const char* what,
              ErrorContext context = {}) {
  Display display(stdout, onTerminal());
  // The job may wait for a drive and a disc for a long time.
  client.setReadTimeout(24 * 3600 * 1000);
  options.onInterrupt = [&g](int job, const std::string& key, bool) { return askToCancel(g, job, key); };
  // An anonymous job's key is kept while the job runs, for `pelorin cancel`
  // in another terminal; once the job has ended it is of no use.
  int keptJob = 0;
  options.onCancelKey = [&g, &keptJob](int job, const std::string& key) {
    const std::string fault = keepJobKey(g.host, g.port, job, key);
    if (fault.empty()) {
      keptJob = job;
      return;
    }
    // Once: a second job of this run would only repeat it.
    static bool told = false;
    if (!told)
      std::fprintf(stderr,
                   "pelorin: the cancel key of job %d is not kept (%s), so pelorin cancel %d in another "
                   "terminal cannot cancel it\n",
                   job, fault.c_str(), job);
    told = true;
  };
  client.send(command + "\n");
  FollowResult r = followBurn(client, display, options);
  if (keptJob > 0 && !r.reply.lines.empty() && isFinalLine(r.reply.finalLine())) forgetJobKey(g.host, g.port, keptJob);
  if (r.interrupted) {
    if (r.writing) {
      std::fprintf(stderr,
                   "pelorin: interrupted: the server goes on with the disc (a write cannot stop halfway); "
                   "its status page shows how it ends\n");
    } else {
      std::fprintf(stderr, "pelorin: cancelled: left the server's queue, nothing was written\n");
    }
    return kFailed;
  }
  if (r.reply.lines.empty() || !isFinalLine(r.reply.finalLine())) {
    std::fprintf(stderr, "pelorin: the connection to the server was lost%s\n",
                 r.writing ? " while writing: the disc may be unfinished; the server's status page shows how it ended"
                           : "");
    return kUnreachable;
  }
  if (!r.reply.ok() && r.reply.text() == "job cancelled") {
    const std::string which = r.jobID > 0 ? format("job %d", r.jobID) : std::string("the job");
    std::fprintf(stderr, "pelorin: %s cancelled (job cancelled)\n", which.c_str());
    return kFailed;
  }
  if (!r.reply.ok()) {
    context.verbose = options.verbose;
    context.toolLines = r.toolTail;
    std::fprintf(stderr, "pelorin: %s failed: %s\n", what, failureText(r.reply, context).c_str());
    return kFailed;
  }
  if (r.reply.text() == "burning offline") {
    std::printf("burning offline: the server writes the disc on its own\n");
  } else {
    std::printf("done: %s\n", r.reply.text().c_str());
  }
  client.command("quit");
  return kDone;
}

// newSession, which may wait for a place in the server's spool.
void openNewSession(Client& client, const std::optional<std::string>& name) {
  Display display(stdout, onTerminal());
  client.setReadTimeout(24 * 3600 * 1000);
  client.send((name ? "newSession " + client.escape(*name) : std::string("newSession")) + "\n");
  FollowOptions o;
  o.waitingFor = "a place in the server's spool";
  FollowResult r = followBurn(client, display, o);
  client.setReadTimeout(120000);
  if (r.interrupted) throw Interrupted{};
  expectOK(r.reply, "newSession");
}

// The server of `g.servers` that can take the burn soonest, from their
// /status.json; says which, and warns of those that did not answer.
Endpoint chooseServer(const Global& g, const BurnRequest& r, const TrackTypes& types) {
  JobNeeds needs;
  needs.dvd = r.dvd;
  needs.verify = r.verify;
  needs.copies = r.copies;
  for (const std::string& p : r.paths) {
    PathKind k = classify(p, types);
    if (k == PathKind::WavTrack || k == PathKind::Mp3Track) needs.audio = true;
    if (k == PathKind::Mp3Track) needs.mp3 = true;
  }
  std::vector<Candidate> candidates;
  for (const Endpoint& e : g.servers) {
    Candidate c;
    c.name = endpointText(e);
    try {
      c.document = httpGet(e.host, e.port, "/status.json", kStatusTimeoutMs, kMaxStatusBytes);
    } catch (const Exception& x) {
      c.error = x.message();
    }
    candidates.push_back(std::move(c));
  }
  Pick pick = pickServer(candidates, needs);
  for (const std::string& u : pick.unreachable)
    std::fprintf(stderr, "pelorin: warning: server %s (skipped)\n", u.c_str());
  if (pick.chosen < 0) {
    std::string why;
    for (const std::string& p : pick.passedOver) why += "; " + p;
    if (pick.passedOver.empty()) throw Unreachable{"none of the servers answers"};
    throw Exception("no server can take this burn%s", why.c_str());
  }
  std::printf("using server %s\n", candidates[static_cast<size_t>(pick.chosen)].name.c_str());
  std::fflush(stdout);
  return g.servers[static_cast<size_t>(pick.chosen)];
}

int burn(const Global& given, const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kBurnHelp, stdout);
    return kDone;
  }
  Global g = given;
  BurnRequest r;
  TrackTypes trackTypes;  // the paths of --mp3, --wav and --image
  auto text = [&](size_t& i, const char* name) {
    if (i + 1 >= args.size()) usageError("burn", format("%s needs a value", name));
    return args[++i];
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--copies") r.copies = numberArg(args, i, "--copies", "burn");
    else if (a == "--speed") r.speed = numberArg(args, i, "--speed", "burn");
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
    else if (a == "--mp3" || a == "--wav" || a == "--image") {
      r.paths.push_back(text(i, a.c_str()));
      trackTypes[r.paths.back()] =
          a == "--mp3" ? PathKind::Mp3Track : a == "--wav" ? PathKind::WavTrack : PathKind::ImageTrack;
    }
    else if (a == "--dvd") r.dvd = true;
    else if (a == "--new") r.fresh = true;
    else if (a == "--format") r.format = true;
    else if (a == "--verbose") r.verbose = true;
    else if (a == "--yes") g.yes = true;
    else if (a == "--") {
      r.paths.insert(r.paths.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (a.size() > 1 && a[0] == '-') usageError("burn", "unknown option " + a);
    else r.paths.push_back(a);
  }
  if (r.session && g.user.empty()) usageError("burn", "--session needs --user");
  if (r.paths.empty()) usageError("burn", "nothing to burn");
  if (r.format && !r.dvd) usageError("burn", "--format needs --dvd");

  // A single file that holds an ISO 9660 file system is an image.
  if (r.paths.size() == 1 && !trackTypes.count(r.paths[0]) && classify(r.paths[0]) == PathKind::File &&
      isIsoImage(r.paths[0])) {
    trackTypes[r.paths[0]] = PathKind::ImageTrack;
    std::printf("%s holds an ISO 9660 file system: it is written as the disc's image\n", r.paths[0].c_str());
  }
  checkPaths(r.paths, trackTypes);
  for (const std::string& p : r.paths)
    if (classify(p, trackTypes) == PathKind::WavTrack)
      if (std::optional<std::string> problem = wavProblem(p)) throw Exception("%s", problem->c_str());

  // Everything that can be known here is checked before a byte is sent.
  DiscPlan plan = planDisc(r.paths, trackTypes, r);
  std::string note;
  if (std::optional<std::string> problem = mediumProblem(plan, r, &note)) throw Exception("%s", problem->c_str());
  if (!note.empty()) std::printf("note: %s\n", note.c_str());

  if (g.servers.size() > 1) g = at(g, chooseServer(g, r, trackTypes));
  Reply greeting;
  Client client = connectTo(g, &greeting);
  ServerLimits limits = limitsOf(greeting.texts("HINT"));
  if (std::optional<std::string> problem = limitProblem(plan, r, limits)) throw Exception("%s", problem->c_str());

  openNewSession(client, r.session);
  Display display(stdout, onTerminal());
  const double totalMB = static_cast<double>(plan.uploadBytes) / 1048576;
  display.line(format("uploading %s", megabytes(plan.uploadBytes).c_str()));
  UploadProgress progress;
  progress.name = [&](const std::string& name) {
    if (r.verbose) display.line("  " + name);
  };
  progress.bytes = [&](long long sent) {
    display.progress("uploading", static_cast<double>(sent) / 1048576, totalMB, "MB");
  };
  uploadPaths(client, r.paths, progress, trackTypes);
  display.end();
  for (const std::string& c : optionCommands(client, r)) expectOK(client.command(c), c.c_str());

  FollowOptions o;
  o.verbose = r.verbose;
  o.copies = r.copies;
  ErrorContext context;
  context.uploadSize = megabytes(plan.spoolKB * 1024);
  context.sessionLimitMB = limits.maxMBytesPerSession;
  for (const std::string& p : r.paths) {
    PathKind k = classify(p, trackTypes);
    if (k == PathKind::WavTrack || k == PathKind::Mp3Track) context.trackNames.push_back(p);
  }
  return followJob(g, client, "burnSession", o, "burn", context);
}

// Sends a job command after its option commands and follows it to its end.
int runJob(const Global& g, const std::vector<std::string>& options, const std::string& command,
           const FollowOptions& follow, const char* what) {
  Client client = connectTo(g);
  for (const std::string& c : options) expectOK(client.command(c), c.c_str());
  return followJob(g, client, command, follow, what);
}

int copy(const Global& given, const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kCopyHelp, stdout);
    return kDone;
  }
  Global g = given;
  int copies = 1;
  std::optional<int> speed;
  bool multi = false, blankFirst = false, verify = false, laserOff = false, verbose = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--copies") copies = numberArg(args, i, "--copies", "copy");
    else if (a == "--speed") speed = numberArg(args, i, "--speed", "copy");
    else if (a == "--multi") multi = true;
    else if (a == "--blank-first") blankFirst = true;
    else if (a == "--verify") verify = true;
    else if (a == "--laser-off") laserOff = true;
    else if (a == "--verbose") verbose = true;
    else if (a == "--yes") g.yes = true;
    else usageError("copy", "unknown argument " + a);
  }
  std::vector<std::string> options;
  if (!multi) options.push_back("setCloseCD");
  if (copies != 1) options.push_back(format("setCopies %d", copies));
  if (speed) options.push_back(format("setSpeed %d", *speed));
  if (blankFirst) options.push_back("setBlankTOC");
  if (verify) options.push_back("setVerify");
  if (laserOff) options.push_back("setLaserOff");
  FollowOptions o;
  o.verbose = verbose;
  o.startedText = "copying";
  o.copies = copies;
  return runJob(g, options, "burnCopy", o, "copy");
}

int blank(const Global& given, const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kBlankHelp, stdout);
    return kDone;
  }
  Global g = given;
  std::string kind;
  std::optional<int> speed;
  bool verbose = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--speed") speed = numberArg(args, i, "--speed", "blank");
    else if (a == "--verbose") verbose = true;
    else if (a == "--yes") g.yes = true;
    else if ((a == "all" || a == "fast" || a == "session") && kind.empty()) kind = a;
    else usageError("blank", "unknown argument " + a);
  }
  std::vector<std::string> options;
  if (speed) options.push_back(format("setSpeed %d", *speed));
  FollowOptions o;
  o.verbose = verbose;
  o.startedText = "blanking";
  return runJob(g, options, "blank " + (kind.empty() ? std::string("fast") : kind), o, "blank");
}

int sessions(const Global& g, const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kSessionsHelp, stdout);
    return kDone;
  }
  if (!args.empty()) usageError("sessions", "sessions takes no arguments");
  Client client = connectTo(g);
  Reply reply = client.command("listSessions");
  expectOK(reply, "listSessions");
  for (const std::string& name : reply.texts("HINT")) std::printf("%s\n", name.c_str());
  return kDone;
}

int info(const Global& g, const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kInfoHelp, stdout);
    return kDone;
  }
  if (!args.empty()) usageError("info", "info takes no arguments");
  Reply greeting;
  Client client = connectTo(g, &greeting);
  std::printf("server %s\n", serverText(g).c_str());
  for (const std::string& line : greeting.texts("INFO")) std::printf("%s\n", line.c_str());
  for (const std::string& hint : greeting.texts("HINT")) std::printf("  supports: %s\n", hint.c_str());
  client.command("quit");
  return kDone;
}

int account(const Global& g, const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kAccountHelp, stdout);
    return kDone;
  }
  if (args.empty()) usageError("account", "account needs new or password");
  if (args[0] == "new") {
    if (args.size() != 3) usageError("account", "account new needs NAME and EMAIL");
    Global anonymous = g;
    anonymous.user.clear();
    Client client = connectTo(anonymous);
    Reply reply = client.command("newAccount " + client.escape(args[1]) + " " + client.escape(args[2]));
    expectOK(reply, "newAccount");
    std::printf("account %s: %s\n", args[1].c_str(), reply.text().c_str());
    return kDone;
  }
  if (args[0] == "password") {
    if (args.size() != 3 || args[1] != "--new-password-file")
      usageError("account", "account password needs --new-password-file FILE");
    if (g.user.empty()) usageError("account", "account password needs --user");
    std::string password = firstLineOf(args[2]);
    if (password.empty()) throw Exception("the new password is empty");
    Client client = connectTo(g);
    expectOK(client.command("changePassword " + client.escape(password)), "changePassword");
    std::printf("password changed\n");
    return kDone;
  }
  usageError("account", "unknown account command " + args[0]);
}

int ping(const Global& g, const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kPingHelp, stdout);
    return kDone;
  }
  if (!args.empty()) usageError("ping", "ping takes no arguments");
  Client client = connectTo(g);
  auto start = std::chrono::steady_clock::now();
  expectOK(client.command("noop"), "noop");
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s answers (%.1f ms)\n", serverText(g).c_str(), ms);
  client.command("quit");
  return kDone;
}

// --json alone, or nothing.
bool jsonFlag(const std::vector<std::string>& args, const char* command) {
  bool json = false;
  for (const std::string& a : args) {
    if (a == "--json" && !json) json = true;
    else usageError(command, "unknown argument " + a);
  }
  return json;
}

// The servers' /status.json: one as it came; several as a JSON array of
// {"server", "status", "error"}. Exit status 3 when one did not answer.
int printStatusDocuments(const Global& g) {
  if (g.servers.size() == 1) {
    std::string body;
    try {
      body = httpGet(g.host, g.port, "/status.json", kStatusTimeoutMs, kMaxStatusBytes);
    } catch (const Exception& e) {
      throw Unreachable{format("no status from the server %s: %s", serverText(g).c_str(), e.message().c_str())};
    }
    std::fwrite(body.data(), 1, body.size(), stdout);
    if (body.empty() || body.back() != '\n') std::fputc('\n', stdout);
    return kDone;
  }
  int status = kDone;
  nlohmann::json all = nlohmann::json::array();
  for (const Endpoint& e : g.servers) {
    nlohmann::json one = {{"server", endpointText(e)}, {"status", nullptr}, {"error", nullptr}};
    try {
      nlohmann::json doc =
          nlohmann::json::parse(httpGet(e.host, e.port, "/status.json", kStatusTimeoutMs, kMaxStatusBytes), nullptr,
                                false);
      if (doc.is_discarded()) throw Exception("its /status.json is not JSON");
      one["status"] = std::move(doc);
    } catch (const Exception& x) {
      one["error"] = x.message();
      status = kUnreachable;
    }
    all.push_back(std::move(one));
  }
  std::printf("%s\n", all.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
  return status;
}

// Runs `show` for each server, under a heading line when there are
// several; a server that fails is reported and the others still shown.
template <typename F>
int forEachServer(const Global& g, F&& show) {
  if (g.servers.size() == 1) return show(g);
  int status = kDone;
  for (const Endpoint& e : g.servers) {
    Global one = at(g, e);
    std::printf("server %s\n", serverText(one).c_str());
    std::fflush(stdout);
    try {
      int s = show(one);
      if (s != kDone) status = std::max(status, s);
      g.password = one.password;  // asked for once, not once per server
    } catch (const Unreachable& u) {
      std::fprintf(stderr, "pelorin: %s\n", u.text.c_str());
      status = kUnreachable;
    } catch (const Exception& x) {
      std::fprintf(stderr, "pelorin: %s: %s\n", serverText(one).c_str(), x.message().c_str());
      status = std::max(status, kFailed);
    }
    std::fflush(stderr);
  }
  return status;
}

int queue(const Global& g, const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kQueueHelp, stdout);
    return kDone;
  }
  if (jsonFlag(args, "queue")) return printStatusDocuments(g);
  return forEachServer(g, [](const Global& one) {
    Client client = connectTo(one);
    Reply reply = client.command("listJobs");
    expectOK(reply, "listJobs");
    std::fputs(queueLines(reply.texts("HINT")).c_str(), stdout);
    std::fflush(stdout);
    client.command("quit");
    return kDone;
  });
}

int status(const Global& g, const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kStatusHelp, stdout);
    return kDone;
  }
  if (jsonFlag(args, "status")) return printStatusDocuments(g);
  return forEachServer(g, [](const Global& one) {
    std::string body;
    try {
      body = httpGet(one.host, one.port, "/status.json", kStatusTimeoutMs, kMaxStatusBytes);
    } catch (const Exception& e) {
      throw Unreachable{format("no status from the server %s: %s", serverText(one).c_str(), e.message().c_str())};
    }
    std::fputs(statusTable(body).c_str(), stdout);
    std::fflush(stdout);
    return kDone;
  });
}

int cancel(const Global& g, const std::vector<std::string>& args) {
  if (wantsHelp(args)) {
    std::fputs(kCancelHelp, stdout);
    return kDone;
  }
  if (args.size() != 1) usageError("cancel", "cancel needs one job ID");
  std::optional<int64_t> id = parseDecimal(args[0], false);
  if (!id || *id < 1 || *id > INT32_MAX) usageError("cancel", "the job ID must be a positive number, not " + args[0]);
  Client client = connectTo(g);
  // An anonymous job started by this user's pelorin left its key behind.
  const std::string key = jobKey(g.host, g.port, static_cast<int>(*id));
  Reply reply = client.command(format("cancelJob %lld", static_cast<long long>(*id)) +
                               (key.empty() ? "" : " " + client.escape(key)));
  if (!reply.ok()) {
    std::fprintf(stderr, "pelorin: job %lld was not cancelled: %s\n", static_cast<long long>(*id),
                 failureText(reply).c_str());
    return kFailed;
  }
  if (!key.empty()) forgetJobKey(g.host, g.port, static_cast<int>(*id));
  std::printf("job %lld cancelled\n", static_cast<long long>(*id));
  client.command("quit");
  return kDone;
}

int run(int argc, char** argv) {
  Global g;
  std::vector<std::string> args(argv + 1, argv + argc);
  size_t i = 0;
  bool serverGiven = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&](const char* name) {
      if (i + 1 >= args.size()) usageError("", format("%s needs a value", name));
      return args[++i];
    };
    if (a == "--server") {
      parseServers(value("--server"), g);
      serverGiven = true;
    } else if (a == "--user") g.user = value("--user");
    else if (a == "--yes") g.yes = true;
    else if (a == "--password-file") g.passwordFile = value("--password-file");
    else if (a == "--help" || a == "-h") {
      std::fputs(kMainHelp, stdout);
      return kDone;
    } else if (a == "--version") {
      std::printf("pelorin %s\n", ORVANE_VERSION);
      return kDone;
    } else if (a.size() > 1 && a[0] == '-') usageError("", "unknown option " + a);
    else break;
  }
  if (!serverGiven)
    if (const char* env = std::getenv("PELORIN_SERVER"); env && *env) parseServers(env, g, "PELORIN_SERVER");
  if (g.servers.empty()) g.servers.push_back({g.host, g.port});
  if (i >= args.size()) usageError("", "no command given");
  std::string command = args[i];
  std::vector<std::string> rest(args.begin() + static_cast<long>(i) + 1, args.end());
  installInterruptHandler();
  if (command == "burn") return burn(g, rest);
  if (command == "copy") return copy(g, rest);
  if (command == "blank") return blank(g, rest);
  if (command == "queue") return queue(g, rest);
  if (command == "cancel") return cancel(g, rest);
  if (command == "status") return status(g, rest);
  if (command == "sessions") return sessions(g, rest);
  if (command == "info") return info(g, rest);
  if (command == "account") return account(g, rest);
  if (command == "ping") return ping(g, rest);
  usageError("", "unknown command " + command);
}

}  // namespace
}  // namespace orv::pelorin

int main(int argc, char** argv) {
  using namespace orv::pelorin;
  try {
    return run(argc, argv);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "pelorin: %s\nsee pelorin %s--help\n", e.problem.c_str(),
                 e.command.empty() ? "" : (e.command + " ").c_str());
    return kUsage;
  } catch (const Unreachable& e) {
    std::fprintf(stderr, "pelorin: %s\n", e.text.c_str());
    return kUnreachable;
  } catch (const Interrupted&) {
    std::fprintf(stderr, "pelorin: cancelled before the burn: nothing was written\n");
    return kFailed;
  } catch (const orv::Exception& e) {
    std::fprintf(stderr, "pelorin: %s\n", e.message().c_str());
    return kFailed;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "pelorin: %s\n", e.what());
    return kFailed;
  }
}
