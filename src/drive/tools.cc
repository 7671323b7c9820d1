// Tool discovery and start-up preparation, and the version and option
// probes of the environment check.
#include "drive/tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <system_error>
#include <vector>

#include "base/exception.h"
#include "base/format.h"
#include "base/log.h"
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
void probeVersion(const Config& config, const std::string& program, const char* tool, std::string& version) {
  Process p(config, program);
  p.addArg("-version");
  p.start();
  std::optional<std::string> first = p.readLine(0);
  if (!first) {
    p.getResult();
    throw Exception("can't run %s", tool);
  }
  log().write(3, *first);
  while (p.readLine(0)) {
  }
  if (p.getResult() != 0) throw Exception("error running %s -version", tool);
  std::vector<std::string> w = words(*first);
  if (w.size() < 2) throw Exception("can't get version of %s", tool);
  version = w[0] + " " + w[1];
}

// Copies `source` (whose status is `st`) to the new file `target`. The target
// is created exclusively and never through a symbolic link; its owner, mode
// and times follow the source, then it becomes root's with `group` and mode
// 04710. Returns false (with no target left behind) when the copy failed.
bool copyProgram(const std::string& source, const struct stat& st, const std::string& target, gid_t group) {
  Fd in = openFile(source, O_RDONLY);
  if (!in) return false;
  Fd out = openFile(target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0700);
  if (!out) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = retryEintr([&] { return ::read(in.get(), buf, sizeof buf); });
    if (n == 0) break;
    if (n < 0 || !writeAll(out.get(), buf, static_cast<size_t>(n))) {
      out.reset();
      ::unlink(target.c_str());
      return false;
    }
  }
  // Owner, mode and times of the source; then the set-user-ID form.
  // Failures (no root rights, say) are left for the environment check to find.
  if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
  }
  if (::fchmod(out.get(), st.st_mode & 07777) != 0) {
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::futimens(out.get(), times) != 0) {
  }
  if (::fchown(out.get(), 0, group) != 0) {
  }
  if (::fchmod(out.get(), 04710) != 0) {
  }
  return true;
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

void installCdrdao(Config& config) {
  std::string source = findInPath(config.cdrdaoPath);
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return;
  size_t slash = source.rfind('/');
  std::string base = slash == std::string::npos ? source : source.substr(slash + 1);
  if (base.empty()) return;
  std::string bin = config.homeDir + "/bin";
  std::string target = bin + "/" + base;

  std::error_code ignored;
  std::filesystem::remove_all(target, ignored);  // removes a link itself, never its target
  std::filesystem::create_directories(bin, ignored);
  if (!copyProgram(source, st, target, config.groupId)) {
    log().note(4, "installCdrdao: cannot copy %s to %s", source.c_str(), target.c_str());
    return;
  }
  log().note(4, "installCdrdao: copied %s to %s", source.c_str(), target.c_str());
  struct stat binSt {};
  if (::lstat(bin.c_str(), &binSt) == 0 && S_ISDIR(binSt.st_mode) && ::chmod(bin.c_str(), 0755) != 0) {
  }
  config.cdrdaoPath = target;
}

void probeMkisofsVersion(Config& config) {
  probeVersion(config, config.mkisofsPath, "mkisofs", config.mkisofsVersion);
}

void probeCdrecordVersion(Config& config) {
  probeVersion(config, config.getActiveValue("cdrecordPath"), "cdrecord", config.cdrecordVersion);
}

void probeCdrecordOptions(Config& config) {
  Process p(config, config.getActiveValue("cdrecordPath"));
  p.addArg("-help");
  p.start();
  bool grace = false;
  while (std::optional<std::string> line = p.readLine(0))
    if (line->find("gracetime=#") != std::string::npos) grace = true;
  p.getResult();
  ConfigItem* item = config.findItem("gracetime");
  if (!item) throw Exception(std::string("gracetime does not exist"));
  if (grace) {
    // The option exists: its documented minimum, whatever the file said.
    item->activeValue.emplace<int>(2);
    item->untouched = false;
  }
}

void probeMpg123Version(Config& config) {
  Process p(config, config.mpg123Path);
  p.addArg("--longhelp");
  p.start();
  bool any = false;
  while (std::optional<std::string> line = p.readLine(0)) {
    any = true;
    char word[4096];
    if (sscanf(line->c_str(), "Version %4095s", word) == 1) {
      config.mpg123Version = word;
    } else if (sscanf(line->c_str(), " version %4095s", word) == 1 && line->find_first_not_of(" \t") ==
               line->find("version")) {
      // Current mpg123 releases print "\tversion 1.31.2; written and ..." instead.
      std::string v = word;
      if (!v.empty() && v.back() == ';') v.pop_back();
      config.mpg123Version = v;
    }
  }
  p.getResult();
  if (!any) throw Exception("cannot run mpg123 (%s)", config.mpg123Path.c_str());
}

}  // namespace orv
