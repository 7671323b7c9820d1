// The rules of the disc copy, blanking and verification steps as pure
// functions: the tools' argument lists, the blanking kind of a command line,
// the blanking time estimate and the verification's progress figure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "burn/burn_options.h"

namespace orv {

class Config;
struct MediumInfo;

// The kind of a blank command line (command word included): "all", "fast"
// or "session" when that word stands between blanks, else "help".
std::string blankKind(std::string_view commandLine);

// The seconds a blank of `kind` is expected to take, with a fifth added:
// (240 / speed + 9) for a kind containing "fast", (total blocks / 75 / speed
// + 9) when the total is known, 4800 otherwise; speed is the medium's write
// speed, 1 when unknown.
long blankExpectedSeconds(const std::string& kind, const MediumInfo& medium);
// The percent shown after `elapsed` of `expected` seconds, at most 99.
double blankPercent(long elapsed, long expected);

// The arguments of cdrecord after "dev=" for a copy of the data track read
// from the reader's raw device `readerDevice`. Reads cdrecordArgs,
// burnProof, laser and gracetime; throws their getter errors.
std::vector<std::string> cdrecordCopyArguments(const Config& config, const BurnOptions& options,
                                               const std::string& readerDevice);

// The arguments of cdrecord after "dev=" for blanking the disc: "blank=<kind>",
// then the words every blank has (cdrecordCommonArguments). Throws the
// getter errors of gracetime.
std::vector<std::string> cdrecordBlankArguments(const Config& config, const BurnOptions& options,
                                                const std::string& kind);

// The whole argument list of a cdrdao disc-at-once copy from the reader
// `readerEntry` onto the writer `writerEntry` (both "%d,%d,%d").
std::vector<std::string> cdrdaoCopyArguments(const Config& config, const BurnOptions& options,
                                             const std::string& readerEntry, const std::string& writerEntry);

// Whether a written disc is compared with its source: never after a
// simulated write; for a session only when its first track is a data tree
// or an image (a path containing ".iso"); a copy always.
bool verifyApplies(const Config& config, const BurnOptions& options, bool copy, bool dataTree,
                   const std::string& firstTrack);

// The verification tool's arguments: "maxSpeed=N" unless maxVerifySpeed is
// untouched, the source, the writer's raw device.
std::vector<std::string> verifyArguments(const Config& config, const std::string& source,
                                         const std::string& writerDevice);

// The megabytes of a progress line of the verification tool (a line that is
// only a decimal number, blanks around it allowed); none for other lines.
std::optional<long long> verifyMegabytes(std::string_view line);

// The percent shown for `megabytes` compared: against the kilobytes the
// write used on the disc (current - remaining blocks), or against 100 MB
// when those are unknown.
long long verifyPercent(long long megabytes, const MediumInfo& medium);

// The verification tool's output as the job reads it, line by line.
class VerifyOutput {
 public:
  // `medium` gives the size of the write for the percent figure.
  explicit VerifyOutput(const MediumInfo& medium) : medium_(medium) {}

  struct Line {
    std::optional<int> percent;  // a progress line: the percent to show
    bool error = false;          // an "error:" line
  };
  Line interpret(const std::string& line);

  // After the tool ended with `result`: throws "<N> verify errors" when a
  // data tree gave error lines (whatever the result), else the last other
  // line when the result is not 0.
  void finish(int result, bool dataTree) const;

  int errors() const { return errors_; }
  const std::string& lastMessage() const { return last_; }

 private:
  const MediumInfo& medium_;
  int errors_ = 0;
  std::string last_;
};

}  // namespace orv
