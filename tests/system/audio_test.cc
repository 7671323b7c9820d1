// Audio discs end to end: `pelorin burn` of MP3 and WAV files onto the
// virtual drive, an MP3 sent in two pieces, bogus MP3 data that fails
// without putting the connection out of step, and the playing times that
// `list` shows for the audio files of the export folder. The fixtures (a
// sine, MP3 files encoded from it by lame, random bytes) are made per test.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/testutil.h"
#include "client/client.h"
#include "tests/system/sandbox.h"
#include "tests/system/support.h"

namespace orv {
namespace {

namespace fs = std::filesystem;
using testutil::sinePcm;

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
  return v;
}

// The canonical 44-byte header before `pcm`: CD audio unless told otherwise.
std::string wavFile(const std::string& pcm, uint32_t rate = 44100, uint32_t channels = 2) {
  return testutil::wavHeader(static_cast<uint32_t>(pcm.size()), rate, channels) + pcm;
}

// The audio files of one test, in a temporary folder: WAV files of a sine,
// MP3 files made from them by lame at 128 kbit/s, and mpg123's own decoding
// of each MP3 with the server's arguments, which is what its track must hold.
class AudioFiles {
 public:
  static bool toolsThere() { return !findProgram("lame").empty() && !findProgram("mpg123").empty(); }

  std::string path(const std::string& name) const { return dir_.file(name); }

  // A WAV file of `seconds` of sine; its samples.
  std::string wav(const std::string& name, double seconds, int seed) const {
    std::string pcm = sinePcm(seconds, seed);
    std::ofstream(path(name), std::ios::binary) << wavFile(pcm);
    return pcm;
  }
  // An MP3 file of `seconds` of sine; the samples mpg123 makes of it.
  std::string mp3(const std::string& name, double seconds, int seed) const {
    wav(name + ".source.wav", seconds, seed);
    int status = -1;
    capture("lame --silent -b 128 " + shellQuote(path(name + ".source.wav")) + " " + shellQuote(path(name)),
            &status);
    EXPECT_EQ(status, 0) << "lame " << name;
    fs::remove(path(name + ".source.wav"));
    return capture("mpg123 -q '-r 44100' -s --stereo - < " + shellQuote(path(name)));
  }
  // `bytes` random bytes: no MP3 at all.
  void noise(const std::string& name, size_t bytes) const {
    std::mt19937 random(20240611);
    std::string data(bytes, '\0');
    for (char& c : data) c = static_cast<char>(random() & 0xFF);
    std::ofstream(path(name), std::ios::binary) << data;
  }
  std::string read(const std::string& name) const { return testutil::readText(path(name)); }

 private:
  testutil::TempDir dir_;
};

// A daemon on the virtual drive, its discs read back from the output folder.
struct AudioBox {
  AudioBox() : box(options()) {}
  static SandboxOptions options() {
    SandboxOptions o;
    o.config = {"verify = off"};
    return o;
  }

  // The audio discs the autoloader filed: each a folder of tracks.
  std::vector<std::string> audioDiscs() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(box.path("vdrive/out"), ec))
      if (e.is_directory()) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The tracks of a filed disc, in order.
  static std::vector<std::string> tracks(const std::string& disc) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(disc)) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  // A client at protocol level 4 with a new session.
  Client session() const { return openSession(box, {}, {}); }

  Sandbox box;
};

// Checks that a track of the disc holds `pcm`, padded with zeros to whole
// 2352-byte sectors, behind a header whose sizes match.
void expectTrack(const std::string& track, const std::string& pcm, const std::string& what) {
  const std::string wav = testutil::readText(track);
  ASSERT_GE(wav.size(), 44u) << what;
  const size_t padded = (pcm.size() + 2351) / 2352 * 2352;
  EXPECT_EQ(le32(wav, 40), padded) << what;
  EXPECT_EQ(le32(wav, 4), padded + 36) << what;
  ASSERT_EQ(wav.size(), 44 + padded) << what;
  EXPECT_TRUE(wav.compare(44, pcm.size(), pcm) == 0) << what << ": the samples differ";
  EXPECT_EQ(wav.find_first_not_of('\0', 44 + pcm.size()), std::string::npos) << what << ": the padding";
}

#define REQUIRE_AUDIO_TOOLS()                                                \
  if (!haveVirtualDrive()) GTEST_SKIP() << "the virtual drive is not built"; \
  if (!AudioFiles::toolsThere()) GTEST_SKIP() << "lame and mpg123 are needed"

TEST(AudioDiscTest, PelorinBurnsTwoMp3FilesAndAWavFileAsThreeTracks) {
  REQUIRE_AUDIO_TOOLS();
  AudioBox b;
  AudioFiles files;
  const std::string first = files.mp3("first.mp3", 2, 1);
  const std::string second = files.mp3("second.MP3", 1.5, 2);
  // Above one piece: the WAV goes up as "wav" and then "continue".
  const std::string third = files.wav("third.wav", 7, 3);
  ASSERT_GT(files.read("third.wav").size(), 1u << 20);
  ASSERT_GT(first.size(), 0u);
  ASSERT_GT(second.size(), 0u);

  int status = -1;
  std::string out = b.box.pelorin("burn --verbose " + shellQuote(files.path("first.mp3")) + " " +
                                      shellQuote(files.path("second.MP3")) + " " + shellQuote(files.path("third.wav")),
                                  &status);
  ASSERT_EQ(status, 0) << out;
  EXPECT_NE(out.find("done: cdrecord success"), std::string::npos) << out;

  std::vector<std::string> discs = b.audioDiscs();
  ASSERT_EQ(discs.size(), 1u) << out;
  std::vector<std::string> tracks = AudioBox::tracks(discs[0]);
  ASSERT_EQ(tracks.size(), 3u) << joined(tracks);
  expectTrack(tracks[0], first, "track 1 (first.mp3)");
  expectTrack(tracks[1], second, "track 2 (second.MP3)");
  expectTrack(tracks[2], third, "track 3 (third.wav)");

  // The WAV went up as a first piece of 1 MiB and the rest.
  const size_t wavSize = files.read("third.wav").size();
  const std::string log = b.box.logText();
  EXPECT_NE(log.find("command: <putTrack wav 1048576>"), std::string::npos);
  EXPECT_NE(log.find(format("command: <putTrack continue %zu>", wavSize - (1u << 20))), std::string::npos);
}

TEST(AudioDiscTest, PelorinTakesTheTrackTypeFromAnOption) {
  REQUIRE_AUDIO_TOOLS();
  AudioBox b;
  AudioFiles files;
  const std::string song = files.mp3("song.bin", 1, 4);
  const std::string raw = files.wav("take", 1, 5);
  int status = -1;
  std::string out = b.box.pelorin(
      "burn --mp3 " + shellQuote(files.path("song.bin")) + " --wav " + shellQuote(files.path("take")), &status);
  ASSERT_EQ(status, 0) << out;
  std::vector<std::string> discs = b.audioDiscs();
  ASSERT_EQ(discs.size(), 1u) << out;
  std::vector<std::string> tracks = AudioBox::tracks(discs[0]);
  ASSERT_EQ(tracks.size(), 2u) << joined(tracks);
  expectTrack(tracks[0], song, "--mp3 song.bin");
  expectTrack(tracks[1], raw, "--wav take");

  // A folder is no track, and tracks do not go with data files.
  struct {
    std::string args, error;
  } refused[] = {
      {"--mp3 " + shellQuote(files.path("")), "is not a file"},
      {shellQuote(files.path("song.bin")) + " --wav " + shellQuote(files.path("take")), "cannot share a disc"},
  };
  for (const auto& r : refused) {
    out = b.box.pelorin("burn " + r.args, &status);
    EXPECT_NE(status, 0) << r.args;
    EXPECT_NE(out.find(r.error), std::string::npos) << r.args << ": " << out;
  }
}

TEST(AudioDiscTest, Mp3SentInTwoPiecesIsOneTrack) {
  REQUIRE_AUDIO_TOOLS();
  AudioBox b;
  AudioFiles files;
  // Over 1 MiB of samples, so that cdrecord's whole-MB progress figures move.
  const std::string pcm = files.mp3("piece.mp3", 7, 6);
  const std::string mp3 = files.read("piece.mp3");
  // A cut in the middle of a frame.
  const size_t cut = mp3.size() / 2 + 7;
  Client c = b.session();
  EXPECT_EQ(c.putTrack("mp3", mp3.substr(0, cut)).finalLine(), "OK file stored");
  EXPECT_EQ(c.putTrack("continue", mp3.substr(cut)).finalLine(), "OK file stored");
  EXPECT_EQ(c.command("noop").finalLine(), "OK ") << "the connection is in step";
  Reply r = c.command("burnSession");
  ASSERT_TRUE(r.ok()) << joined(r.lines);

  std::vector<std::string> discs = b.audioDiscs();
  ASSERT_EQ(discs.size(), 1u);
  std::vector<std::string> tracks = AudioBox::tracks(discs[0]);
  ASSERT_EQ(tracks.size(), 1u) << joined(tracks);
  expectTrack(tracks[0], pcm, "piece.mp3 in two pieces");

  // The progress hints count the run in cdrecord's whole MB and end at its total.
  std::vector<std::string> progress;
  for (const std::string& h : r.texts("HINT"))
    if (h.rfind("Track 01: ", 0) == 0) progress.push_back(h);
  ASSERT_FALSE(progress.empty()) << joined(r.lines);
  EXPECT_EQ(progress.back(), "Track 01: 1 of 1") << joined(progress);
}

TEST(AudioDiscTest, BogusMp3FailsCleanlyAndTheConnectionStaysInStep) {
  REQUIRE_AUDIO_TOOLS();
  AudioBox b;
  AudioFiles files;
  files.noise("bogus.mp3", 300000);
  const std::string bogus = files.read("bogus.mp3");
  const std::string good = files.wav("good.wav", 1, 7);

  Client c = b.session();
  struct {
    const char* type;
    std::string data;
    const char* reply;
  } cases[] = {
      {"mp3", bogus, "ERR error_converting_MP3_to_WAV"},
      // The rest of a failed conversion fails the same way and is read all the same.
      {"continue", bogus.substr(0, 100000), "ERR error_converting_MP3_to_WAV"},
      {"wav", files.read("good.wav"), "OK file stored"},
  };
  for (const auto& k : cases) {
    EXPECT_EQ(c.putTrack(k.type, k.data).finalLine(), k.reply) << k.type;
    Reply noop = c.command("noop");
    EXPECT_EQ(joined(noop.lines), "OK \n") << "after putTrack " << k.type;
  }

  // pelorin reports the refusal, and no disc is written.
  int status = -1;
  std::string out = b.box.pelorin("burn " + shellQuote(files.path("bogus.mp3")), &status);
  EXPECT_EQ(status, 1) << out;
  EXPECT_NE(out.find("error_converting_MP3_to_WAV"), std::string::npos) << out;
  EXPECT_TRUE(b.audioDiscs().empty());
  EXPECT_EQ(c.command("noop").finalLine(), "OK ");
}

// Tracks that would give a disc that plays nothing, or noise: an MP3 that
// decodes to no samples and a WAV that is only its header fail the burn
// before any writing, naming the track; a 22 kHz mono WAV is refused by
// the writing tool (the virtual drive's cdrecord, as the real one does).
TEST(AudioDiscTest, TracksWithoutCdAudioFailTheBurn) {
  REQUIRE_AUDIO_TOOLS();
  AudioBox b;
  AudioFiles files;
  files.noise("tiny.mp3", 1000);
  const std::string good = wavFile(sinePcm(1, 3));
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> tracks;  // type, data
    const char* error;  // the start of the burn's error
  } cases[] = {
      {"noise as MP3", {{"mp3", files.read("tiny.mp3")}}, "track 1 holds no audio"},
      {"a header only", {{"wav", good}, {"wav", wavFile("")}}, "track 2 holds no audio"},
      {"22 kHz mono", {{"wav", wavFile(sinePcm(1, 4).substr(0, 44100), 22050, 1)}}, ""},
  };
  for (const Case& k : cases) {
    Client c = b.session();
    for (const auto& [type, data] : k.tracks) ASSERT_EQ(c.putTrack(type, data).finalLine(), "OK file stored") << k.name;
    Reply r = c.command("burnSession");
    EXPECT_FALSE(r.ok()) << k.name << ": " << joined(r.lines);
    EXPECT_EQ(r.text().rfind(k.error, 0), 0u) << k.name << ": " << r.finalLine();
    if (*k.error)
      EXPECT_TRUE(r.texts("HINT").empty()) << k.name << ": nothing was to start: " << joined(r.lines);
    else
      EXPECT_NE(joined(r.lines).find("Inappropriate audio coding"), std::string::npos) << joined(r.lines);
    EXPECT_EQ(c.command("noop").finalLine(), "OK ") << k.name;
  }
  EXPECT_TRUE(b.audioDiscs().empty());
}

TEST(AudioDiscTest, ListShowsThePlayingTimesOfMp3AndWavFiles) {
  REQUIRE_AUDIO_TOOLS();
  AudioBox b;
  AudioFiles files;
  files.mp3("song.mp3", 3, 8);
  files.wav("take.WAV", 5, 9);
  const std::string music = b.box.path("export/music");
  fs::create_directories(music + "/more");
  fs::copy_file(files.path("song.mp3"), music + "/song.mp3");
  fs::copy_file(files.path("take.WAV"), music + "/take.WAV");
  b.box.write("export/music/notes.txt", "not audio");
  b.box.write("export/music/text.mp3", "no frame header here");
  b.box.write("export/music/short.wav", "RIFF");

  const long long mp3Size = static_cast<long long>(fs::file_size(music + "/song.mp3"));
  const long long wavSize = static_cast<long long>(fs::file_size(music + "/take.WAV"));
  // lame's first frame holds its tag; at 128 kbit/s, 16 000 bytes a second.
  ASSERT_EQ(mp3Size / 16000, 3) << mp3Size;
  Client c = b.box.connect();
  Reply r = c.command("list music");
  ASSERT_EQ(r.finalLine(), "OK list done") << joined(r.lines);
  std::vector<std::string> hints = r.texts("HINT");
  // A folder's size is the file system's: it is compared by its other fields.
  auto folder = std::find_if(hints.begin(), hints.end(), [](const std::string& h) { return h.rfind("d ", 0) == 0; });
  ASSERT_NE(folder, hints.end()) << joined(hints);
  EXPECT_TRUE(folder->size() > 7 && folder->substr(folder->size() - 5) == " more") << *folder;
  hints.erase(folder);
  std::set<std::string> got(hints.begin(), hints.end());
  std::set<std::string> want = {
      format("f %lld song.mp3 MP3 3", mp3Size), format("f %lld take.WAV WAV 5", wavSize),
      "f 9 notes.txt", "f 20 text.mp3", "f 4 short.wav",
  };
  EXPECT_EQ(joined({got.begin(), got.end()}), joined({want.begin(), want.end()}));
}

}  // namespace
}  // namespace orv
