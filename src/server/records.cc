// Appending the usage record lines; each file is opened for one line.
#include "server/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/protocol_texts.h"
#include "base/string.h"
#include "base/sys.h"
#include "base/timestamp.h"
#include "config/config_holder.h"
#include "drive/cdrecord.h"
#include "server/decode.h"

namespace orv {

namespace {

void appendLine(const std::string& path, const std::string& line) {
  Fd fd = openFile(path, O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (fd) writeAll(fd.get(), line);
}

// A result in one word: blanks (and control characters) become "_".
std::string resultWord(std::string_view result) { return cleanText(result, " "); }

// A field in one word, as the result: no client text (a user ID decoded
// from "a%20b") may add, drop or shift a field of a record line, which the
// status page reads back by splitting at blanks.
std::string fieldWord(std::string_view text) { return text.empty() ? "_" : resultWord(text); }

// A name as saveLineStr makes them: "pid" digits "." digits.
bool isLineStrName(std::string_view name) {
  auto digits = [&](size_t from, size_t to) {
    return to > from &&
           name.substr(from, to - from).find_first_not_of("0123456789") == std::string_view::npos;
  };
  const size_t dot = name.find('.');
  return name.substr(0, 3) == "pid" && dot != std::string_view::npos && digits(3, dot) &&
         digits(dot + 1, name.size());
}

// The copies that `dir` holds (of this process and of earlier ones),
// oldest first.
std::deque<std::string> lineStrCopies(const std::string& dir) {
  std::vector<std::string> names;
  readDirectory(dir, &names);
  std::vector<std::pair<struct timespec, std::string>> copies;
  for (std::string& name : names) {
    struct stat st;
    if (!isLineStrName(name) || ::lstat((dir + "/" + name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
      continue;
    copies.emplace_back(st.st_mtim, std::move(name));
  }
  std::sort(copies.begin(), copies.end(), [](const auto& a, const auto& b) {
    if (a.first.tv_sec != b.first.tv_sec) return a.first.tv_sec < b.first.tv_sec;
    if (a.first.tv_nsec != b.first.tv_nsec) return a.first.tv_nsec < b.first.tv_nsec;
    return a.second < b.second;
  });
  std::deque<std::string> out;
  for (auto& copy : copies) out.push_back(std::move(copy.second));
  return out;
}

}  // namespace

int64_t bytesWritten(const MediumFacts& m) {
  return capacityBytes(m.currentBlocks, m.remainingBlocks, m.sectorSize);
}

Records::Records(const ConfigHolder& configs, MailFunction mail, LineStrLimits lineStrLimits)
    : configs_(configs), mail_(std::move(mail)), lineStrLimits_(lineStrLimits) {
  if (lineStrLimits_.files < 1) lineStrLimits_.files = 1;
}

std::string Records::connectsLine(time_t start, time_t now, std::string_view userID, int64_t bytes) {
  return format("%s %-20s %s %10lld\n", stamp(start).c_str(), fieldWord(userID).c_str(),
                durationText(static_cast<long long>(now - start)).c_str(), static_cast<long long>(bytes));
}

std::string Records::sessionsLine(const DiscRecord& d, time_t now) {
  return format("%s %-20s %s %s %10lld %c %s\n", stamp(d.connectionStart).c_str(), fieldWord(d.userID).c_str(),
                durationText(static_cast<long long>(d.jobStart - d.sessionOpened)).c_str(),
                durationText(static_cast<long long>(now - d.writingStart)).c_str(),
                static_cast<long long>(bytesWritten(d.medium)), static_cast<char>(d.kind), resultWord(d.result).c_str());
}

std::string Records::cdInfosLine(const DiscRecord& d) {
  const MediumFacts& m = d.medium;
  return format("%-4d %4d %4d %14s %2s %6lld %6lld %6lld %2d %s\n", m.manufacturer, -1, -1, "unknown",
                m.erasable ? "RW" : "R", m.totalBlocks, m.currentBlocks, m.remainingBlocks, m.writeSpeed,
                resultWord(d.result).c_str());
}

void Records::recordConnection(time_t start, std::string_view userID, int64_t bytesReceived) {
  std::string line = connectsLine(start, time(nullptr), userID, bytesReceived);
  const std::string logDir = configs_.snapshot()->logDir;
  MutexLock lock(connectsMutex_);
  appendLine(logDir + "/connects", line);
}

void Records::recordDisc(const DiscRecord& disc) {
  const ConfigHolder::Snapshot config = configs_.snapshot();
  MutexLock lock(recordsMutex_);
  time_t now = time(nullptr);
  Fd sessions = openFile(config->logDir + "/sessions", O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!sessions) return;
  writeAll(sessions.get(), sessionsLine(disc, now));
  sessions.reset();

  if (!equalsIgnoreCase(disc.result, protocol::result::kOK) && config->eMailOnError && mail_) {
    // The text carries the result with its blanks, on one line.
    std::string text = cleanText(stamp(disc.connectionStart) + " " + disc.userID + " " + static_cast<char>(disc.kind) + " " +
                                 disc.result) +
                       "\n";
    mail_("CD-Writer-Error", *config->eMailOnError, text);
  }

  if (hook_) {
    std::string nowStamp = stamp(now);
    hook_(DiscStatistic{nowStamp.substr(0, 8), nowStamp.substr(9, 8), disc.clientUser + "@" + disc.peerAddress,
                        bytesWritten(disc.medium), disc.result});
  }

  appendLine(config->logDir + "/CDinfos", cdInfosLine(disc));
}

void Records::saveLineStr(std::string_view line, LineStrQuota& quota) {
  if (quota.saved >= lineStrLimits_.perConnection) {
    if (!quota.dropNoted)
      log().note(3, "saveLineStr(): %d lines of this connection saved, further lines are not saved",
                 quota.saved);
    quota.dropNoted = true;
    return;
  }
  ++quota.saved;
  std::array<char, 1024> buffer{};
  line.copy(buffer.data(), std::min(line.size(), buffer.size() - 1));
  const std::string dir = configs_.snapshot()->logDir + "/lineStr";
  MutexLock lock(lineStrMutex_);
  ::mkdir(dir.c_str(), 0700);
  if (dir != lineStrDir_) {
    lineStrDir_ = dir;
    lineStrFiles_ = lineStrCopies(dir);
  }
  int number = lineStrCounter_++;
  if (lineStrCounter_ == lineStrLimits_.files) lineStrCounter_ = 0;
  const std::string name = format("pid%04d.%03d", static_cast<int>(::getpid()), number);
  // The folder holds at most `files` copies, whichever process saved them:
  // a copy that this one replaces makes room, else the oldest ones go.
  auto same = std::find(lineStrFiles_.begin(), lineStrFiles_.end(), name);
  const bool full =
      same != lineStrFiles_.end() || static_cast<int>(lineStrFiles_.size()) >= lineStrLimits_.files;
  if (full && !lineStrWrapped_) {
    log().note(3, "saveLineStr(): %d files saved, each new one replaces the oldest", lineStrLimits_.files);
    lineStrWrapped_ = true;
  }
  if (same != lineStrFiles_.end()) {
    lineStrFiles_.erase(same);
  } else {
    while (!lineStrFiles_.empty() && static_cast<int>(lineStrFiles_.size()) >= lineStrLimits_.files) {
      ::unlink((dir + "/" + lineStrFiles_.front()).c_str());
      lineStrFiles_.pop_front();
    }
  }
  std::string path = dir + "/" + name;
  Fd fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) {
    log().write(3, "saveLineStr(): cannot save lineStr");
    return;
  }
  lineStrFiles_.push_back(name);
  ssize_t n = retryEintr([&] { return ::write(fd.get(), buffer.data(), buffer.size()); });
  if (n != static_cast<ssize_t>(buffer.size())) log().write(3, "saveLineStr(): n != sizeof lineStr");
}

void Records::setStatisticsHook(StatisticsHook hook) {
  MutexLock lock(recordsMutex_);
  hook_ = std::move(hook);
}

}  // namespace orv
