// Reading the headers of MP3 and WAV files for the playing times of
// directory listings.
#include "store/audio_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/exception.h"
#include "base/format.h"
#include "base/string.h"
#include "base/sys.h"

namespace orv {

namespace {

// Bit rates in kbit/s by bit-rate index 1..14 (index 0, free format, and
// the invalid index 15 are handled apart): MPEG-1 layers I-III
// (ISO/IEC 11172-3), then MPEG-2 layer I and layers II/III, which share one
// row (ISO/IEC 13818-3).
constexpr int kBitRates[5][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
    {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
};

// Sample rates by the code (b3 & 0x0C) >> 2; code 3 is reserved.
constexpr int kSampleRates[2][3] = {{44100, 48000, 32000}, {22050, 24000, 16000}};

// The row of kBitRates for a version and layer; -1 for the reserved layer.
int bitRateRow(int version, int layer) {
  if (layer == 0) return -1;
  if (version == 1) return layer - 1;
  return layer == 1 ? 3 : 4;
}

// Opens a regular file for reading. A FIFO or device named like an audio
// file could block a listing or never end, so only regular files count.
Fd openAudioFile(const std::string& path, struct stat* st) {
  Fd fd = openFile(path, O_RDONLY | O_NONBLOCK);
  if (!fd || ::fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) throw Exception("Cannot open %s", path.c_str());
  return fd;
}

// Byte-wise reading through a buffer.
class ByteReader {
 public:
  explicit ByteReader(int fd) : fd_(fd) {}
  // The next byte, or -1 at the end of the file (or on a read error).
  int next() {
    if (pos_ == fill_) {
      ssize_t n = retryEintr([&] { return ::read(fd_, buf_, sizeof buf_); });
      if (n <= 0) return -1;
      fill_ = static_cast<size_t>(n);
      pos_ = 0;
    }
    return static_cast<unsigned char>(buf_[pos_++]);
  }

 private:
  int fd_;
  char buf_[4096];
  size_t fill_ = 0, pos_ = 0;
};

uint32_t get16(const unsigned char* p) { return p[0] | (uint32_t{p[1]} << 8); }
uint32_t get32(const unsigned char* p) { return get16(p) | (get16(p + 2) << 16); }

}  // namespace

MP3Info inspectMP3(const std::string& path) {
  struct stat st;
  Fd fd = openAudioFile(path, &st);
  ByteReader in(fd.get());
  MP3Info info;
  for (;;) {
    int b1 = in.next();
    if (b1 < 0) throw Exception("is not a MP3");
    if (b1 != 0xFF) {
      info.skipped += 1;
      continue;
    }
    int b2 = in.next();
    if (b2 < 0xF0) {
      info.skipped += 2;
      continue;
    }
    info.version = (b2 & 0x08) ? 1 : 2;
    static constexpr int kLayers[4] = {0, 3, 2, 1};  // by (b2 & 0x06) >> 1
    info.layer = kLayers[(b2 & 0x06) >> 1];
    int b3 = in.next();
    if (b3 > 0xEF) {
      info.skipped += 3;
      continue;
    }
    int b4 = in.next();
    // A header cut off by the end of the file is no frame.
    if (b3 < 0 || b4 < 0) throw Exception("is not a MP3");
    int index = b3 >> 4;
    int row = bitRateRow(info.version, info.layer);
    info.bitRate = index == 0 ? 1 : row < 0 ? 0 : kBitRates[row][index];
    int rateCode = (b3 & 0x0C) >> 2;
    info.sampleRate = rateCode == 3 ? -1 : kSampleRates[info.version - 1][rateCode];
    info.channels = (b4 & 0xC0) == 0xC0 ? 1 : 2;
    break;
  }
  info.fileSize = static_cast<int64_t>(st.st_size);
  return info;
}

WAVInfo inspectWAV(const std::string& path) {
  struct stat st;
  Fd fd = openAudioFile(path, &st);
  unsigned char h[44];
  size_t got = 0;
  while (got < sizeof h) {
    ssize_t n = retryEintr([&] { return ::read(fd.get(), h + got, sizeof h - got); });
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  auto is = [&](size_t at, const char* text) { return std::string_view(reinterpret_cast<char*>(h) + at, 4) == text; };
  if (got < sizeof h || !is(0, "RIFF") || !is(8, "WAVE")) throw Exception("is not a WAV");
  WAVInfo info;
  info.formatTag = static_cast<int>(get16(h + 20));
  if (info.formatTag != 1) throw Exception("has an invalid format");
  info.channels = static_cast<int>(get16(h + 22));
  info.sampleRate = get32(h + 24);
  info.byteRate = get32(h + 28);
  info.blockAlign = static_cast<int>(get16(h + 32));
  info.dataSize = get32(h + 40);
  return info;
}

int64_t playingSeconds(int64_t size, int64_t bytesPerSecond) {
  return bytesPerSecond == 0 ? 0 : size / bytesPerSecond;
}

std::string audioNote(const std::string& path, std::string_view name) {
  try {
    if (endsWith(name, ".mp3") || endsWith(name, ".MP3")) {
      MP3Info i = inspectMP3(path);
      return format(" MP3 %lld", static_cast<long long>(playingSeconds(i.fileSize, i.bytesPerSecond())));
    }
    if (endsWith(name, ".wav") || endsWith(name, ".WAV")) {
      WAVInfo i = inspectWAV(path);
      return format(" WAV %lld", static_cast<long long>(playingSeconds(i.dataSize, i.byteRate)));
    }
  } catch (const Exception&) {
    // No note for a file that does not inspect.
  }
  return std::string();
}

}  // namespace orv
