// The MP3 converter of audio tracks: one mpg123 child per track, fed and
// drained through non-blocking pipes under poll, and the WAV header of the
// tracks it produces.
#include "store/mp3_decoder.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/exception.h"
#include "base/log.h"
#include "base/number.h"
#include "base/protocol_texts.h"
#include "base/sys.h"
#include "config/config.h"

namespace orv {

namespace {

constexpr uint32_t kSampleRate = 44100;
constexpr uint16_t kChannels = 2;
constexpr uint16_t kBitsPerSample = 16;
constexpr uint16_t kBlockAlign = kChannels * kBitsPerSample / 8;
constexpr size_t kMaxErrorLine = 512;
// How long a converter that closed its output may take to end.
constexpr int kEndWaitMs = 10000;

void put16(char* at, uint16_t v) {
  at[0] = static_cast<char>(v & 0xFF);
  at[1] = static_cast<char>(v >> 8);
}

void put32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

std::array<char, kWavHeaderSize> makeWavHeader(uint32_t pcmBytes) {
  std::array<char, kWavHeaderSize> h{};
  char* p = h.data();
  std::copy_n("RIFF", 4, p);
  put32(p + 4, pcmBytes + 36);
  std::copy_n("WAVE", 4, p + 8);
  std::copy_n("fmt ", 4, p + 12);
  put32(p + 16, 16);
  put16(p + 20, 1);  // PCM
  put16(p + 22, kChannels);
  put32(p + 24, kSampleRate);
  put32(p + 28, kSampleRate * kBlockAlign);
  put16(p + 32, kBlockAlign);
  put16(p + 34, kBitsPerSample);
  std::copy_n("data", 4, p + 36);
  put32(p + 40, pcmBytes);
  return h;
}

MP3Decoder::MP3Decoder(const Config* config, const std::string& program) {
  if (!config) {
    ownConfig_ = std::make_unique<Config>();
    config = ownConfig_.get();
  }
  process_ = std::make_unique<Process>(*config, program);
  process_->addArg("-q");
  process_->addArg("-r 44100");
  process_->addArg("-s");
  process_->addArg("--stereo");
  process_->addArg("-");
  process_->traceArgs();
  // Standard error apart: only the samples may reach the track file.
  process_->start(std::string(), true);
}

MP3Decoder::~MP3Decoder() { stop(); }

void MP3Decoder::addInput(ByteSource& in, int64_t count) {
  input_ = &in;
  if (count > 0) remaining_ = saturatingAdd(remaining_, count);
}

void MP3Decoder::detachInput() {
  input_ = nullptr;
  remaining_ = 0;
}

void MP3Decoder::finish() {
  if (state_ == State::kStreaming) state_ = State::kFinishing;
}

void MP3Decoder::stop() {
  if (!process_ || !process_->running()) return;
  // mpg123 catches SIGTERM and would finish a blocked write first, which
  // never happens when nobody reads its output any more: with both pipes
  // closed it can block on neither (its writes fail with EPIPE).
  process_->closeInput();
  process_->releaseOutput().reset();
  process_->terminate();
  log().note(4, "MP3Decoder: %s ended with %d after %lld PCM bytes", process_->args()[0].c_str(),
             process_->getResult(), static_cast<long long>(pcmBytes_));
}

std::span<const char> MP3Decoder::readBlock() {
  auto takeOutput = [this] {
    std::span<const char> block(out_.data(), outFill_);
    outFill_ = 0;
    return block;
  };
  for (;;) {
    if (state_ != State::kOutputEnded) {
      bool outputReady = false;
      if (!wait(outputReady)) {
        state_ = State::kOutputEnded;
      } else if (outputReady) {
        // The buffer is never full here: a full one was handed out below.
        ssize_t n = process_->readOutput(out_.data() + outFill_, kBufferSize - outFill_);
        if (n > 0) {
          outFill_ += static_cast<size_t>(n);
          pcmBytes_ += n;
        } else if (n == 0 || errno != EAGAIN) {
          state_ = State::kOutputEnded;
        }
      }
    }
    if (state_ == State::kOutputEnded) {
      if (remaining_ > 0 || inPos_ < inFill_) failConversion();
      // The samples are complete only when the converter ended well: one
      // that was killed after taking its input leaves the track short.
      if (!resultChecked_) {
        resultChecked_ = true;
        if (!converterSucceeded()) failConversion();
      }
      return takeOutput();
    }
    if (outFill_ == kBufferSize) return takeOutput();
    if (remaining_ == 0) {
      // Streaming: what is left in the input buffer waits for the next
      // piece or for the close.
      if (state_ == State::kStreaming) return {};
      if (state_ == State::kFinishing && inPos_ == inFill_) {
        process_->closeInput();
        state_ = State::kInputClosed;
      }
    }
    feed();
  }
}

void MP3Decoder::feed() {
  if (inPos_ == inFill_ && remaining_ > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(remaining_, static_cast<int64_t>(kBufferSize)));
    size_t got = input_ ? input_->readSome(in_.data(), want) : 0;
    inPos_ = inFill_ = 0;
    if (got == 0) {
      remaining_ = 0;  // the input is gone; nothing more can be read
      throw Exception("unexpected end of inStream");
    }
    remaining_ -= static_cast<int64_t>(got);
    inFill_ = got;
  }
  if (inPos_ == inFill_ || inputBroken_) return;
  ssize_t n = process_->writeInput(in_.data() + inPos_, inFill_ - inPos_);
  if (n > 0) {
    inPos_ += static_cast<size_t>(n);
  } else if (n < 0 && errno != EAGAIN) {
    // The converter closed its input (EPIPE): it is ending; wait for its
    // output to end, which reports the conversion error.
    inputBroken_ = true;
    process_->closeInput();
  }
}

bool MP3Decoder::converterSucceeded() {
  // Its last error lines first: with that pipe closed early a late line
  // would kill it with SIGPIPE. It has closed its output and is ending.
  const int fd = process_->lineFd();
  while (fd >= 0 && !errorsEnded_) {
    int r = pollOne(fd, POLLIN, kEndWaitMs);
    if (r <= 0) {
      if (r == 0) process_->terminate();
      break;
    }
    drainErrors();
  }
  int result = process_->getResult();
  if (Process::succeeded(result)) return true;
  log().note(3, "MP3Decoder: %s ended with %s", process_->args()[0].c_str(),
             Process::resultText(result).c_str());
  return false;
}

void MP3Decoder::failConversion() {
  log().note(3, "MP3Decoder: %s stopped after %lld PCM bytes with %lld MP3 bytes left",
             process_->args()[0].c_str(), static_cast<long long>(pcmBytes_),
             static_cast<long long>(remaining_ + static_cast<int64_t>(inFill_ - inPos_)));
  // Every announced byte is consumed, so the connection stays in step.
  if (input_ && remaining_ > 0) discardBytes(*input_, remaining_);
  remaining_ = 0;
  inPos_ = inFill_ = 0;
  throw Exception(std::string(protocol::kMp3ConversionFailed));
}

bool MP3Decoder::wait(bool& outputReady) {
  struct pollfd fds[3];
  nfds_t n = 0;
  const int outFd = process_->outputFd();
  const int inFd = process_->inputFd();
  const int errFd = errorsEnded_ ? -1 : process_->lineFd();
  if (outFd < 0) return false;
  fds[n++] = {outFd, POLLIN, 0};
  if (inFd >= 0) fds[n++] = {inFd, POLLOUT, 0};
  if (errFd >= 0) fds[n++] = {errFd, POLLIN, 0};
  for (;;) {
    int r = ::poll(fds, n, -1);
    if (r > 0) break;
    if (r < 0 && errno != EINTR) {
      log().note(3, "MP3Decoder: poll: %s", errnoDetail(errno).c_str());
      return false;
    }
  }
  outputReady = fds[0].revents != 0;
  if (errFd >= 0 && fds[n - 1].revents != 0) drainErrors();
  return true;
}

void MP3Decoder::drainErrors() {
  const int fd = process_->lineFd();
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  char buf[1024];
  ssize_t n = retryEintr([&] { return ::read(fd, buf, sizeof buf); });
  if (n < 0 && errno == EAGAIN) return;
  if (n <= 0) {
    errorsEnded_ = true;
    n = 0;
  }
  for (ssize_t i = 0; i < n; ++i) {
    if (buf[i] != '\n' && buf[i] != '\r') {
      if (errorLine_.size() < kMaxErrorLine) errorLine_ += buf[i];
      continue;
    }
    if (!errorLine_.empty()) log().note(3, "MP3Decoder: %s: %s", process_->args()[0].c_str(), errorLine_.c_str());
    errorLine_.clear();
  }
  if (errorsEnded_ && !errorLine_.empty()) {
    log().note(3, "MP3Decoder: %s: %s", process_->args()[0].c_str(), errorLine_.c_str());
    errorLine_.clear();
  }
}

}  // namespace orv
