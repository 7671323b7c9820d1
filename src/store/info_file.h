// The session info file "Orvane.info": the three counters of a session kept
// between openings. Its presence is what makes a spool directory a session.
#pragma once

#include <cstdint>
#include <string>

namespace orv {

inline constexpr const char* kInfoFileName = "Orvane.info";
// Present in the directory of a temporary session (one that lives only as
// long as its connection): a session the store finds with it at start-up
// belongs to a connection that has ended and is removed.
inline constexpr const char* kTemporaryMarkName = "Orvane.temporary";
// The bytes of a putFile while they arrive, beside the tracks so that no
// image of a track ever holds them; renamed into the track once whole.
inline constexpr const char* kUploadFileName = "Orvane.upload";
// While a track is written in place (a piece of a WAV or image track, an
// MP3 track until its conversion ends): "<track entry> <length>\n", the
// length to cut the track back to (0: remove it) when the daemon ends
// before the write is whole.
inline constexpr const char* kTrackJournalName = "Orvane.track";

struct SessionCounts {
  int files = 0;
  int tracks = 0;
  int64_t sizeKB = 0;
};

// The info file path of a session directory.
std::string infoFilePath(const std::string& sessionDir);
// True when the info file's status can be read.
bool isSession(const std::string& sessionDir);
// Creates the directory with missing parents (mode 0700) and an empty info
// file; throws "internal error: Cannot create infofile.".
void createInfoFile(const std::string& sessionDir);
// Reads the counters (missing keys read as 0); throws "internal error:
// Cannot read sessionInfo." when the file cannot be opened.
SessionCounts readInfoFile(const std::string& sessionDir);
// Only the size; throws "internal error: can't read sessionInfo".
int64_t sessionSizeKB(const std::string& sessionDir);
// Rewrites the file from the counters. A file that cannot be written is
// left as it is, silently.
void writeInfoFile(const std::string& sessionDir, const SessionCounts& counts);

// The text written for `counts`.
std::string renderInfoFile(const SessionCounts& counts);
// The counters read from `text`, starting from `counts`.
SessionCounts parseInfoFile(const std::string& text, SessionCounts counts = {});

}  // namespace orv
