// Fuzzes the search for and reading of the first MP3 frame header on a
// file in the process's scratch directory, and the listing note made from it.
#include "base/exception.h"
#include "fuzz/fuzz_support.h"
#include "store/audio_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = orv::fuzz::scratch().file("track.mp3");
  orv::fuzz::writeBytes(path, orv::fuzz::bytesOf(data, size));
  try {
    orv::MP3Info info = orv::inspectMP3(path);
    if (info.skipped < 0 || info.skipped > static_cast<int64_t>(size)) std::abort();
    (void)orv::playingSeconds(info.fileSize, info.bytesPerSecond());
  } catch (const orv::Exception&) {
  }
  (void)orv::audioNote(path, "track.mp3");
  return 0;
}
