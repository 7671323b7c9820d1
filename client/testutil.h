// Helpers that the client's unit tests and the pelorin system tests share:
// a WAV file of any format, and lines joined for failure messages.
// Header-only; used by tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace orv::testutil {

// A PCM WAV file: its 44-byte header for `rate`, `channels` and `bits`, then
// `dataBytes` of silence.
inline std::string wavHeader(uint32_t rate, uint16_t channels, uint16_t bits, uint32_t dataBytes) {
  std::string h = "RIFF";
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) h += static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  put(36 + dataBytes, 4);
  h += "WAVEfmt ";
  put(16, 4);
  put(1, 2);
  put(channels, 2);
  put(rate, 4);
  put(rate * channels * bits / 8, 4);
  put(channels * bits / 8, 2);
  put(bits, 2);
  h += "data";
  put(dataBytes, 4);
  return h + std::string(dataBytes, '\0');
}

// The lines, each ended by a LF.
inline std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

}  // namespace orv::testutil
