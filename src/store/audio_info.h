// Inspection of audio files for directory listings: the first frame header
// of an MP3 file and the canonical 44-byte header of a WAV file, and the
// playing times made from them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orv {

struct MP3Info {
  int version = 0;     // MPEG version: 1, or 2 for the low sample rates
  int layer = 0;       // 1, 2 or 3; 0 for the reserved layer code
  int bitRate = 0;     // kbit/s; 1 for free format, 0 for the reserved layer
  int sampleRate = 0;  // Hz; -1 for the reserved code
  int channels = 0;    // 1 (mono) or 2
  int64_t skipped = 0;   // bytes before the first frame header
  int64_t fileSize = 0;  // 0 when the status cannot be read
  int64_t bytesPerSecond() const { return 125 * int64_t{bitRate}; }
};

struct WAVInfo {
  int formatTag = 0;
  int channels = 0;
  int64_t sampleRate = 0;
  int64_t byteRate = 0;
  int blockAlign = 0;
  int64_t dataSize = 0;
};

// The first MPEG audio frame header of the file at `path`. Throws
// "Cannot open <path>" (also for anything but a regular file, which could
// block or never end) and "is not a MP3".
MP3Info inspectMP3(const std::string& path);
// The header fields of the WAV file at `path`, taken in the canonical
// layout. Throws "Cannot open <path>", "is not a WAV" and "has an invalid
// format" (a format tag other than PCM).
WAVInfo inspectWAV(const std::string& path);

// Whole seconds of `size` bytes at `bytesPerSecond`; 0 when the rate is 0.
int64_t playingSeconds(int64_t size, int64_t bytesPerSecond);

// The note a listing shows behind an audio file: " MP3 <seconds>" for a
// name ending in ".mp3" or ".MP3", " WAV <seconds>" for ".wav" or ".WAV";
// empty for other names and for files that fail the inspection.
std::string audioNote(const std::string& path, std::string_view name);

}  // namespace orv
