// Accounts file operations and password hashing with libxcrypt.
#include "server/accounts.h"

#include <crypt.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/exception.h"
#include "base/format.h"
#include "base/sys.h"
#include "server/decode.h"

namespace orv {

namespace {

// crypt_r keeps its state in a large struct; one per call keeps it thread-safe.
std::string cryptWith(std::string_view password, const char* setting) {
  auto data = std::make_unique<struct crypt_data>();
  std::string pw(password);
  const char* out = crypt_r(pw.c_str(), setting, data.get());
  explicit_bzero(pw.data(), pw.size());
  if (!out || out[0] == '*') return {};
  std::string result(out);
  explicit_bzero(data.get(), sizeof *data);
  return result;
}

bool sameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string Accounts::clean(std::string_view value) { return cleanText(value, ":"); }

std::optional<Accounts::Entry> Accounts::parseLine(std::string_view line) {
  size_t a = line.find(':');
  if (a == std::string_view::npos || a == 0) return std::nullopt;
  size_t b = line.find(':', a + 1);
  if (b == std::string_view::npos || b == a + 1) return std::nullopt;
  size_t c = line.find_first_of(":\n", b + 1);
  if (c == std::string_view::npos) c = line.size();
  if (c == b + 1) return std::nullopt;
  return Entry{std::string(line.substr(0, a)), std::string(line.substr(a + 1, b - a - 1)),
               std::string(line.substr(b + 1, c - b - 1))};
}

std::optional<Accounts::Entry> Accounts::findLocked(std::string_view id) const {
  std::string text;
  if (!tryReadFile(path_, &text)) {
    if (errno == ENOENT) return std::nullopt;
    throw Exception("Cannot open %s.", path_.c_str());
  }
  for (const std::string& line : splitLines(text)) {
    auto entry = parseLine(line);
    if (entry && entry->id == id) return entry;
  }
  return std::nullopt;
}

std::optional<Accounts::Entry> Accounts::getByID(std::string_view id) const {
  MutexLock lock(mutex_);
  return findLocked(clean(id));
}

void Accounts::add(std::string_view id, std::string_view hash, std::string_view email) {
  std::string cid = clean(id);
  MutexLock lock(mutex_);
  Fd held = lockFileLocked(true);
  if (findLocked(cid)) throw Exception("ID already in use.");
  rewriteLocked(cid, std::string(), cid + ":" + clean(hash) + ":" + clean(email));
}

std::string Accounts::check(std::string_view id, std::string_view password) const {
  MutexLock lock(mutex_);
  auto entry = findLocked(clean(id));
  if (!entry) throw Exception(ErrorCode::UnknownUser, "Unknown user.");
  if (!verifyPassword(password, entry->hash)) throw Exception(ErrorCode::InvalidPassword, "Invalid password.");
  return entry->hash;
}

Fd Accounts::lockFileLocked(bool create) const {
  const auto deadline = std::chrono::steady_clock::now() + lockWait_;
  for (;;) {
    Fd fd = openFile(path_, create ? O_RDONLY | O_CREAT : O_RDONLY, 0600);
    if (!fd) throw Exception("Cannot open %s.", path_.c_str());
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      // A writer that held the lock may have renamed a new file over the
      // one locked here: only the lock of the file in place counts.
      struct stat locked {};
      struct stat current {};
      if (::fstat(fd.get(), &locked) == 0 && ::stat(path_.c_str(), &current) == 0 &&
          locked.st_dev == current.st_dev && locked.st_ino == current.st_ino)
        return fd;
    } else if (errno != EWOULDBLOCK && errno != EINTR) {
      throw Exception("Cannot lock %s: %s", path_.c_str(), errnoText(errno).c_str());
    }
    if (std::chrono::steady_clock::now() >= deadline)
      throw Exception("The accounts file is locked by another program.");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool Accounts::rewriteLocked(std::string_view id, const std::string& replacement,
                             const std::string& appended) {
  std::string text;
  struct stat old {};
  if (!tryReadFile(path_, &text) || ::stat(path_.c_str(), &old) != 0) {
    if (errno != ENOENT || appended.empty()) throw Exception("Cannot open %s.", path_.c_str());
    text.clear();
    old.st_mode = 0600;
  }
  std::string newPath = path_ + ".new";
  Fd out = openFile(newPath, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (!out) throw Exception("Cannot create %s.", path_.c_str());
  std::string prefix = std::string(id) + ":";
  std::string result;
  bool found = false;
  for (const std::string& line : splitLines(text)) {
    if (line.empty() || line[0] != '#') {
      if (line.compare(0, prefix.size(), prefix) == 0) {
        found = true;
        if (!replacement.empty()) result += replacement + "\n";
        continue;
      }
    }
    result += line + "\n";
  }
  if (!appended.empty()) result += appended + "\n";
  // The new file keeps the rights the administrator gave the old one.
  bool ok =
      ::fchmod(out.get(), old.st_mode & 0777) == 0 && writeAll(out.get(), result) && ::fsync(out.get()) == 0;
  out.reset();
  if (!ok || ::rename(newPath.c_str(), path_.c_str()) != 0) {
    ::unlink(newPath.c_str());
    throw Exception("Cannot write to the accounts file.");
  }
  return found;
}

void Accounts::changePassword(std::string_view id, std::string_view newHash) {
  std::string cid = clean(id);
  MutexLock lock(mutex_);
  Fd held = lockFileLocked(false);
  auto entry = findLocked(cid);
  if (!entry) throw Exception(ErrorCode::UnknownUser, "Unknown user.");
  rewriteLocked(cid, cid + ":" + clean(newHash) + ":" + entry->email);
}

bool Accounts::remove(std::string_view id) {
  std::string cid = clean(id);
  MutexLock lock(mutex_);
  Fd held = lockFileLocked(false);
  return rewriteLocked(cid, std::string());
}

std::string Accounts::hashPassword(std::string_view password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (!crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting))
    throw Exception("cannot hash the password");
  std::string hash = cryptWith(password, setting);
  if (hash.empty()) throw Exception("cannot hash the password");
  return hash;
}

std::string Accounts::legacyHash(std::string_view password) {
  std::string full = cryptWith(password, "Zv");
  return full.size() > 2 ? full.substr(2) : std::string();
}

bool Accounts::verifyPassword(std::string_view password, std::string_view stored) {
  if (stored.empty()) return false;
  if (stored[0] == '$') {
    std::string setting(stored);
    std::string hash = cryptWith(password, setting.c_str());
    return !hash.empty() && sameText(hash, stored);
  }
  if (stored.size() != 11) return false;
  std::string hash = legacyHash(password);
  return !hash.empty() && sameText(hash, stored);
}

}  // namespace orv
