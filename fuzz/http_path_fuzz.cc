// Fuzzes the rules that decide which request paths are never served. The
// rule under test is reached through pathRefused alone, so that the target
// follows the rule wherever it moves; a rule that normalises the path
// instead checks the properties below on the path it returns.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "web/http_server.h"

namespace {

bool pathRefused(const std::string& uri) { return orv::HTTPServer::refused(uri); }

bool startsWith(const std::string& s, std::string_view prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string uri(orv::fuzz::bytesOf(data, size));
  if (pathRefused(uri)) return 0;
  // What is served lies below the document root and is none of its
  // private files.
  if (!startsWith(uri, "/") || uri.find("/../") != std::string::npos || uri.ends_with("/..") ||
      startsWith(uri, "/accounts") || startsWith(uri, "/messages"))
    std::abort();
  return 0;
}
