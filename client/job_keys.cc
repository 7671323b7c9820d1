// Cancel keys kept per user: one small file per job, named by server and ID.
#include "client/job_keys.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/format.h"
#include "base/sys.h"

namespace orv::pelorin {
namespace {

constexpr size_t kKeyLength = 32;

bool isKey(const std::string& key) {
  if (key.size() != kKeyLength) return false;
  for (char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

// A folder of this user's that only this user can write to (not a link).
bool privateFolder(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 022) == 0;
}

bool makePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  return privateFolder(path);
}

// The file of job `job` at host:port; "" when there is no usable folder.
// The host is a name or address the user typed: anything but letters,
// digits, '.', '-' and ':' becomes '_', so it never leaves the folder.
std::string keyFile(const std::string& host, uint16_t port, int job, bool create) {
  const std::string folder = jobKeyFolder();
  if (folder.empty()) return "";
  if (create) {
    // $HOME/.cache may not exist yet; the runtime folder always does.
    const std::string parent = folder.substr(0, folder.rfind('/'));
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) return "";
    if (!makePrivateFolder(folder)) return "";
  } else if (!privateFolder(folder)) {
    return "";
  }
  std::string name = host;
  for (char& c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == ':'))
      c = '_';
  return format("%s/job-%s-%u-%d", folder.c_str(), name.c_str(), static_cast<unsigned>(port), job);
}

}  // namespace

std::string jobKeyFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime && runtime[0] == '/') return std::string(runtime) + "/pelorin";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.cache/pelorin";
  return "";
}

void keepJobKey(const std::string& host, uint16_t port, int job, const std::string& key) {
  if (!isKey(key)) return;
  const std::string file = keyFile(host, port, job, true);
  if (file.empty()) return;
  const std::string partial = file + ".new";
  ::unlink(partial.c_str());
  Fd fd = openFile(partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return;
  const bool written = writeAll(fd.get(), key + "\n");
  fd.reset();
  if (!written || ::rename(partial.c_str(), file.c_str()) != 0) ::unlink(partial.c_str());
}

std::string jobKey(const std::string& host, uint16_t port, int job) {
  const std::string file = keyFile(host, port, job, false);
  if (file.empty()) return "";
  Fd fd = openFile(file, O_RDONLY | O_NOFOLLOW);
  if (!fd) return "";
  char buf[kKeyLength + 2];
  const ssize_t n = retryEintr([&] { return ::read(fd.get(), buf, sizeof buf); });
  if (n <= 0) return "";
  std::string key(buf, static_cast<size_t>(n));
  while (!key.empty() && key.back() == '\n') key.pop_back();
  return isKey(key) ? key : "";
}

void forgetJobKey(const std::string& host, uint16_t port, int job) {
  const std::string file = keyFile(host, port, job, false);
  if (!file.empty()) ::unlink(file.c_str());
}

}  // namespace orv::pelorin
