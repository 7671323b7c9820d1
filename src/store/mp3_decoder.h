// Converts one MP3 track to CD audio while it is being uploaded: the MP3
// bytes are fed through an mpg123 child process and its raw 44 100 Hz,
// 16-bit stereo samples are handed out in blocks for the track file, behind
// room for the 44-byte WAV header that the session writes at the end.
//
// States of the decoder:
//   streaming   - from the start; pieces of MP3 bytes may still follow.
//   finishing   - the track is closing: feed the rest, then close the input.
//   inputClosed - all MP3 bytes went in, input closed; wait for output's end.
//   outputEnded - the converter closed its output; nothing more will come.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "drive/process.h"
#include "store/upload.h"

namespace orv {

class Config;

// Size of the canonical WAV header in front of the samples of a track.
inline constexpr size_t kWavHeaderSize = 44;

// The header of a PCM track of 44 100 Hz, 16-bit stereo samples holding
// `pcmBytes` bytes of samples (all fields little-endian).
std::array<char, kWavHeaderSize> makeWavHeader(uint32_t pcmBytes);

class MP3Decoder {
 public:
  // Both buffers; decoded data leaves in blocks of exactly this size while
  // the conversion runs.
  static constexpr size_t kBufferSize = 4096;

  enum class State { kStreaming, kFinishing, kInputClosed, kOutputEnded };

  // Starts `program` with the arguments "-q", "-r 44100", "-s", "--stereo"
  // and "-", pipes on its standard input and output. `config` (the log
  // settings of the child) must outlive the decoder; null: the defaults.
  // Throws the start errors of Process.
  MP3Decoder(const Config* config, const std::string& program);
  // Stops the converter (SIGTERM) if it still runs.
  ~MP3Decoder();
  MP3Decoder(const MP3Decoder&) = delete;
  MP3Decoder& operator=(const MP3Decoder&) = delete;

  // The next `count` MP3 bytes come from `in`, which must stay valid until
  // detachInput (the caller reads blocks until readBlock returns none).
  void addInput(ByteSource& in, int64_t count);
  // Forgets the input of the piece; bytes it still owed count as missing.
  void detachInput();

  // The next block of decoded bytes: a full buffer while the conversion
  // runs, whatever is left once the output has ended; the first block
  // begins with kWavHeaderSize placeholder bytes. Empty when there is
  // nothing to hand out now: in streaming once the piece is fed, after
  // the output ended once the tail is handed out. The span is valid until
  // the next call. Waits on the converter with poll.
  //
  // Throws "error_converting_MP3_to_WAV" when the converter ended its
  // output before taking every MP3 byte (the rest of the piece has been
  // read and dropped) or did not end with status 0 (killed, say), and
  // "unexpected end of inStream" when the input ends before the piece is
  // complete.
  std::span<const char> readBlock();

  // Closing the track: the bytes still buffered are fed, then the input
  // of the converter is closed; readBlock then returns the rest.
  void finish();
  // Sends SIGTERM to a converter that has not been collected and collects
  // it. Never throws.
  void stop();

  State state() const { return state_; }
  // Decoded bytes received from the converter in all.
  int64_t pcmBytes() const { return pcmBytes_; }
  // MP3 bytes of the current piece not yet read from the input.
  int64_t remaining() const { return remaining_; }
  const Process& process() const { return *process_; }

 private:
  // Waits until the converter can take input or has output (or something
  // on its error output, which is logged so that it never fills up).
  // Returns false when there is nothing to wait on.
  bool wait(bool& outputReady);
  void drainErrors();
  void feed();
  // Collects the converter once its output ended: whether it exited with 0.
  bool converterSucceeded();
  [[noreturn]] void failConversion();

  std::unique_ptr<Config> ownConfig_;  // when the caller gave none
  std::unique_ptr<Process> process_;
  State state_ = State::kStreaming;

  ByteSource* input_ = nullptr;
  int64_t remaining_ = 0;
  std::array<char, kBufferSize> in_{};
  size_t inFill_ = 0, inPos_ = 0;
  std::array<char, kBufferSize> out_{};
  size_t outFill_ = kWavHeaderSize;  // zeros: room for the header
  int64_t pcmBytes_ = 0;

  bool inputBroken_ = false;  // the converter refused input (EPIPE)
  bool errorsEnded_ = false;  // its error output reached its end
  bool resultChecked_ = false;  // converterSucceeded was asked
  std::string errorLine_;     // a line of error output being collected
};

}  // namespace orv
