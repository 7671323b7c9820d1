// The languages of a request and what is chosen by them: the
// Accept-Language list, localized files, the client application's
// language, and the translation of <i18n> keys from the messages files
// (indexed once per file in a cache that the requests share).
#pragma once

#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/thread_annotations.h"

namespace orv {

// One accepted language of a request.
struct LanguageEntry {
  char language[2];  // lower-case ASCII letters
  char country[2];   // upper-case ASCII letters, or two blanks for none
  int quality;       // percent

  bool hasCountry() const { return country[0] != ' '; }
  std::string languageText() const { return std::string(language, 2); }
  std::string countryText() const { return hasCountry() ? std::string(country, 2) : std::string(); }
  // "_de" or "_de_DE": the suffix of localized file names.
  std::string suffix() const;
};

// The languages of the Accept-Language header, best first, and the
// language chosen for the request. The directory arguments are the
// configuration directory (the document root, ending in "/").
class MessagesCache;

class AcceptLanguage {
 public:
  static constexpr int kMaxEntries = 20;

  // Adds one header token such as "de-DE" or "en;q=0.7"; malformed tokens
  // and tokens past the 20th are ignored.
  void add(std::string_view token);
  const std::vector<LanguageEntry>& entries() const { return entries_; }
  int count() const { return static_cast<int>(entries_.size()); }

  // The content of `path` in the best accepted language for which a variant
  // exists (for "en" without a country, the plain file), else of `path`
  // itself. Throws "Cannot open <path>" when that cannot be read.
  std::string loadLocalized(const std::string& path) const;
  // The best accepted language for which the client application has a
  // message file; sets country(). Empty when there is none. Chosen once.
  const std::string& getLanguage(const std::string& configDir);
  const std::string& country() const { return country_; }
  // Replaces every "<i18n>key</i18n>" by the key's translation from the
  // messages files (localized ones first, then "messages"), read through
  // `messages`; an unknown key stays as plain text.
  std::string translate(std::string text, const std::string& configDir, MessagesCache& messages) const;
  // "de_DE, fr, en": every accepted entry, best first.
  std::string locales() const;

 private:
  std::vector<LanguageEntry> entries_;
  bool chosen_ = false;
  std::string language_, country_;
};

// The path with a language suffix inserted before the extension of its last
// component (or appended when that has none): "/d/status.html" ->
// "/d/status_de.html".
std::string localizedPath(const std::string& path, const std::string& suffix);

// The value `key` has in a messages source, or nullopt when the source
// does not define it.
std::optional<std::string> lookUpMessage(std::string_view source, std::string_view key);

// A messages source indexed once: find() gives what lookUpMessage gives for
// the same source and key, with one hash look-up instead of a scan of the
// source. Every key a line answers is indexed: "a b = c" answers "a b" and
// "a b " (spaces before the "=" may belong to the key), "a=b=c" answers "a"
// with "b=c" and "a=b" with "c"; the first line that answers a key wins.
class MessageIndex {
 public:
  explicit MessageIndex(std::string source);
  MessageIndex(const MessageIndex&) = delete;
  MessageIndex& operator=(const MessageIndex&) = delete;

  std::optional<std::string> find(std::string_view key) const;

 private:
  std::string source_;
  // Key (a view into source_) -> the value's first byte and its logical
  // line's end in source_.
  std::unordered_map<std::string_view, std::pair<size_t, size_t>> values_;
};

// The indexed messages files of one HTTP server. Safe to use from many
// threads at once.
class MessagesCache {
 public:
  // The index of the messages file at `path`, or nullptr when it cannot be
  // read. Indexes are kept per path and used again while the file's
  // identity, size and times stay the same, so an edited or replaced file
  // (as after a configuration reload) is read and indexed anew at its next
  // use. Only files that exist are kept, so the peer-chosen language
  // suffixes cannot grow the table beyond the files the administrator
  // installed.
  std::shared_ptr<const MessageIndex> file(const std::string& path) EXCLUDES(mutex_);

 private:
  struct Entry {
    struct stat identity;
    std::shared_ptr<const MessageIndex> index;
  };
  Mutex mutex_;
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mutex_);
};

}  // namespace orv
