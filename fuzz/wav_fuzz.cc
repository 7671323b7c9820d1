// Fuzzes the WAV header inspection on a file in the process's scratch
// directory, and the listing note made from it.
#include "base/exception.h"
#include "fuzz/fuzz_support.h"
#include "store/audio_info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = orv::fuzz::scratch().file("track.wav");
  orv::fuzz::writeBytes(path, orv::fuzz::bytesOf(data, size));
  try {
    orv::WAVInfo info = orv::inspectWAV(path);
    (void)orv::playingSeconds(info.dataSize, info.byteRate);
  } catch (const orv::Exception&) {
  }
  (void)orv::audioNote(path, "track.wav");
  return 0;
}
