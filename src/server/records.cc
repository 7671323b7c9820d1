// Appending the usage record lines; each file is opened for one line.
#include "server/records.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "base/format.h"
#include "base/log.h"
#include "base/string.h"
#include "base/sys.h"
#include "base/timestamp.h"
#include "config/config_holder.h"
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

}  // namespace

int64_t bytesWritten(const MediumFacts& m) {
  if (m.currentBlocks <= m.remainingBlocks) return 0;
  int64_t blocks = m.currentBlocks - m.remainingBlocks;
  return blocks * (m.sectorSize / 512) / 2 * 1024;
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
  std::lock_guard<std::mutex> lock(connectsMutex_);
  appendLine(logDir + "/connects", line);
}

void Records::recordDisc(const DiscRecord& disc) {
  const ConfigHolder::Snapshot config = configs_.snapshot();
  std::lock_guard<std::mutex> lock(recordsMutex_);
  time_t now = time(nullptr);
  Fd sessions = openFile(config->logDir + "/sessions", O_WRONLY | O_APPEND | O_CREAT, 0644);
  if (!sessions) return;
  writeAll(sessions.get(), sessionsLine(disc, now));
  sessions.reset();

  if (!equalsIgnoreCase(disc.result, "OK") && config->eMailOnError && mail_) {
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
  std::lock_guard<std::mutex> lock(lineStrMutex_);
  ::mkdir(dir.c_str(), 0700);
  int number = lineStrCounter_++;
  if (lineStrCounter_ == lineStrLimits_.files) {
    if (!lineStrWrapped_)
      log().note(3, "saveLineStr(): %d files saved, each new one replaces the oldest", lineStrLimits_.files);
    lineStrWrapped_ = true;
    lineStrCounter_ = 0;
  }
  std::string path = format("%s/pid%04d.%03d", dir.c_str(), static_cast<int>(::getpid()), number);
  Fd fd = openFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!fd) {
    log().write(3, "saveLineStr(): cannot save lineStr");
    return;
  }
  ssize_t n = retryEintr([&] { return ::write(fd.get(), buffer.data(), buffer.size()); });
  if (n != static_cast<ssize_t>(buffer.size())) log().write(3, "saveLineStr(): n != sizeof lineStr");
}

void Records::setStatisticsHook(StatisticsHook hook) {
  std::lock_guard<std::mutex> lock(recordsMutex_);
  hook_ = std::move(hook);
}

}  // namespace orv
