// Fuzzes the configuration file reader (line splitting, keys and values,
// every setting's own parser) on a file in the process's scratch
// directory, and the renderings of what it read.
#include "base/exception.h"
#include "config/config.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = orv::fuzz::scratch().file("config");
  orv::fuzz::writeBytes(path, orv::fuzz::bytesOf(data, size));
  orv::Config config(path);
  try {
    config.readFile();
  } catch (const orv::Exception&) {
    // A bad line is kept as the configuration error; not a fault.
  }
  if (config.CDwriters.size() > orv::Config::kMaxDevices || config.CDROMs.size() > orv::Config::kMaxDevices)
    std::abort();
  (void)config.render(false);
  (void)config.render(true);
  (void)config.configHtml();
  return 0;
}
