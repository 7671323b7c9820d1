// Fuzzes the rules that decide which request paths are served: the
// canonical form of a request path and the names that are never served.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "web/request_path.h"

namespace {

bool startsWithNoCase(const std::string& s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string uri(orv::fuzz::bytesOf(data, size));
  std::optional<std::string> path = orv::normalizeRequestPath(uri);
  if (!path) return 0;
  // The canonical form is canonical: it starts with "/", holds no empty,
  // "." or ".." segment and no control byte, and normalising it again
  // changes nothing (so a check on it sees what the file system will).
  const std::string& p = *path;
  if (p.empty() || p[0] != '/') std::abort();
  if (p != "/" && p.back() == '/') std::abort();
  if (p.find("//") != std::string::npos || p.find("/./") != std::string::npos || p.ends_with("/.") ||
      p.find("..") != std::string::npos)
    std::abort();
  for (char c : p)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();
  if (p.find('%') == std::string::npos) {
    std::optional<std::string> again = orv::normalizeRequestPath(p);
    if (!again || *again != p) std::abort();
  }
  // What is not refused is none of the private files.
  if (!orv::isRefusedPath(p) &&
      (startsWithNoCase(p, "/accounts") || startsWithNoCase(p, "/messages") || startsWithNoCase(p, "/export") ||
       (startsWithNoCase(p, "/config") && p != "/config.html")))
    std::abort();
  return 0;
}
