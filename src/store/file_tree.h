// File-tree helpers of the spool: creating and deleting directory trees
// without following symbolic links, splitting client names into safe path
// components, and the rounding of byte counts into KiB and blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv {

// KiB of `bytes`, rounded up; 0 for bytes <= 0.
inline int64_t kiB(int64_t bytes) { return bytes <= 0 ? 0 : (bytes - 1) / 1024 + 1; }
// File-system blocks of `bytes`, rounded up; 0 for bytes <= 0.
inline int64_t blocksOf(int64_t bytes, int64_t blockSize) {
  return bytes <= 0 ? 0 : (bytes - 1) / blockSize + 1;
}

// Throws "filename contains ../" when `name` contains "../" or has a ".."
// component anywhere (also a trailing "/.." or the name ".." itself), and
// "filename contains control-characters" when a decoded escape put one in.
void checkPath(std::string_view name);
// True when `text` holds a character with a code below 32 or the code 127.
bool hasControlCharacter(std::string_view text);

// The components of a relative name, without empty and "." components.
// Names must have passed checkPath.
std::vector<std::string> pathComponents(std::string_view name);

// Creates `path` and its missing parents with `mode` (like mkdir -p).
// True when `path` is a directory afterwards.
bool makeDirectories(const std::string& path, unsigned mode);
// Creates the directories `base`/parts[0]/.../parts[count-1] below the
// existing `base`. Fails (false) when one of them exists as anything but a
// real directory: a symbolic link among them is never followed, and nothing
// is created below it (only components after the existing ones are made).
bool makeDirectoriesBelow(const std::string& base, const std::vector<std::string>& parts, size_t count);
// True when some directory `base`/parts[0]/... (the first `count` parts)
// exists as a symbolic link.
bool linkBelow(const std::string& base, const std::vector<std::string>& parts, size_t count);
// `base` + "/" + the first `count` parts joined with "/".
std::string joinBelow(const std::string& base, const std::vector<std::string>& parts, size_t count);

// Deletes `path`: unlinks it when it is no directory (a link is never
// followed), otherwise deletes its entries and then the directory. Errors
// are ignored.
void removeTree(const std::string& path);

// The number of a track entry "track<digits><suffix>" of a session
// directory, or -1.
long trackNumber(std::string_view name);

// KiB that the data under `path` takes as the store accounts it: every
// regular file counts its size in KiB, rounded up; links are not followed
// and count nothing, nor do directories themselves.
int64_t storedKB(const std::string& path);
// Bytes of disk that `path` and everything below it take (links are not
// followed): what deleting it gives back to the file system.
int64_t allocatedBytes(const std::string& path);


// True when `path` (not followed) is a real directory.
bool isRealDirectory(const std::string& path);

}  // namespace orv
