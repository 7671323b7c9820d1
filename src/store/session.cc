// Session content: tracks, files, directories and links in a session
// directory, and the walk over its tracks.
#include "store/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>

#include "base/exception.h"
#include "base/format.h"
#include "base/log.h"
#include "base/string.h"
#include "base/sys.h"
#include "store/file_tree.h"
#include "store/store.h"

namespace orv {

namespace {

Exception error(const char* text) { return Exception(std::string(text)); }

bool isMp3(std::string_view type) { return equalsIgnoreCase(type, "mp3"); }

// The number of a track entry "track<digits><suffix>", or -1.
long trackNumber(std::string_view name) {
  if (!startsWith(name, "track")) return -1;
  name.remove_prefix(5);
  long n = 0;
  size_t i = 0;
  for (; i < name.size() && std::isdigit(static_cast<unsigned char>(name[i])); ++i) {
    n = n * 10 + (name[i] - '0');
    if (n > 1000000000L) return -1;
  }
  return i == 0 ? -1 : n;
}

}  // namespace

Session::Session(Store& store, int connection, std::string id, std::string directory)
    : store_(store), connection_(connection), id_(std::move(id)), directory_(std::move(directory)) {
  if (isSession(directory_)) {
    counts_ = readInfoFile(directory_);
  } else {
    createInfoFile(directory_);
  }
}

Session::~Session() {
  closeMP3Track();
  writeInfoFile(directory_, counts_);
  store_.unregister(*this);
  if (store_.settings().removeSessions) {
    try {
      store_.removeSession(id_);
    } catch (const Exception& e) {
      // Another connection opened it meanwhile; it stays stored.
      log().note(3, "Session::~Session: %s", e.message().c_str());
    }
  }
}

int Session::newTrack(std::string_view type) {
  closeMP3Track();
  if (isMp3(type)) throw error("no MP3 support");
  const char* suffix = "";
  if (equalsIgnoreCase(type, "image") || equalsIgnoreCase(type, "iso")) {
    suffix = ".iso";
  } else if (equalsIgnoreCase(type, "wav")) {
    suffix = ".wav";
  }
  ++counts_.tracks;
  currentTrack_ = directory_ + format("/track%03d%s", counts_.tracks, suffix);
  trackIndex_ = counts_.tracks;
  return counts_.tracks;
}

void Session::ensureDataTree() {
  // A track that is a link (linkTrack) counts as no data tree, so that no
  // name below it can lead out of the spool.
  if (!currentTrack_ || !isRealDirectory(*currentTrack_)) newTrack("dir");
}

void Session::putFile(InputStream& in, std::string_view name, int64_t count, unsigned mode,
                      std::time_t mtime) {
  StreamSource source(in);
  putFile(source, name, count, mode, mtime);
}

void Session::putTrack(InputStream& in, int64_t count) {
  StreamSource source(in);
  putTrack(source, count);
}

void Session::putFile(ByteSource& in, std::string_view name, int64_t count, unsigned mode,
                      std::time_t mtime) {
  try {
    checkPath(name);
  } catch (const Exception&) {
    discardBytes(in, count);
    throw;
  }
  ensureDataTree();
  std::vector<std::string> parts = pathComponents(name);
  const std::string& track = *currentTrack_;
  // Parent directories of the file: none of them may be a link, and the
  // name must leave something below the track itself.
  size_t parents = parts.empty() ? 0 : parts.size() - 1;
  if (parts.empty() || linkBelow(track, parts, parents) ||
      !(makeDirectories(track, 0700) && makeDirectoriesBelow(track, parts, parents))) {
    discardBytes(in, count);
    throw error("cannot store file");
  }
  std::string path = joinBelow(track, parts, parts.size());
  removeTree(path);
  Fd fd = openFile(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) {
    discardBytes(in, count);
    log().note(3, "Session::putFile: fopen");
    throw error("cannot store file");
  }
  try {
    copyData(in, fd.get(), count);
  } catch (const Exception&) {
    discardBytes(in, count);  // copyData leaves in `count` what it has not read
    throw;
  }
  ++counts_.files;
  ::fchmod(fd.get(), mode & 0777);
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::futimens(fd.get(), times);
}

void Session::copyData(ByteSource& in, int fd, int64_t& count) {
  if (counts_.sizeKB + kiB(count) > store_.maxKBPerSession()) throw error("session to big");
  if (fd < 0) throw error("fileno");
  if (count > 0 && buffer_.empty()) buffer_.resize(kUploadBlock);
  while (count > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(count, static_cast<int64_t>(buffer_.size())));
    size_t got = readFull(in, buffer_.data(), want);
    count -= static_cast<int64_t>(got);
    if (got < want) throw error("unexpected end of inStream");
    counts_.sizeKB += kiB(static_cast<int64_t>(got));
    store_.writeData(buffer_.data(), got, fd);
  }
}

void Session::putTrack(ByteSource& in, int64_t count) {
  Fd fd;
  // O_NOFOLLOW: a linked track (a file in exportDir) is never appended to.
  if (currentTrack_) fd = openFile(*currentTrack_, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
  if (!fd) {
    discardBytes(in, count);
    throw error("cannot store track");
  }
  try {
    copyData(in, fd.get(), count);
  } catch (const Exception&) {
    discardBytes(in, count);
    throw;
  }
}

void Session::linkTrack(const std::string& source, std::string_view type) {
  if (isMp3(type)) throw error("no MP3 support");
  newTrack(type);
  if (::symlink(source.c_str(), currentTrack_->c_str()) != 0) {
    log().note(3, "Session::linkTrack: symlink %s: %s", source.c_str(), errnoText(errno).c_str());
    throw error("cannot store track");
  }
}

void Session::linkFile(const std::string& target, std::string_view name) {
  checkPath(name);
  ensureDataTree();
  std::vector<std::string> parts = pathComponents(name);
  const std::string& track = *currentTrack_;
  size_t parents = parts.empty() ? 0 : parts.size() - 1;
  if (parts.empty() || linkBelow(track, parts, parents) || !makeDirectories(track, 0700) ||
      !makeDirectoriesBelow(track, parts, parents))
    return;
  ::symlink(target.c_str(), joinBelow(track, parts, parts.size()).c_str());
}

void Session::mkdir(std::string_view name, std::time_t mtime) {
  checkPath(name);
  ensureDataTree();
  std::vector<std::string> parts = pathComponents(name);
  const std::string& track = *currentTrack_;
  if (linkBelow(track, parts, parts.size()) || !makeDirectories(track, 0700) ||
      !makeDirectoriesBelow(track, parts, parts.size()))
    return;
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::utimensat(AT_FDCWD, joinBelow(track, parts, parts.size()).c_str(), times, AT_SYMLINK_NOFOLLOW);
}

std::optional<std::string> Session::firstTrack() {
  closeMP3Track();
  trackIndex_ = 0;
  return nextTrack();
}

std::optional<std::string> Session::nextTrack() {
  DIR* dir = ::opendir(directory_.c_str());
  if (!dir) return std::nullopt;
  std::optional<std::string> found;
  while (struct dirent* e = ::readdir(dir)) {
    if (trackNumber(e->d_name) == trackIndex_ + 1) {
      found = directory_ + "/" + e->d_name;
      break;
    }
  }
  ::closedir(dir);
  struct stat st;
  if (!found || ::stat(found->c_str(), &st) != 0) return std::nullopt;
  currentTrack_ = found;
  ++trackIndex_;
  return found;
}

}  // namespace orv
