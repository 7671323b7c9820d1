// pelorin's status line on a terminal: whatever ends the work while a line
// is open (an error on its way up, say) leaves it ended, so that the next
// text starts on a line of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "base/exception.h"
#include "client/pelorin.h"

namespace orv {
namespace {

// What a Display wrote into a memory stream, read after the stream is closed.
struct Captured {
  char* data = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&data, &size);
  ~Captured() { std::free(data); }
  std::string text() {
    std::fclose(out);
    out = nullptr;
    return std::string(data, size);
  }
};

TEST(PelorinDisplayTest, AnOpenStatusLineIsEndedWhenTheWorkEndsByAnError) {
  Captured c;
  ASSERT_NE(c.out, nullptr);
  try {
    pelorin::Display display(c.out, true, [] { return 0.0; });
    display.progress("uploading", 2, 6, "MB");
    throw Exception("b.bin: refused");
  } catch (const Exception& e) {
    std::fprintf(c.out, "pelorin: %s\n", e.message().c_str());
  }
  const std::string text = c.text();
  EXPECT_NE(text.find("33%\npelorin: b.bin: refused\n"), std::string::npos) << text;

  // A line of its own and an ended line are not ended twice.
  Captured plain;
  {
    pelorin::Display display(plain.out, true, [] { return 0.0; });
    display.line("writing");
    display.progress("writing", 50, 100);
    display.end();
  }
  EXPECT_EQ(plain.text(), "writing\n\r\033[Kwriting  [##########..........]  50%\n");
}

}  // namespace
}  // namespace orv
