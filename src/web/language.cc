// Accept-Language, localized files, the messages files and translation.
#include "web/language.h"

#include <sys/stat.h>

#include <cctype>
#include <ctime>

#include "base/exception.h"
#include "base/log.h"
#include "base/path.h"
#include "base/string.h"
#include "base/sys.h"

namespace orv {

std::string LanguageEntry::suffix() const {
  std::string s = "_" + languageText();
  if (hasCountry()) s += "_" + countryText();
  return s;
}

namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
char upper(char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }

// The quality of ";q=..." starting at `pos` of `token`, in percent.
int qualityOf(std::string_view token, size_t pos) {
  if (token.size() < pos + 3 || token.substr(pos, 3) != ";q=") return 100;
  std::string_view value = token.substr(pos + 3);
  size_t i = 0;
  while (i < value.size() && value[i] == '0') ++i;
  if (i + 1 < value.size() && value[i] == '.' && std::isdigit(static_cast<unsigned char>(value[i + 1]))) {
    int q = 10 * (value[i + 1] - '0');
    if (i + 2 < value.size() && std::isdigit(static_cast<unsigned char>(value[i + 2])))
      q += value[i + 2] - '0';
    return q;
  }
  for (char c : value) {
    if (c >= '1' && c <= '9') return 100;
  }
  return 0;
}

}  // namespace

void AcceptLanguage::add(std::string_view token) {
  if (count() >= kMaxEntries || token.size() < 2) return;
  LanguageEntry e;
  e.language[0] = lower(token[0]);
  e.language[1] = lower(token[1]);
  if (!isAsciiLetter(e.language[0]) || !isAsciiLetter(e.language[1])) return;
  size_t qualityPos = 2;
  e.country[0] = e.country[1] = ' ';
  if (token.size() > 4 && (token[2] == '-' || token[2] == '_')) {
    e.country[0] = upper(token[3]);
    e.country[1] = upper(token[4]);
    if (!isAsciiLetter(e.country[0]) || !isAsciiLetter(e.country[1])) return;
    qualityPos = 5;
  }
  e.quality = qualityOf(token, qualityPos);
  auto at = entries_.begin();
  while (at != entries_.end() && at->quality >= e.quality) ++at;
  entries_.insert(at, e);
  log().trace("AcceptLanguage", "%c%c%c%c %d", e.language[0], e.language[1], e.country[0], e.country[1],
              e.quality);
}

std::string localizedPath(const std::string& path, const std::string& suffix) {
  // Only the last component's extension counts: a dot in a directory name
  // ("/home/u/.orvane/head") is no extension.
  const size_t baseStart = path.size() - baseName(path).size();
  size_t dot = path.rfind('.');
  if (dot == std::string::npos || dot < baseStart) return path + suffix;
  return path.substr(0, dot) + suffix + path.substr(dot);
}

std::string AcceptLanguage::loadLocalized(const std::string& path) const {
  std::string text;
  for (const LanguageEntry& e : entries_) {
    if (tryReadFile(localizedPath(path, e.suffix()), &text)) return text;
    // A language with a country ("de-DE", as many browsers send) falls back
    // to the language alone; English is the plain file itself.
    bool english = e.language[0] == 'e' && e.language[1] == 'n';
    if (e.hasCountry() && !english &&
        tryReadFile(localizedPath(path, std::string("_") + e.language[0] + e.language[1]), &text))
      return text;
    if (english && tryReadFile(path, &text)) return text;
  }
  if (!tryReadFile(path, &text)) throw Exception("Cannot open %s", path.c_str());
  return text;
}

const std::string& AcceptLanguage::getLanguage(const std::string& configDir) {
  if (chosen_) return language_;
  for (const LanguageEntry& e : entries_) {
    std::string file = configDir + "/Pelorin/i18n/Messages" + e.suffix() + ".properties";
    struct stat st;
    if (::stat(file.c_str(), &st) == 0) {
      chosen_ = true;
      language_ = e.languageText();
      country_ = e.countryText();
      return language_;
    }
  }
  return language_;
}

std::string AcceptLanguage::locales() const {
  std::string out;
  for (const LanguageEntry& e : entries_) {
    if (!out.empty()) out += ", ";
    out += e.languageText();
    if (e.hasCountry()) out += "_" + e.countryText();
  }
  return out;
}

namespace {

// The logical line of `source` that starts at `pos`: physical lines joined
// where a backslash stands before the LF and the next line is not empty.
// Sets `next` to the start of the line after it.
std::string_view logicalLine(std::string_view source, size_t pos, size_t* next) {
  size_t lineEnd = pos;
  for (;;) {
    lineEnd = source.find('\n', lineEnd);
    if (lineEnd == std::string_view::npos) {
      lineEnd = source.size();
      break;
    }
    bool continued = lineEnd > pos && source[lineEnd - 1] == '\\' && lineEnd + 1 < source.size() &&
                     source[lineEnd + 1] != '\n';
    if (!continued) break;
    ++lineEnd;
  }
  *next = lineEnd + 1;
  return source.substr(pos, lineEnd - pos);
}

// The value that starts at `i` of `line` (after the "=" and its spaces),
// with the backslash and LF of each continuation taken out.
std::string messageValue(std::string_view line, size_t i) {
  std::string value;
  for (; i < line.size(); ++i) {
    if (line[i] == '\\' && (i + 1 == line.size() || line[i + 1] == '\n')) {
      ++i;  // backslash and LF of a continuation (or the lone backslash at the end)
      continue;
    }
    value.push_back(line[i]);
  }
  return value;
}

size_t skipSpaces(std::string_view line, size_t i) {
  while (i < line.size() && line[i] == ' ') ++i;
  return i;
}

}  // namespace

std::optional<std::string> lookUpMessage(std::string_view source, std::string_view key) {
  size_t pos = 0;
  while (pos < source.size()) {
    std::string_view line = logicalLine(source, pos, &pos);
    if (!startsWith(line, key)) continue;
    size_t i = skipSpaces(line, key.size());
    if (i >= line.size() || line[i] != '=') continue;
    return messageValue(line, skipSpaces(line, i + 1));
  }
  return std::nullopt;
}

MessageIndex::MessageIndex(std::string source) : source_(std::move(source)) {
  std::string_view all = source_;
  size_t pos = 0;
  while (pos < all.size()) {
    size_t start = pos;
    std::string_view line = logicalLine(all, pos, &pos);
    for (size_t eq = line.find('='); eq != std::string_view::npos; eq = line.find('=', eq + 1)) {
      // Each key length from the last non-blank byte before this "=" up
      // to the "=" itself reaches it over blanks only.
      size_t from = eq;
      while (from > 0 && line[from - 1] == ' ') --from;
      std::pair<size_t, size_t> value{start + skipSpaces(line, eq + 1), start + line.size()};
      for (size_t length = from; length <= eq; ++length) values_.emplace(line.substr(0, length), value);
    }
  }
}

std::optional<std::string> MessageIndex::find(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  std::string_view all = source_;
  return messageValue(all.substr(0, it->second.second), it->second.first);
}

namespace {

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

std::shared_ptr<const MessageIndex> MessagesCache::file(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    MutexLock lock(mutex_);
    entries_.erase(path);
    return nullptr;
  }
  // A file changed within the last two seconds may change again without
  // its times showing it (they advance in clock ticks): read it each time
  // until it has settled.
  time_t now = time(nullptr);
  bool settled = now - st.st_mtim.tv_sec >= 2 && now - st.st_ctim.tv_sec >= 2;
  if (settled) {
    MutexLock lock(mutex_);
    auto it = entries_.find(path);
    if (it != entries_.end() && sameFile(it->second.identity, st)) return it->second.index;
  }
  std::string text;
  if (!tryReadFile(path, &text)) return nullptr;
  auto index = std::make_shared<const MessageIndex>(std::move(text));
  MutexLock lock(mutex_);
  if (settled)
    entries_[path] = Entry{st, index};
  else
    entries_.erase(path);
  return index;
}

std::string AcceptLanguage::translate(std::string text, const std::string& configDir,
                                      MessagesCache& messages) const {
  std::vector<std::shared_ptr<const MessageIndex>> sources;
  auto add = [&sources, &messages](const std::string& path) {
    if (std::shared_ptr<const MessageIndex> index = messages.file(path)) sources.push_back(std::move(index));
  };
  for (const LanguageEntry& e : entries_) {
    add(configDir + "/messages" + e.suffix());
    // As for pages, a language with a country falls back to the language.
    if (e.hasCountry()) add(configDir + "/messages" + std::string("_") + e.language[0] + e.language[1]);
  }
  add(configDir + "/messages");

  static constexpr std::string_view kOpen = "<i18n>", kClose = "</i18n>";
  size_t from = 0;
  for (int round = 0; round < 1000; ++round) {
    size_t open = text.find(kOpen, from);
    if (open == std::string::npos) break;
    text.erase(open, kOpen.size());
    size_t close = text.find(kClose, open);
    if (close == std::string::npos) break;
    text.erase(close, kClose.size());
    std::string key = text.substr(open, close - open);
    for (const std::shared_ptr<const MessageIndex>& s : sources) {
      if (std::optional<std::string> value = s->find(key)) {
        text.replace(open, key.size(), *value);
        break;
      }
    }
    // A translation may itself hold tags, and deleting one may join the
    // bytes around it into a new one: look again a little before `open`.
    from = open >= kOpen.size() ? open - (kOpen.size() - 1) : 0;
  }
  return text;
}

}  // namespace orv
