// File-tree helpers of the spool.
#include "store/file_tree.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/exception.h"
#include "base/number.h"
#include "base/path.h"
#include "base/protocol_texts.h"
#include "base/sys.h"

namespace orv {

void checkPath(std::string_view name) {
  bool bad = name.find("../") != std::string_view::npos;
  size_t pos = 0;
  while (!bad && pos <= name.size()) {
    size_t slash = name.find('/', pos);
    size_t end = slash == std::string_view::npos ? name.size() : slash;
    if (name.substr(pos, end - pos) == "..") bad = true;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  if (bad) throw Exception(std::string(protocol::kNameClimbsOut));
  if (hasControlCharacter(name)) throw Exception("filename contains control-characters");
}

bool hasControlCharacter(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return true;
  }
  return false;
}

std::vector<std::string> pathComponents(std::string_view name) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= name.size()) {
    size_t slash = name.find('/', pos);
    size_t end = slash == std::string_view::npos ? name.size() : slash;
    std::string_view part = name.substr(pos, end - pos);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return parts;
}

std::string joinBelow(const std::string& base, const std::vector<std::string>& parts, size_t count) {
  std::string path = base;
  for (size_t i = 0; i < count && i < parts.size(); ++i) path += "/" + parts[i];
  return path;
}

bool isRealDirectory(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool makeDirectories(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  // Most calls find the directory there: one call, no walk from the root.
  if (::mkdir(path.c_str(), mode) != 0) {
    if (errno == ENOENT) {
      const PathParts parts = splitPath(path);
      if (!parts.hasSlash || parts.dir.empty() || !makeDirectories(std::string(parts.dir), mode))
        return false;
      if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return false;
    } else if (errno != EEXIST) {
      return false;
    }
  }
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool makeDirectoriesBelow(const std::string& base, const std::vector<std::string>& parts, size_t count) {
  std::string path = base;
  for (size_t i = 0; i < count && i < parts.size(); ++i) {
    path += "/" + parts[i];
    // An existing component costs one lstat; a link or a file stops the
    // walk before anything is made below it.
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return false;
      continue;
    }
    if (::mkdir(path.c_str(), 0700) != 0 && (errno != EEXIST || !isRealDirectory(path))) return false;
  }
  return true;
}

bool linkBelow(const std::string& base, const std::vector<std::string>& parts, size_t count) {
  std::string path = base;
  for (size_t i = 0; i < count && i < parts.size(); ++i) {
    path += "/" + parts[i];
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return false;  // the rest does not exist yet
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

void removeTree(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  std::vector<std::string> names;
  if (readDirectory(path, &names))
    for (const std::string& n : names) removeTree(path + "/" + n);
  ::rmdir(path.c_str());
}

long trackNumber(std::string_view name) {
  if (name.substr(0, 5) != "track") return -1;
  name.remove_prefix(5);
  // The digits follow "track" at once (readInteger alone would take blanks
  // and a sign first); whatever follows them is the suffix.
  if (name.empty() || name[0] < '0' || name[0] > '9') return -1;
  std::optional<int64_t> n = readInteger(name, 0, 1000000000L);
  return n ? static_cast<long>(*n) : -1;
}

int64_t storedKB(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return kiB(static_cast<int64_t>(st.st_size));
  if (!S_ISDIR(st.st_mode)) return 0;
  int64_t sum = 0;
  std::vector<std::string> names;
  if (readDirectory(path, &names))
    for (const std::string& n : names) sum = saturatingAdd(sum, storedKB(path + "/" + n));
  return sum;
}

int64_t allocatedBytes(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return 0;
  int64_t sum = static_cast<int64_t>(st.st_blocks) * 512;
  if (!S_ISDIR(st.st_mode)) return sum;
  std::vector<std::string> names;
  if (readDirectory(path, &names))
    for (const std::string& n : names) sum += allocatedBytes(path + "/" + n);
  return sum;
}

}  // namespace orv
