// Tests of MP3 tracks: conversion while the upload arrives (also in pieces
// and from a linked file), the WAV header written at the close, and the
// error paths, which always consume every announced byte.
#include "store/mp3_decoder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/sys.h"
#include "base/testutil.h"
#include "queues/fake_job_context.h"
#include "store/audio_fixtures.h"
#include "store/audio_info.h"
#include "store/file_tree.h"
#include "store/memory_source.h"
#include "store/session.h"
#include "store/spool_fixture.h"
#include "store/store.h"

namespace orv {
namespace {

using testing::audioFixtures;
using testing::FakeJobContext;
using testing::MemorySource;
using testutil::errorOf;
using testutil::readText;
using testutil::TempDir;
namespace fs = std::filesystem;

// Small reads, as from a socket, so that the decoder loops often.
constexpr size_t kSocketRead = 1500;

uint32_t le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s.at(at + static_cast<size_t>(i)));
  return v;
}

TEST(WavHeaderTest, DescribesCDAudioSamples) {
  const std::string h = [] {
    auto a = makeWavHeader(1000000);
    return std::string(a.data(), a.size());
  }();
  ASSERT_EQ(h.size(), 44u);
  struct Field {
    size_t offset, size;
    uint32_t value;
  } fields[] = {{4, 4, 1000036}, {16, 4, 16}, {20, 2, 1},  {22, 2, 2},      {24, 4, 44100},
                {28, 4, 176400}, {32, 2, 4},  {34, 2, 16}, {40, 4, 1000000}};
  for (const Field& f : fields) {
    uint32_t v = f.size == 4 ? le32(h, f.offset) : (le32(h, f.offset) & 0xFFFF);
    EXPECT_EQ(v, f.value) << "offset " << f.offset;
  }
  EXPECT_EQ(h.substr(0, 4), "RIFF");
  EXPECT_EQ(h.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(h.substr(36, 4), "data");
}

class MP3TrackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!audioFixtures().available) GTEST_SKIP() << "lame or mpg123 is not installed";
    open(16);
  }
  // A fresh store and session with `megabytes` per session.
  void open(int megabytes, const std::string& mpg123 = "mpg123") {
    session_.reset();
    store_.reset();
    fs::remove_all(root_.file("spool"));
    StoreSettings s = testing::spoolSettings(root_.file("spool"), megabytes, 1);
    s.mpg123Path = mpg123;
    s.toolConfig = &config_;
    fs::create_directories(s.spoolDir);
    store_ = std::make_unique<Store>(s);
    session_ = store_->createSession(ctx_, "u", "s", true);
  }
  std::string at(const std::string& rel) const { return session_->directory() + "/" + rel; }
  // The track's header must describe exactly the samples behind it.
  std::string samplesOf(const std::string& path) {
    std::string wav = readText(path);
    EXPECT_GE(wav.size(), 44u) << path;
    if (wav.size() < 44) return std::string();
    auto header = makeWavHeader(static_cast<uint32_t>(wav.size() - 44));
    EXPECT_EQ(wav.substr(0, 44), std::string(header.data(), header.size())) << path;
    return wav.substr(44);
  }

  TempDir root_;
  Config config_;
  FakeJobContext ctx_{1};
  std::unique_ptr<Store> store_;
  std::unique_ptr<Session> session_;
};

TEST_F(MP3TrackTest, UploadInTwoPiecesGivesOneWavTrack) {
  const std::string mp3 = readText(audioFixtures().mpeg1);
  const size_t first = 30001;
  MemorySource in(mp3 + "NEXT", kSocketRead);
  EXPECT_EQ(session_->newTrack("mp3"), 1);
  session_->putTrack(in, static_cast<int64_t>(first));
  EXPECT_EQ(in.left(), mp3.size() - first + 4);
  // During the upload the samples arrive in whole blocks.
  EXPECT_EQ(fs::file_size(at("track001.wav")) % MP3Decoder::kBufferSize, 0u);
  session_->putTrack(in, static_cast<int64_t>(mp3.size() - first));  // "continue"
  EXPECT_EQ(in.left(), 4u);
  EXPECT_TRUE(session_->convertingMP3());

  EXPECT_EQ(session_->firstTrack(), at("track001.wav"));  // finishes the track
  EXPECT_FALSE(session_->convertingMP3());
  const std::string pcm = samplesOf(at("track001.wav"));
  EXPECT_EQ(pcm.size(), audioFixtures().mpeg1Pcm.size());
  EXPECT_TRUE(pcm == audioFixtures().mpeg1Pcm) << "the samples differ from mpg123's own decoding";
  // Blocks of 4096 bytes, each accounted on its own, and the tail.
  const int64_t file = static_cast<int64_t>(pcm.size() + 44);
  EXPECT_EQ(session_->sizeKB(), file / 4096 * 4 + kiB(file % 4096));
  EXPECT_EQ(audioNote(at("track001.wav"), "track001.wav"), " WAV 30");
}

TEST_F(MP3TrackTest, LinkedMP3IsConvertedAndTracksStayInOrder) {
  const std::string exportDir = root_.file("export");
  fs::create_directories(exportDir);
  fs::copy_file(audioFixtures().mpeg2, exportDir + "/low rate.mp3");
  session_->newTrack("wav");
  MemorySource wav("RIFF", kSocketRead);
  session_->putTrack(wav, 4);
  session_->linkTrack(exportDir + "/low rate.mp3", "mp3");
  EXPECT_FALSE(fs::is_symlink(at("track002.wav")));
  session_->newTrack("mp3");  // closes track 2 first
  MemorySource third(readText(audioFixtures().mpeg1), kSocketRead);
  session_->putTrack(third, static_cast<int64_t>(third.left()));
  session_.reset();  // closing the session finishes track 3

  session_ = store_->createSession(ctx_, "u", "s", false);
  std::vector<std::string> walked;
  for (auto t = session_->firstTrack(); t; t = session_->nextTrack()) walked.push_back(*t);
  EXPECT_EQ(walked, (std::vector<std::string>{at("track001.wav"), at("track002.wav"), at("track003.wav")}));
  EXPECT_TRUE(samplesOf(at("track002.wav")) == audioFixtures().mpeg2Pcm);
  EXPECT_TRUE(samplesOf(at("track003.wav")) == audioFixtures().mpeg1Pcm);
  EXPECT_GE(session_->sizeKB(), kiB(static_cast<int64_t>(audioFixtures().mpeg2Pcm.size())));
}

TEST_F(MP3TrackTest, FailedPiecesConsumeEveryAnnouncedByte) {
  const std::string bogus = readText(audioFixtures().bogus);
  const std::string mp3 = readText(audioFixtures().mpeg1);
  struct Case {
    const char* name;
    std::string converter, data;
    int64_t count;
    std::string error;
  } cases[] = {
      {"random bytes", "mpg123", bogus, static_cast<int64_t>(bogus.size()), "error_converting_MP3_to_WAV"},
      {"no converter", root_.file("missing/mpg123"), mp3, static_cast<int64_t>(mp3.size()),
       "error_converting_MP3_to_WAV"},
      {"connection ends", "mpg123", mp3.substr(0, 20000), 40000, "unexpected end of inStream"},
  };
  for (const Case& c : cases) {
    open(16, c.converter);
    session_->newTrack("mp3");
    const bool complete = static_cast<int64_t>(c.data.size()) >= c.count;
    MemorySource in(c.data + (complete ? "NEXT" : ""), kSocketRead);
    EXPECT_EQ(errorOf([&] { session_->putTrack(in, c.count); }), c.error) << c.name;
    EXPECT_EQ(in.left(), complete ? 4u : 0u) << c.name;
    if (complete) {
      // Further pieces of a failed conversion fail the same way.
      MemorySource more(std::string(5000, 'x') + "NEXT", kSocketRead);
      EXPECT_EQ(errorOf([&] { session_->putTrack(more, 5000); }), c.error) << c.name;
      EXPECT_EQ(more.left(), 4u) << c.name;
    }
    session_->closeMP3Track();
    const std::string pcm = samplesOf(at("track001.wav"));
    // What the converter made of the bytes before the end stays in the track.
    if (!complete) {
      EXPECT_GT(pcm.size(), 0u) << c.name;
      EXPECT_TRUE(audioFixtures().mpeg1Pcm.compare(0, pcm.size(), pcm) == 0) << c.name;
    }
    EXPECT_EQ(session_->newTrack("wav"), 2) << c.name;  // the session goes on
  }
}

TEST_F(MP3TrackTest, SessionSizeLimitInMidTrack) {
  // 1 MiB: the samples exceed it long before the converter has taken the
  // whole file, so the limit strikes during the upload.
  open(1);
  const std::string mp3 = readText(audioFixtures().mpeg1);
  MemorySource in(mp3 + "NEXT", kSocketRead);
  session_->newTrack("mp3");
  EXPECT_EQ(errorOf([&] { session_->putTrack(in, static_cast<int64_t>(mp3.size())); }), "session to big");
  EXPECT_EQ(in.left(), 4u);
  EXPECT_LE(session_->sizeKB(), 1024);
  session_->closeMP3Track();
  const std::string pcm = samplesOf(at("track001.wav"));
  EXPECT_LE(pcm.size() + 44, 1024u * 1024u);
  EXPECT_GT(pcm.size(), 1000u * 1000u);
  EXPECT_TRUE(audioFixtures().mpeg1Pcm.compare(0, pcm.size(), pcm) == 0);
  EXPECT_EQ(session_->newTrack("dir"), 2);
}

TEST_F(MP3TrackTest, DecoderHandsOutBlocksAndEndsInOrder) {
  MP3Decoder d(&config_, "mpg123");
  EXPECT_EQ(d.process().args(), (std::vector<std::string>{"mpg123", "-q", "-r 44100", "-s", "--stereo", "-"}));
  MemorySource in(readText(audioFixtures().mpeg2), kSocketRead);
  d.addInput(in, static_cast<int64_t>(in.left()));
  std::string out;
  bool first = true;
  for (std::span<const char> b = d.readBlock(); !b.empty(); b = d.readBlock()) {
    EXPECT_EQ(b.size(), MP3Decoder::kBufferSize);
    out.append(b.data() + (first ? kWavHeaderSize : 0), b.size() - (first ? kWavHeaderSize : 0));
    first = false;
  }
  EXPECT_EQ(d.state(), MP3Decoder::State::kStreaming);
  EXPECT_EQ(d.remaining(), 0);
  d.detachInput();
  d.finish();
  for (std::span<const char> b = d.readBlock(); !b.empty(); b = d.readBlock()) {
    if (first) {
      b = b.subspan(kWavHeaderSize);
      first = false;
    }
    out.append(b.data(), b.size());
  }
  EXPECT_EQ(d.state(), MP3Decoder::State::kOutputEnded);
  EXPECT_EQ(d.pcmBytes(), static_cast<int64_t>(out.size()));
  EXPECT_TRUE(out == audioFixtures().mpeg2Pcm);
  d.stop();
  EXPECT_FALSE(d.process().running());
}

// The converter takes every MP3 byte and closes its output; only its result
// tells whether the samples are complete (killed by the OOM killer, say).
TEST(MP3DecoderTest, ConverterThatDoesNotEndWellFailsTheTrack) {
  struct Case {
    const char* end;
    std::string error;
  } cases[] = {
      {"exit 0", "(no error)"},
      {"exit 1", "error_converting_MP3_to_WAV"},
      {"kill -9 $$", "error_converting_MP3_to_WAV"},
  };
  TempDir dir;
  Config config;
  for (const Case& c : cases) {
    const std::string tool = dir.file("converter");
    {
      std::ostringstream script;
      script << "#!/bin/sh\ncat >/dev/null\nprintf 'samples!'\n" << c.end << "\n";
      testutil::writeScript(tool, script.str());
    }
    MP3Decoder d(&config, tool);
    MemorySource in(std::string(10000, 'm'), kSocketRead);
    d.addInput(in, 10000);
    std::string out;
    std::string error = errorOf([&] {
      for (std::span<const char> b = d.readBlock(); !b.empty(); b = d.readBlock())
        out.append(b.data(), b.size());
      d.detachInput();
      d.finish();
      for (std::span<const char> b = d.readBlock(); !b.empty(); b = d.readBlock())
        out.append(b.data(), b.size());
    });
    EXPECT_EQ(error, c.error) << c.end;
    if (c.error == "(no error)") {
      EXPECT_EQ(out, std::string(kWavHeaderSize, '\0') + "samples!") << c.end;
    }
    EXPECT_FALSE(d.process().running()) << c.end;
  }
}

}  // namespace
}  // namespace orv
