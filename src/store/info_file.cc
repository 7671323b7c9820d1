// Reading and writing the session info file. Lines are split like the
// lines of the configuration file.
#include "store/info_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>

#include "base/exception.h"
#include "base/format.h"
#include "base/log.h"
#include "base/number.h"
#include "base/string.h"
#include "base/sys.h"
#include "config/config.h"
#include "store/file_tree.h"

namespace orv {

namespace {

// A decimal integer at the very start of `value` (a sign allowed, no
// blanks); false when there is none.
bool leadingInteger(std::string_view value, int64_t* out) {
  if (value.empty() || std::string_view(" \t\n\v\f\r").find(value.front()) != std::string_view::npos)
    return false;
  std::optional<int64_t> v = readInteger(value);
  if (!v) return false;
  *out = *v;
  return true;
}

}  // namespace

std::string infoFilePath(const std::string& sessionDir) { return sessionDir + "/" + kInfoFileName; }

bool isSession(const std::string& sessionDir) {
  struct stat st;
  return ::stat(infoFilePath(sessionDir).c_str(), &st) == 0;
}

void createInfoFile(const std::string& sessionDir) {
  makeDirectories(sessionDir, 0700);
  Fd fd = openFile(infoFilePath(sessionDir), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd) throw Exception("internal error: Cannot create infofile.");
}

std::string renderInfoFile(const SessionCounts& c) {
  return format("sizeInKBytes=%lld\nfiles=%d\ntracks=%d\n", static_cast<long long>(c.sizeKB), c.files,
                c.tracks);
}

SessionCounts parseInfoFile(const std::string& text, SessionCounts counts) {
  // Lines as a 1024-byte line reader yields them: at most 1023 characters.
  for (std::string_view line : splitLines(text, 1023)) {
    KeyValue kv = splitLine(line);
    int64_t n = 0;
    if (kv.key.empty() && kv.value.empty()) continue;
    if (!leadingInteger(kv.value, &n)) continue;
    // Counts that no session can have are brought within what one can.
    if (equalsIgnoreCase(kv.key, "sizeInKBytes")) {
      counts.sizeKB = std::max<int64_t>(n, 0);
    } else if (equalsIgnoreCase(kv.key, "files")) {
      counts.files = static_cast<int>(std::clamp<int64_t>(n, 0, INT_MAX));
    } else if (equalsIgnoreCase(kv.key, "tracks")) {
      counts.tracks = static_cast<int>(std::clamp<int64_t>(n, 0, INT_MAX));
    }
  }
  return counts;
}

SessionCounts readInfoFile(const std::string& sessionDir) {
  std::string text;
  if (!tryReadFile(infoFilePath(sessionDir), &text))
    throw Exception("internal error: Cannot read sessionInfo.");
  SessionCounts c = parseInfoFile(text);
  log().note(3, "read previous session: files=%d, tracks=%d, size_KB=%lld", c.files, c.tracks,
             static_cast<long long>(c.sizeKB));
  return c;
}

int64_t sessionSizeKB(const std::string& sessionDir) {
  std::string text;
  if (!tryReadFile(infoFilePath(sessionDir), &text))
    throw Exception("internal error: can't read sessionInfo");
  return parseInfoFile(text).sizeKB;
}

void writeInfoFile(const std::string& sessionDir, const SessionCounts& counts) {
  Fd fd = openFile(infoFilePath(sessionDir), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (fd) writeAll(fd.get(), renderInfoFile(counts));
}

}  // namespace orv
