// The rules that read cdrecord's output, kept as one ordered table: the
// first rule that matches a line decides what the line means.
#include "drive/cdrecord.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "base/exception.h"
#include "base/protocol_texts.h"

namespace orv {

int64_t capacityBytes(long long currentBlocks, long long remainingBlocks, int sectorSize) {
  if (currentBlocks <= remainingBlocks) return 0;
  const int64_t blocks = currentBlocks - remainingBlocks;
  return blocks * (sectorSize / 512) / 2 * 1024;
}

namespace {

enum class Match {
  Scan,        // sscanf of decimal fields from the start of the line
  ScanHex,     // the same with hexadecimal fields
  StartsWith,  // the line begins with the text
  Contains,    // the text occurs anywhere in the line
};

bool contains(const std::string& line, const char* text) { return line.find(text) != std::string::npos; }

}  // namespace

// The rule actions; a friend of Cdrecord. `n` holds the scanned fields and
// `count` how many were converted.
struct CdrecordRules {
  using Action = void (*)(Cdrecord& c, const std::string& line, const int* n, int count);
  struct Rule {
    Match match;
    const char* text;  // the pattern, prefix or substring
    int minFields;     // Scan/ScanHex: fields that must be converted
    Action action;
  };

  static void capacity(Cdrecord& c, const std::string&, const int* n, int) {
    if (c.medium_) {
      c.medium_->totalBlocks = n[0];
      c.medium_->currentBlocks = n[1];
      c.medium_->remainingBlocks = n[2];
    }
    c.progress_ = Cdrecord::Progress::Capacity;
  }
  static void noWritableAddress(Cdrecord&, const std::string&, const int*, int) {
    throw Exception(std::string(protocol::kNoWritableAddress));
  }
  static void ignore(Cdrecord&, const std::string&, const int*, int) {}
  static void cdb(Cdrecord& c, const std::string&, const int* n, int) {
    c.currentCommand_ = n[0];
    if (n[0] >= 0 && n[0] < Cdrecord::kCommands) {
      Cdrecord::CommandSlot& s = c.slots_[static_cast<size_t>(n[0])];
      s.senseKey = s.senseCode = s.qualifier = 0;
      s.message.clear();
    }
  }
  static Cdrecord::CommandSlot* current(Cdrecord& c) {
    if (c.currentCommand_ < 0 || c.currentCommand_ >= Cdrecord::kCommands) return nullptr;
    return &c.slots_[static_cast<size_t>(c.currentCommand_)];
  }
  static void cmdFinished(Cdrecord& c, const std::string&, const int*, int) {
    Cdrecord::CommandSlot* s = current(c);
    if (s && s->senseKey == 0 && s->senseCode == 0 && s->qualifier == 0) ++s->successCount;
  }
  static void secsize(Cdrecord& c, const std::string&, const int* n, int) {
    if (c.medium_) c.medium_->sectorSize = n[0];
  }
  static void erasable(Cdrecord& c, const std::string&, const int*, int) {
    if (c.medium_) c.medium_->erasable = true;
  }
  static void notErasable(Cdrecord& c, const std::string&, const int*, int) {
    if (c.medium_) c.medium_->erasable = false;
  }
  static void lastChance(Cdrecord& c, const std::string&, const int*, int) {
    if (c.mayNotFit_) {
      c.terminate();
      throw Exception(std::string(protocol::kMayNotFit));
    }
    if (c.medium_ && !c.medium_->singleSession &&
        c.medium_->remainingBlocks < Cdrecord::kMultiSessionReserve) {
      c.terminate();
      throw Exception(ErrorCode::RestartWithoutMulti, "restartWithoutMulti");
    }
  }
  static void manufacturer(Cdrecord& c, const std::string&, const int* n, int) {
    if (c.medium_) c.medium_->manufacturerIndex = n[0];
  }
  static void mayNotFit(Cdrecord& c, const std::string&, const int*, int) {
    c.mayNotFit_ = !c.overburnAllowed_;
  }
  static void reload(Cdrecord&, const std::string&, const int*, int) {
    throw Exception("Hardware error. Try again!");
  }
  static void senseCode(Cdrecord& c, const std::string& line, const int* n, int) {
    // A sense line before any CDB line belongs to no command.
    Cdrecord::CommandSlot* s = current(c);
    if (!s) return;
    if (c.firstError_ == -1) c.firstError_ = c.currentCommand_;
    s->senseKey = c.lastSenseKey_;
    s->senseCode = n[0];
    s->qualifier = n[1];
    size_t open = line.find('(');
    size_t close = line.find(')');
    if (open != std::string::npos && close != std::string::npos && open < close)
      s->message = line.substr(open + 1, std::min(close - open - 1, Cdrecord::kMaxMessage));
  }
  static void senseKey(Cdrecord& c, const std::string&, const int* n, int) { c.lastSenseKey_ = n[0]; }
  static void startWriting(Cdrecord& c, const std::string& line, const int* n, int) {
    if (!c.medium_) return;
    c.medium_->writeSpeed = n[0] == 0 ? 1 : n[0];
    if (contains(line, "multi session"))
      c.medium_->singleSession = false;
    else if (contains(line, "single session"))
      c.medium_->singleSession = true;
  }
  // Sizes below 0 are no sizes: such a line counts for nothing.
  static void track(Cdrecord& c, const std::string&, const int* n, int) {
    if (n[1] >= 0) c.totalMB_ += n[1];
  }
  static void trackProgress(Cdrecord& c, const std::string&, const int* n, int count) {
    if (n[1] < 0 || n[2] < 0) return;
    c.progress_ = Cdrecord::Progress::Write;
    if (n[1] == n[2]) {
      c.doneMB_ += n[1];
      c.currentMB_ = 0;
    } else {
      c.currentMB_ = n[1];
    }
    c.fifo_ = count >= 4 ? std::clamp(n[3], 0, 100) : 100;
  }
  static void slowWriter(Cdrecord&, const std::string&, const int*, int) {
    throw Exception("Trying to use high speed medium on low speed writer.");
  }

  static constexpr Rule kRules[] = {
      {Match::Scan, "Blocks total: %lld Blocks current: %lld Blocks remaining: %lld", 3, capacity},
      {Match::Contains, "Cannot read first writable address", 0, noWritableAddress},
      {Match::Contains, "Cannot read session offset", 0, ignore},
      {Match::Contains, "Cannot read TOC header", 0, ignore},
      {Match::Contains, "Cannot read TOC/PMA", 0, ignore},
      {Match::ScanHex, "CDB: %x", 1, cdb},
      {Match::StartsWith, "cmd finished", 0, cmdFinished},
      {Match::Scan, "Current Secsize: %lld", 1, secsize},
      {Match::StartsWith, "Fixating...", 0, ignore},  // the writing step reacts to it
      {Match::Contains, "Is erasable", 0, erasable},
      {Match::Contains, "Is not erasable", 0, notErasable},
      {Match::Contains, "Last chance to quit", 0, lastChance},
      {Match::Scan, "Manuf. index: %lld", 1, manufacturer},
      {Match::Contains, "may not fit on current disk", 0, mayNotFit},
      {Match::Contains, "Re-load disk and hit <CR>", 0, reload},
      {Match::ScanHex, "Sense Code: %x Qual %x", 2, senseCode},
      {Match::ScanHex, "Sense Key: %x", 1, senseKey},
      {Match::Scan, "Starting to write CD/DVD at speed %lld", 1, startWriting},
      {Match::Scan, "Track %lld: audio %lld", 2, track},
      {Match::Scan, "Track %lld: data %lld", 2, track},
      {Match::Scan, "Track %lld: %lld of %lld MB written (fifo %lld", 3, trackProgress},
      {Match::Contains, "Trying to use high speed medium on low speed writer.", 0, slowWriter},
  };

  // Converts the fields of `rule` from `line`; the count converted, or -1
  // when the line does not match.
  static int scan(const Rule& rule, const std::string& line, int* n) {
    switch (rule.match) {
      case Match::StartsWith:
        return line.compare(0, strlen(rule.text), rule.text) == 0 ? 0 : -1;
      case Match::Contains:
        return contains(line, rule.text) ? 0 : -1;
      case Match::Scan: {
        // Read in 64 bits: a number beyond int makes the line no match.
        long long v[4] = {0, 0, 0, 0};
        int count = sscanf(line.c_str(), rule.text, &v[0], &v[1], &v[2], &v[3]);
        if (count < rule.minFields) return -1;
        for (int i = 0; i < count; ++i) {
          if (v[i] < INT_MIN || v[i] > INT_MAX) return -1;
          n[i] = static_cast<int>(v[i]);
        }
        return count;
      }
      case Match::ScanHex: {
        unsigned h[4] = {0, 0, 0, 0};
        int count = sscanf(line.c_str(), rule.text, &h[0], &h[1], &h[2], &h[3]);
        for (int i = 0; i < 4; ++i) n[i] = h[i] > INT_MAX ? INT_MAX : static_cast<int>(h[i]);
        return count >= rule.minFields ? count : -1;
      }
    }
    return -1;
  }
};

Cdrecord::Cdrecord(const Config& config, int writerNo, MediumInfo* medium)
    : Process(config, config.cdrecordPath()), medium_(medium) {
  if (writerNo < 0 || static_cast<size_t>(writerNo) >= config.CDwriters.size())
    throw Exception("invalid writer number %d", writerNo);
  addArg("dev=%s", config.CDwriters[static_cast<size_t>(writerNo)].c_str());
}

LineRead Cdrecord::readLine(int timeoutSeconds) {
  LineRead line = Process::readLine(timeoutSeconds);
  if (line) interpretLine(*line);
  return line;
}

void Cdrecord::interpretLine(const std::string& line) {
  progress_ = Progress::None;
  for (const CdrecordRules::Rule& rule : CdrecordRules::kRules) {
    int n[4] = {0, 0, 0, 0};
    int count = CdrecordRules::scan(rule, line, n);
    if (count < 0) continue;
    rule.action(*this, line, n, count);
    return;
  }
}

std::optional<std::string> Cdrecord::errorText() const {
  if (firstError_ >= 0 && firstError_ < kCommands &&
      !slots_[static_cast<size_t>(firstError_)].message.empty())
    return slots_[static_cast<size_t>(firstError_)].message;
  if (mayNotFit_) return std::string(protocol::kMayNotFit);
  if (medium_ && medium_->manufacturerIndex == -1) return std::string(protocol::kPerhapsDVDplusRW);
  return std::nullopt;
}

Exception Cdrecord::failure() const {
  // The same order as errorText: a sense message or "may not fit" wins.
  std::optional<std::string> text = errorText();
  if (!text) return Exception(std::string(protocol::kUnknownCdrecordError));
  const bool sense = firstError_ >= 0 && firstError_ < kCommands &&
                     !slots_[static_cast<size_t>(firstError_)].message.empty();
  if (!sense && !mayNotFit_ && medium_ && medium_->manufacturerIndex == -1)
    return Exception(ErrorCode::PerhapsDVDplusRW, std::move(*text));
  return Exception(std::move(*text));
}

}  // namespace orv
