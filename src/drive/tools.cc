// Tool discovery and start-up preparation, and the version and option
// probes of the environment check.
#include "drive/tools.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "base/exception.h"
#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/sys.h"
#include "drive/process.h"

namespace orv {

namespace {

// The blank-separated words of a line (as successive "%s" conversions read them).
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  size_t i = 0;
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (i < line.size()) {
    while (i < line.size() && blank(line[i])) ++i;
    size_t start = i;
    while (i < line.size() && !blank(line[i])) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Runs `program -version`, reads its first line and its result, and keeps
// "<word> <word>" of that line in `version`. The rest of the output is read
// and dropped before the result is taken: closing the pipe early would let a
// tool that prints a second line a moment later die of SIGPIPE and look
// like a failed run.
std::string probeVersion(const Config& config, const std::string& program, const char* tool) {
  Process p(config, program);
  p.addArg("-version");
  p.start();
  LineRead first = p.readLine(0);
  if (!first) {
    p.getResult();
    throw Exception("can't run %s", tool);
  }
  log().write(3, *first);
  while (p.readLine(0)) {
  }
  if (!Process::succeeded(p.getResult())) throw Exception("error running %s -version", tool);
  std::vector<std::string> w = words(*first);
  if (w.size() < 2) throw Exception("can't get version of %s", tool);
  return w[0] + " " + w[1];
}

// What keeps the program with status `st` from running as root safely: it
// must be a regular file of root's that neither its group nor others may
// change. Empty when nothing does.
std::string setuidProblem(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return "it is no regular file";
  if (st.st_uid != 0) return format("it belongs to user %d, not to root", static_cast<int>(st.st_uid));
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "its group or others may change it";
  return std::string();
}

// Copies the open program `in` (whose status is `st`) to the new file `base`
// in the directory `dir`. The target is created exclusively and never
// through a symbolic link; it keeps the source's times and becomes root's
// with `group` and mode 04710. False (with no target left behind) when the
// copy failed.
bool copyProgram(int in, const struct stat& st, int dir, const std::string& base, gid_t group) {
  Fd out(::openat(dir, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
  if (!out) return false;
  char buf[65536];
  bool ok = true;
  for (;;) {
    ssize_t n = retryEintr([&] { return ::read(in, buf, sizeof buf); });
    if (n == 0) break;
    if (n < 0 || !writeAll(out.get(), buf, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (ok && ::futimens(out.get(), times) != 0) {
    // The times are a courtesy.
  }
  // The owner first: a change of owner clears the set-user-ID bit.
  ok = ok && ::fchown(out.get(), 0, group) == 0 && ::fchmod(out.get(), 04710) == 0;
  if (!ok) ::unlinkat(dir, base.c_str(), 0);
  return ok;
}

// Removes the entry `base` of the directory `dir` (a file or a whole tree,
// never what a link points to), through the descriptor, so that no link in
// the path to the directory can lead elsewhere.
void removeEntry(int dir, const std::string& base) {
  if (::unlinkat(dir, base.c_str(), 0) == 0 || errno == ENOENT) return;
  std::error_code ignored;
  std::filesystem::remove_all(format("/proc/self/fd/%d/%s", dir, base.c_str()), ignored);
}

}  // namespace

std::string findInPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = getenv("PATH");
  if (!path) return program;
  std::string list(path);
  size_t start = 0;
  for (;;) {
    size_t colon = list.find(':', start);
    std::string element = list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = element.empty() ? program : element + "/" + program;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return program;
}

void prepareLogFiles(const Config& config) {
  for (const char* name : {"/connects", "/log"}) {
    std::string path = config.logDir + name;
    if (::lchown(path.c_str(), config.userId, config.groupId) != 0) {
      // Not reported: the environment check tests that logDir is writable.
    }
  }
}

std::string checkSetuidSource(const Config& config, const std::string& path) {
  char resolved[PATH_MAX];
  struct stat st {};
  if (!::realpath(path.c_str(), resolved) || ::stat(resolved, &st) != 0)
    throw Exception("Cannot find %s.", path.c_str());
  std::string problem = setuidProblem(st);
  if (problem.empty()) return resolved;
  throw Exception("Cannot trust %s to run as root.", resolved)
      .setHint(
          "%s: %s.\nTry one of\n<ul>\n<li>run<br>[chown root %s<br>\nchmod go-w %s]</li>\n"
          "<li>set <b>setuidTools=off</b> in %s</li></ul>",
          resolved, problem.c_str(), resolved, resolved, config.configFile.c_str());
}

std::string installCdrdao(Config& config) {
  const std::string found = findInPath(config.cdrdaoPath);
  struct stat st {};
  if (::stat(found.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return "installCdrdao: " + found + " not found";
  const std::string base(baseName(found));
  if (base.empty()) return std::string();
  const std::string bin = config.homeDir + "/bin";
  const std::string target = bin + "/" + base;
  const bool root = ::geteuid() == 0;

  // The place of the copy; homeDir may be the service user's, so bin is
  // used through a descriptor and only when it is root's own.
  Fd dir;
  bool dirOk = false;
  auto openBin = [&] {
    dir.reset(::open(bin.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat dirSt {};
    dirOk = dir && ::fstat(dir.get(), &dirSt) == 0 && dirSt.st_uid == 0;
  };

  if (!config.setuidTools || !root) {
    openBin();
    // The group route (or no root rights to give): cdrdao runs as found. A
    // set-user-ID copy an earlier start left behind goes.
    std::string note = format("installCdrdao: no set-user-ID copy (%s); cdrdao runs as %s",
                              root ? "setuidTools is off" : "not started as root", found.c_str());
    struct stat old {};
    if (dirOk && ::fstatat(dir.get(), base.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
      removeEntry(dir.get(), base);
      note += "; removed " + target;
    }
    return note;
  }
  ::mkdir(bin.c_str(), 0755);
  openBin();
  if (!dirOk) return "installCdrdao: no set-user-ID copy: " + bin + " is no directory of root's";

  std::string source;
  try {
    source = checkSetuidSource(config, found);
  } catch (const Exception& e) {
    removeEntry(dir.get(), base);
    return "installCdrdao: no set-user-ID copy: " + e.message();
  }
  // The file opened is the file checked: its status is read once more
  // from the descriptor the copy reads.
  Fd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat srcSt {};
  if (!in || ::fstat(in.get(), &srcSt) != 0 || !setuidProblem(srcSt).empty())
    return "installCdrdao: no set-user-ID copy: " + source + " changed while it was checked";

  removeEntry(dir.get(), base);
  if (!copyProgram(in.get(), srcSt, dir.get(), base, config.groupId))
    return format("installCdrdao: cannot copy %s to %s: %s", source.c_str(), target.c_str(),
                  errnoText(errno).c_str());
  if (::fchmod(dir.get(), 0755) != 0) {
    // The environment check finds a directory the service user cannot search.
  }
  struct stat made {};
  ::fstatat(dir.get(), base.c_str(), &made, AT_SYMLINK_NOFOLLOW);
  config.cdrdaoPath = target;
  return format("installCdrdao: installed %s from %s, owner %d, group %d, mode %04o", target.c_str(),
                source.c_str(), static_cast<int>(made.st_uid), static_cast<int>(made.st_gid),
                static_cast<unsigned>(made.st_mode & 07777));
}

std::string probeMkisofsVersion(const Config& config) {
  return probeVersion(config, config.mkisofsPath, "mkisofs");
}

std::string probeCdrecordVersion(const Config& config) {
  return probeVersion(config, config.cdrecordPath(), "cdrecord");
}

void probeCdrecordOptions(Config& config) {
  Process p(config, config.cdrecordPath());
  p.addArg("-help");
  p.start();
  bool grace = false;
  while (LineRead line = p.readLine(0))
    if (line->find("gracetime=#") != std::string::npos) grace = true;
  p.getResult();
  // The option exists: its documented minimum, whatever the file said.
  if (grace) config.setGracetime(2);
}

std::string probeMpg123Version(const Config& config) {
  Process p(config, config.mpg123Path);
  std::string version;
  p.addArg("--longhelp");
  p.start();
  bool any = false;
  while (LineRead line = p.readLine(0)) {
    any = true;
    char word[4096];
    if (sscanf(line->c_str(), "Version %4095s", word) == 1) {
      version = word;
    } else if (sscanf(line->c_str(), " version %4095s", word) == 1 && line->find_first_not_of(" \t") ==
               line->find("version")) {
      // Current mpg123 releases print "\tversion 1.31.2; written and ..." instead.
      std::string v = word;
      if (!v.empty() && v.back() == ';') v.pop_back();
      version = v;
    }
  }
  p.getResult();
  if (!any) throw Exception("cannot run mpg123 (%s)", config.mpg123Path.c_str());
  return version;
}

}  // namespace orv
