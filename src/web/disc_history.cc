// The disc totals, the last discs and the reading of the history file.
#include "web/disc_history.h"

#include <algorithm>
#include <climits>
#include <fstream>
#include <optional>

#include "base/number.h"
#include "base/protocol_texts.h"

namespace orv {

namespace {

int saturatedIncrement(int n) { return n == INT_MAX ? n : n + 1; }

}  // namespace

void DiscHistory::add(std::string_view date, std::string_view time, std::string_view user, int64_t bytes,
                      std::string_view result, bool showUser) {
  MutexLock lock(mutex_);
  if (result.find(protocol::result::kOK) != std::string_view::npos) {
    totals_.discsNow = saturatedIncrement(totals_.discsNow);
    totals_.mbNow = saturatingAdd<int64_t>(totals_.mbNow, std::max<int64_t>(bytes, 0) / 1048576);
  }
  totals_.discNumber = saturatedIncrement(totals_.discNumber);
  entries_[static_cast<size_t>((totals_.discNumber - 1) % kKept)] =
      Entry{Disc{totals_.discNumber, std::string(date), std::string(time),
                 showUser ? std::string(user) : std::string("anonymous"), bytes, std::string(result)},
            showUser};
}

void DiscHistory::load(const std::string& path, bool showUsers) {
  std::ifstream in(path);
  if (!in) return;
  for (std::string line; std::getline(in, line);) {
    if (line.size() > 4095) line.resize(4095);
    // Tokens separated by blanks and tabs; token 8 starts the result.
    std::vector<std::string_view> tokens;
    size_t resultAt = std::string::npos;
    std::string_view rest(line);
    size_t i = 0;
    while (i < rest.size()) {
      while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t')) ++i;
      if (i >= rest.size()) break;
      size_t start = i;
      while (i < rest.size() && rest[i] != ' ' && rest[i] != '\t') ++i;
      if (tokens.size() == 7) {
        resultAt = start;
        break;
      }
      tokens.push_back(rest.substr(start, i - start));
    }
    if (tokens.size() < 6) continue;
    // Digits only; a figure that does not fit in 64 bits is no byte count.
    std::optional<int64_t> bytes = parseDecimal(tokens[5], false);
    if (!bytes) continue;
    std::string_view result = resultAt == std::string::npos ? std::string_view() : rest.substr(resultAt);
    add(tokens[0], tokens[1], tokens[2], *bytes, result, showUsers);
  }
  MutexLock lock(mutex_);
  totals_.discsBefore = totals_.discsNow;
  totals_.mbBefore = totals_.mbNow;
  totals_.discsNow = 0;
  totals_.mbNow = 0;
}

DiscHistory::Totals DiscHistory::totals() const {
  MutexLock lock(mutex_);
  return totals_;
}

std::vector<DiscHistory::Entry> DiscHistory::last() const {
  MutexLock lock(mutex_);
  std::vector<Entry> out;
  int shown = std::min(totals_.discNumber, kKept);
  for (int k = 0; k < shown; ++k) {
    int number = totals_.discNumber - k;
    out.push_back(entries_[static_cast<size_t>((number - 1) % kKept)]);
  }
  return out;
}

}  // namespace orv
