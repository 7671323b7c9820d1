// One open session: the spool directory that holds what a client uploads
// for one disc (numbered tracks: data trees, WAV and image files, links),
// its counters, and the walk over its tracks for the burn engine.
//
// Used only by the thread of its connection; all spool writes go through
// the store (and its lock) block by block.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/info_file.h"
#include "store/upload.h"

namespace orv {

class InputStream;
class Store;

class Session {
 public:
  // Opens the directory of a stored session (reading its info file) or
  // creates it with an empty info file. Built by Store::createSession.
  Session(Store& store, int connection, std::string id, std::string directory);
  // Writes the info file, frees the slot and, with removeSessions, deletes
  // the stored session. Never throws.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return id_; }
  const std::string& directory() const { return directory_; }
  int connection() const { return connection_; }
  int files() const { return counts_.files; }
  int tracks() const { return counts_.tracks; }
  int64_t sizeKB() const { return counts_.sizeKB; }
  const SessionCounts& counts() const { return counts_; }
  const std::optional<std::string>& currentTrack() const { return currentTrack_; }

  // Starts the next track: "image"/"iso" give track%03d.iso, "wav"
  // track%03d.wav, any other word a data tree track%03d (any case).
  // Returns the new track number. "mp3" throws "no MP3 support" and
  // changes nothing. The file itself is made by the first write.
  int newTrack(std::string_view type);

  // Every operation that takes a byte count reads exactly that many bytes
  // from `in` (fewer only at the end of input), also when it fails.

  // Stores a file of `count` bytes at `name` in the data tree (a new data
  // track when the current track is none). Replaces whatever is there.
  // Throws "filename contains ../", "cannot store file", "session to big",
  // "unexpected end of inStream" and the write errors of the store.
  void putFile(ByteSource& in, std::string_view name, int64_t count, unsigned mode, std::time_t mtime);
  void putFile(InputStream& in, std::string_view name, int64_t count, unsigned mode, std::time_t mtime);
  // Appends `count` bytes to the current track. A track that is a link or a
  // directory is never written into: "cannot store track".
  void putTrack(ByteSource& in, int64_t count);
  void putTrack(InputStream& in, int64_t count);
  // A new track that is a symbolic link to the server-local `source`;
  // nothing is accounted. "mp3" throws "no MP3 support".
  void linkTrack(const std::string& source, std::string_view type);
  // A symbolic link at `name` in the data tree pointing to `target`.
  // Nothing is made below a link; link failures are ignored.
  void linkFile(const std::string& target, std::string_view name);
  // A directory (and its missing parents) at `name` in the data tree with
  // the modification time `mtime`. Nothing is made below a link.
  void mkdir(std::string_view name, std::time_t mtime);

  // The track walk: the path of track 1, then of the following tracks; none
  // after the last (or at a gap in the numbers).
  std::optional<std::string> firstTrack();
  std::optional<std::string> nextTrack();

  // Finishes an MP3 conversion; nothing to do until MP3 support exists.
  void closeMP3Track() {}

 private:
  void ensureDataTree();
  // Copies `count` bytes from `in` to `fd` through the store, lowering
  // `count` by what it has read.
  void copyData(ByteSource& in, int fd, int64_t& count);

  Store& store_;
  int connection_;
  std::string id_;
  std::string directory_;
  std::optional<std::string> currentTrack_;
  int trackIndex_ = 0;
  SessionCounts counts_;
  std::vector<char> buffer_;  // one upload block, allocated on first use
};

}  // namespace orv
