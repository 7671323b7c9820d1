// Tests of the inspection of MP3 and WAV files and of the playing-time notes
// of listings, on headers written by the test and on files made by lame.
#include "store/audio_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/testutil.h"
#include "store/audio_fixtures.h"
#include "store/mp3_decoder.h"

namespace orv {
namespace {

using testutil::errorOf;
using testutil::TempDir;

using testutil::writeText;

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s += static_cast<char>(b);
  return s;
}

TEST(InspectMP3Test, FirstFrameHeaderAfterJunk) {
  struct Case {
    const char* name;
    std::string data;
    int version, layer, bitRate, sampleRate, channels;
    int64_t skipped;
  } cases[] = {
      {"MPEG-1 layer III 128k", bytes({0xFF, 0xFB, 0x90, 0x64}), 1, 3, 128, 44100, 2, 0},
      {"after a tag", "ID3abc" + bytes({0xFF, 0xFB, 0x90, 0x64}), 1, 3, 128, 44100, 2, 6},
      {"0xFF then a low byte", bytes({0xFF, 0x12, 0xFF, 0xFB, 0x90, 0xC4}), 1, 3, 128, 44100, 1, 2},
      {"bit-rate index 15", bytes({0xFF, 0xFB, 0xF0, 0x00, 0xFF, 0xFB, 0x50, 0x00}), 1, 3, 64, 44100, 2, 4},
      {"MPEG-2 layer III mono", bytes({0xFF, 0xF3, 0x80, 0xC4}), 2, 3, 64, 22050, 1, 0},
      {"reserved sample rate", bytes({0xFF, 0xFB, 0x9C, 0x00}), 1, 3, 128, -1, 2, 0},
      {"MPEG-1 layer III 32 kHz", bytes({0xFF, 0xFB, 0x58, 0x00}), 1, 3, 64, 32000, 2, 0},
      {"MPEG-1 layer II top rate", bytes({0xFF, 0xFD, 0xE4, 0x00}), 1, 2, 384, 48000, 2, 0},
      {"MPEG-1 layer I", bytes({0xFF, 0xFF, 0xE0, 0x40}), 1, 1, 448, 44100, 2, 0},
      {"MPEG-2 layer I", bytes({0xFF, 0xF7, 0xE4, 0x00}), 2, 1, 256, 24000, 2, 0},
      {"MPEG-2 layer II", bytes({0xFF, 0xF5, 0x18, 0x00}), 2, 2, 8, 16000, 2, 0},
      {"free format", bytes({0xFF, 0xFB, 0x00, 0x00}), 1, 3, 1, 44100, 2, 0},
      {"reserved layer", bytes({0xFF, 0xF9, 0x90, 0x00}), 1, 0, 0, 44100, 2, 0},
  };
  TempDir dir;
  const std::string path = dir.file("a.mp3");
  for (const Case& c : cases) {
    writeText(path, c.data + std::string(1000, '\0'));
    MP3Info i = inspectMP3(path);
    EXPECT_EQ(i.version, c.version) << c.name;
    EXPECT_EQ(i.layer, c.layer) << c.name;
    EXPECT_EQ(i.bitRate, c.bitRate) << c.name;
    EXPECT_EQ(i.sampleRate, c.sampleRate) << c.name;
    EXPECT_EQ(i.channels, c.channels) << c.name;
    EXPECT_EQ(i.skipped, c.skipped) << c.name;
    EXPECT_EQ(i.fileSize, static_cast<int64_t>(c.data.size() + 1000)) << c.name;
    EXPECT_EQ(i.bytesPerSecond(), 125 * c.bitRate) << c.name;
  }
}

TEST(InspectMP3Test, FilesWithoutAFrameHeader) {
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"no sync", "abc" + bytes({0xFF, 0xEF, 0xFE, 0x7F, 0xFF})},
      {"header cut off", bytes({0xFF, 0xFB, 0x90})},
      {"bad bit rate at the end", bytes({0xFF, 0xFB, 0xF0})},
  };
  TempDir dir;
  for (const Case& c : cases) {
    writeText(dir.file("x.mp3"), c.data);
    EXPECT_EQ(errorOf([&] { inspectMP3(dir.file("x.mp3")); }), "is not a MP3") << c.name;
  }
  EXPECT_EQ(errorOf([&] { inspectMP3(dir.file("none.mp3")); }), "Cannot open " + dir.file("none.mp3"));
  EXPECT_EQ(errorOf([&] { inspectMP3(dir.path()); }), "Cannot open " + dir.path());
}

std::string wavHeader(uint32_t dataSize, std::function<void(std::string&)> change = nullptr) {
  auto a = makeWavHeader(dataSize);
  std::string h(a.data(), a.size());
  if (change) change(h);
  return h;
}

TEST(InspectWAVTest, CanonicalHeaderFieldsAndErrors) {
  TempDir dir;
  const std::string path = dir.file("a.wav");
  writeText(path, wavHeader(529200) + "samples");
  WAVInfo i = inspectWAV(path);
  EXPECT_EQ(i.formatTag, 1);
  EXPECT_EQ(i.channels, 2);
  EXPECT_EQ(i.sampleRate, 44100);
  EXPECT_EQ(i.byteRate, 176400);
  EXPECT_EQ(i.blockAlign, 4);
  EXPECT_EQ(i.dataSize, 529200);

  struct Case {
    const char* name;
    std::string data, error;
  } cases[] = {
      {"43 bytes", wavHeader(0).substr(0, 43), "is not a WAV"},
      {"RIFX", wavHeader(0, [](std::string& h) { h[3] = 'X'; }), "is not a WAV"},
      {"no WAVE", wavHeader(0, [](std::string& h) { h.replace(8, 4, "AVI "); }), "is not a WAV"},
      {"format tag 3", wavHeader(0, [](std::string& h) { h[20] = 3; }), "has an invalid format"},
      {"format tag 0x101", wavHeader(0, [](std::string& h) { h[21] = 1; }), "has an invalid format"},
  };
  for (const Case& c : cases) {
    writeText(path, c.data);
    EXPECT_EQ(errorOf([&] { inspectWAV(path); }), c.error) << c.name;
  }
  EXPECT_EQ(errorOf([&] { inspectWAV(dir.file("none.wav")); }), "Cannot open " + dir.file("none.wav"));
}

TEST(AudioNoteTest, PlayingTimesByNameAndContent) {
  TempDir dir;
  // 1 600 000 bytes at 128 kbit/s: 100 seconds.
  const std::string mp3 = bytes({0xFF, 0xFB, 0x90, 0x64}) + std::string(1600000 - 4, '\0');
  const std::string zeroRate = wavHeader(176400, [](std::string& h) { h.replace(28, 4, 4, '\0'); });
  struct Case {
    const char* name;
    std::string data, note;
  } cases[] = {
      {"song.mp3", mp3, " MP3 100"},
      {"SONG.MP3", mp3, " MP3 100"},
      {"song.Mp3", mp3, ""},  // only the two spellings count
      {"free.mp3", bytes({0xFF, 0xFB, 0x00, 0x00}) + std::string(996, '\0'), " MP3 8"},
      {"layer0.mp3", bytes({0xFF, 0xF9, 0x90, 0x00}), " MP3 0"},
      {"noise.mp3", "no frame here", ""},
      {"take.wav", wavHeader(176400 * 3 + 100), " WAV 3"},
      {"TAKE.WAV", wavHeader(176400 * 3 + 100), " WAV 3"},
      {"rate0.wav", zeroRate, " WAV 0"},
      {"short.wav", wavHeader(0).substr(0, 43), ""},
      {"float.wav", wavHeader(176400, [](std::string& h) { h[20] = 3; }), ""},
      {"take.mp3.txt", mp3, ""},
  };
  for (const Case& c : cases) {
    writeText(dir.file(c.name), c.data);
    EXPECT_EQ(audioNote(dir.file(c.name), c.name), c.note) << c.name;
  }
  std::filesystem::create_directory(dir.file("album.mp3"));
  EXPECT_EQ(audioNote(dir.file("album.mp3"), "album.mp3"), "");
  EXPECT_EQ(playingSeconds(100, 0), 0);
}

TEST(AudioNoteTest, FilesMadeByLame) {
  const auto& f = testing::audioFixtures();
  if (!f.available) GTEST_SKIP() << "lame or mpg123 is not installed";
  struct Case {
    const std::string& path;
    const char* name;
    int version, layer, bitRate, sampleRate, channels;
    const char* note;
  } cases[] = {
      {f.mpeg1, "a.mp3", 1, 3, 128, 44100, 2, " MP3 30"},
      {f.mpeg2, "b.mp3", 2, 3, 64, 22050, 1, " MP3 3"},
  };
  for (const Case& c : cases) {
    MP3Info i = inspectMP3(c.path);
    EXPECT_EQ(i.version, c.version) << c.name;
    EXPECT_EQ(i.layer, c.layer) << c.name;
    EXPECT_EQ(i.bitRate, c.bitRate) << c.name;
    EXPECT_EQ(i.sampleRate, c.sampleRate) << c.name;
    EXPECT_EQ(i.channels, c.channels) << c.name;
    EXPECT_EQ(audioNote(c.path, c.name), c.note) << c.name;
  }
}

}  // namespace
}  // namespace orv
