// Parsing of one HTTP request from a connection's buffered input: the
// tokenizer, the request line and header, and the Accept-Language list with
// the per-request language choices made from it (localized files, the
// client application's language, translation of <i18n> keys).
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/socket.h"

namespace orv {

// Splits the input into words, ends of line and the end of input. Reads one
// byte at a time; the byte that ends a word is given back to the stream
// (InputStream mark/reset), so a caller may go on reading after a token.
class HTTPTokenizer {
 public:
  enum class Kind { kEnd, kEol, kWord };
  static constexpr size_t kMaxWord = 1024;

  // `timeoutMs` < 0 waits for input without a limit; otherwise every wait
  // for input ends at the same deadline, after which next() throws
  // "request timeout".
  explicit HTTPTokenizer(InputStream& in, int timeoutMs = -1);

  // The next token; `word` holds the text of a kWord token. Throws "request
  // timeout" (ErrorCode::Timeout) at the deadline, and after refuseNul() a
  // NUL byte throws "NUL in request" (ErrorCode::BadRequest).
  Kind next(std::string& word);
  // Reads and drops everything up to and including the next end of line.
  void skipLine();
  // From now on a NUL byte is an error instead of a blank (the method word
  // has been read, and it is not "ORVX").
  void refuseNul() { refuseNul_ = true; }

 private:
  int read();  // next byte 0..255 or -1; throws at the deadline
  void unread();

  InputStream& in_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool refuseNul_ = false;
};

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
  std::shared_ptr<const MessageIndex> file(const std::string& path);

 private:
  struct Entry {
    struct stat identity;
    std::shared_ptr<const MessageIndex> index;
  };
  std::mutex mutex_;  // guards entries_
  std::unordered_map<std::string, Entry> entries_;
};

struct HTTPRequest {
  std::string method, URI, protocol;
  std::string host;  // first token of the Host header; empty without one
  AcceptLanguage acceptLanguage;

  // Reads the request line and header. For methods other than GET and
  // HEAD only the method word is read. Throws "method expected", "URI
  // expected", "protocol expected", "EOL expected", ": expected", "HTTP/1.x
  // expected" (a protocol other than HTTP/1.<digit>), "NUL in request", or
  // "request timeout" (ErrorCode::Timeout) when `timeoutMs` (>= 0) passes
  // first. The error carries ErrorCode::BadRequest, which asks for a 400
  // answer, when a request line was read (its end, or a malformed byte in
  // it) and the request is not HTTP/1.x; an input that ends before the
  // request line's end gets no answer.
  static HTTPRequest parse(InputStream& in, int timeoutMs = -1);
  // As parse, with the caller's tokenizer (which then stands after the
  // header, or after the method word).
  static HTTPRequest parse(HTTPTokenizer& tokens);
  // The two halves of parse: the method word alone (which tells whether
  // the connection speaks HTTP at all), then the rest of the request.
  static std::string parseMethod(HTTPTokenizer& tokens);
  static HTTPRequest parseAfterMethod(HTTPTokenizer& tokens, std::string method);
};

}  // namespace orv
