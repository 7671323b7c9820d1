// Test fixtures of audio tracks, made once per test binary in a temporary
// directory that is removed at exit: a generated sine as WAV, MP3 files
// encoded from it with lame (MPEG-1 and MPEG-2), mpg123's own decoding of
// them as the reference, and a file of random bytes. Header-only; tests only.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/sys.h"
#include "base/testutil.h"
#include "config/config.h"
#include "drive/process.h"

namespace orv::testing {

// A stereo 16-bit WAV file of `seconds` at 44 100 Hz: 440 Hz left, 660 Hz right.
inline void writeSineWav(const std::string& path, int seconds) {
  const std::string data = testutil::sinePcm(seconds);
  std::ofstream(path, std::ios::binary) << testutil::wavHeader(static_cast<uint32_t>(data.size())) << data;
}

// Runs `program` with `args`; its result (see Process::getResult).
inline int runTool(const Config& config, const std::string& program, const std::vector<std::string>& args) {
  Process p(config, program);
  for (const std::string& a : args) p.addArg("%s", a.c_str());
  return p.run();
}

// The raw samples mpg123 makes of `mp3` with the server's own arguments.
inline std::string decodeWithMpg123(const Config& config, const std::string& mp3) {
  Process p(config, "mpg123");
  for (const char* a : {"-q", "-r 44100", "-s", "--stereo", "-"}) p.addArg("%s", a);
  p.setInput(openFile(mp3, O_RDONLY));
  p.start(std::string(), true);
  std::string pcm;
  char buf[65536];
  while (p.waitIO() != 0) {
    ssize_t n = p.readOutput(buf, sizeof buf);
    if (n > 0) {
      pcm.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EAGAIN) {
      break;
    }
  }
  p.getResult();
  return pcm;
}

struct AudioFixtures {
  testutil::TempDir dir;
  bool available = false;           // lame and mpg123 are installed and worked
  std::string mpeg1, mpeg2, bogus;  // paths
  std::string mpeg1Pcm, mpeg2Pcm;   // mpg123's decoding of them
};

// Built on first use: a 30-second 128 kbit/s MPEG-1 Layer III stereo file
// (its samples, 5 MiB, exceed 1 MiB even after what the pipes can hold
// ahead), a 3-second 64 kbit/s MPEG-2 Layer III mono
// file at 22 050 Hz, and 1 MiB of random bytes. Like the server, the tests
// ignore SIGPIPE, so that writing to a converter that quit gives EPIPE.
inline const AudioFixtures& audioFixtures() {
  static const std::unique_ptr<AudioFixtures> fixtures = [] {
    ::signal(SIGPIPE, SIG_IGN);
    auto f = std::make_unique<AudioFixtures>();
    Config config;
    f->mpeg1 = f->dir.file("mpeg1.mp3");
    f->mpeg2 = f->dir.file("mpeg2.mp3");
    f->bogus = f->dir.file("bogus.mp3");
    std::mt19937 random(20240611);
    std::string noise(1 << 20, '\0');
    for (char& c : noise) c = static_cast<char>(random() & 0xFF);
    std::ofstream(f->bogus, std::ios::binary) << noise;
    if (testutil::findProgram("lame").empty() || testutil::findProgram("mpg123").empty()) return f;
    std::string wav30 = f->dir.file("sine30.wav"), wav3 = f->dir.file("sine3.wav");
    writeSineWav(wav30, 30);
    writeSineWav(wav3, 3);
    if (runTool(config, "lame", {"--silent", "-b", "128", "-m", "j", wav30, f->mpeg1}) != 0) return f;
    if (runTool(config, "lame", {"--silent", "--resample", "22.05", "-b", "64", "-m", "m", wav3, f->mpeg2}) !=
        0)
      return f;
    f->mpeg1Pcm = decodeWithMpg123(config, f->mpeg1);
    f->mpeg2Pcm = decodeWithMpg123(config, f->mpeg2);
    f->available = !f->mpeg1Pcm.empty() && !f->mpeg2Pcm.empty();
    return f;
  }();
  return *fixtures;
}

}  // namespace orv::testing
