// Feeds a fuzz input to a tool-output interpreter the way the server reads
// a tool: through a pipe and LineReader, one line at a time.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "base/exception.h"
#include "config/config.h"
#include "drive/line_reader.h"
#include "fuzz/fuzz_support.h"

namespace orv::fuzz {

// A configuration with one writer, shared by the runs of a process.
inline const Config& toolConfig() {
  static const Config config = [] {
    Config c(scratch().file("config"));
    c.CDwriters = {"0,0,0"};
    return c;
  }();
  return config;
}

// Calls `interpret` with every line LineReader makes of `bytes`. An
// Exception thrown by the interpreter (an early stop the tool's output
// asks for) is not a fault; reading goes on so that the lines after it
// are interpreted too.
template <typename F>
void forEachLine(std::string_view bytes, F&& interpret) {
  Fd fd = pipeHolding(bytes);
  LineReader reader(fd.get());
  size_t lines = 0;
  while (std::optional<std::string> line = reader.readLine(0)) {
    if (line->size() > LineReader::kMaxLine) std::abort();
    // Each line takes input bytes, but for a full line handed out before
    // the bytes that follow it: a reader that stops consuming would loop.
    if (++lines > 2 * bytes.size() + 2) std::abort();
    try {
      interpret(*line);
    } catch (const Exception&) {
    }
  }
}

}  // namespace orv::fuzz
