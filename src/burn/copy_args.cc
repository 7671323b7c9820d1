// Argument lists and progress figures of the copy, blank and verify steps.
#include "burn/copy_args.h"

#include <algorithm>
#include <climits>

#include "base/exception.h"
#include "base/format.h"
#include "base/number.h"
#include "burn/tool_args.h"
#include "config/config.h"
#include "drive/cdrecord.h"

namespace orv {

std::string blankKind(std::string_view commandLine) {
  std::string text(commandLine);
  text += ' ';
  for (const char* kind : {"all", "fast", "session"})
    if (text.find(std::string(" ") + kind + " ") != std::string::npos) return kind;
  return "help";
}

long blankExpectedSeconds(const std::string& kind, const MediumInfo& medium) {
  long s = medium.writeSpeed > 0 ? medium.writeSpeed : 1;
  long expected;
  if (kind.find("fast") != std::string::npos)
    expected = 240 / s + 9;
  else if (medium.totalBlocks > 0)
    expected = medium.totalBlocks / 75 / s + 9;
  else
    expected = 4800;
  return expected * 12 / 10;
}

double blankPercent(long elapsed, long expected) {
  if (expected <= 0) return 99;
  double p = static_cast<double>(elapsed) * 100 / static_cast<double>(expected);
  return p > 99 ? 99 : p;
}

std::vector<std::string> cdrecordCopyArguments(const Config& config, const BurnOptions& o,
                                               const std::string& readerDevice) {
  std::vector<std::string> a = cdrecordCommonArguments(config, o, CdrecordRun::Copy);
  a.push_back("-isosize");
  a.push_back(readerDevice);
  return a;
}

std::vector<std::string> cdrecordBlankArguments(const Config& config, const BurnOptions& o,
                                                const std::string& kind) {
  std::vector<std::string> a = {"blank=" + kind};
  for (std::string& w : cdrecordCommonArguments(config, o, CdrecordRun::Blank)) a.push_back(std::move(w));
  return a;
}

std::vector<std::string> cdrdaoCopyArguments(const Config& config, const BurnOptions& o,
                                             const std::string& readerEntry, const std::string& writerEntry) {
  std::vector<std::string> a = {"copy", "-n", "--on-the-fly"};
  for (std::string& w : splitArgs(config.cdrdaoArgs)) a.push_back(std::move(w));
  if (o.laserOff || !config.laser) a.push_back("--simulate");
  a.push_back("--speed");
  a.push_back(format("%d", o.speed));
  a.push_back("-v");
  a.push_back("2");
  a.push_back("--source-device");
  a.push_back(readerEntry);
  a.push_back("--device");
  a.push_back(writerEntry);
  return a;
}

bool verifyApplies(const Config& config, const BurnOptions& o, bool copy, bool dataTree,
                   const std::string& firstTrack) {
  // A simulated write leaves nothing to compare.
  if (o.laserOff || !config.laser) return false;
  if (copy) return true;
  // Audio sessions are not verified.
  return dataTree || firstTrack.find(".iso") != std::string::npos;
}

std::vector<std::string> verifyArguments(const Config& config, const std::string& source,
                                         const std::string& writerDevice) {
  std::vector<std::string> a;
  if (config.maxVerifySpeedSet()) a.push_back(format("maxSpeed=%d", config.maxVerifySpeed()));
  a.push_back(source);
  a.push_back(writerDevice);
  return a;
}

std::optional<long long> verifyMegabytes(std::string_view line) {
  size_t i = 0, end = line.size();
  while (i < end && (line[i] == ' ' || line[i] == '\t')) ++i;
  while (end > i && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  // At most 12 digits: no megabyte count of a disc is longer.
  if (end - i > 12) return std::nullopt;
  std::optional<int64_t> n = parseDecimal(line.substr(i, end - i), false);
  if (!n) return std::nullopt;
  return *n;
}

long long verifyPercent(long long megabytes, const MediumInfo& m) {
  long long k = 0;
  if (m.currentBlocks > m.remainingBlocks)
    k = (static_cast<long long>(m.currentBlocks) - m.remainingBlocks) * (m.sectorSize / 512) / 2;
  if (k <= 0) k = 102400;
  return megabytes * 102400 / k;
}

VerifyOutput::Line VerifyOutput::interpret(const std::string& line) {
  Line l;
  if (std::optional<long long> mb = verifyMegabytes(line)) {
    l.percent = static_cast<int>(std::min<long long>(verifyPercent(*mb, medium_), INT_MAX));
  } else if (line.compare(0, 6, "error:") == 0) {
    l.error = true;
    ++errors_;
  } else {
    last_ = line;
  }
  return l;
}

void VerifyOutput::finish(int result, bool dataTree) const {
  if (errors_ > 0 && dataTree) throw Exception("%d verify errors", errors_);
  if (!Process::succeeded(result)) throw Exception(last_);
}

}  // namespace orv
