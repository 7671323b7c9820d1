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

// Why `path` is not a folder of this user's that only this user can write
// to (and not a link); "" when it is one.
std::string folderFault(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return errnoText(errno);
  if (S_ISLNK(st.st_mode)) return "it is a link";
  if (!S_ISDIR(st.st_mode)) return "it is not a folder";
  if (st.st_uid != ::geteuid()) return "it belongs to another user";
  if ((st.st_mode & 022) != 0)
    return format("others can write to it, mode %04o", static_cast<unsigned>(st.st_mode & 07777));
  return "";
}

bool privateFolder(const std::string& path) { return folderFault(path).empty(); }

// Makes the folder `path` if needed; what is wrong with it, "" when it is private.
std::string makePrivateFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return errnoText(errno);
  return folderFault(path);
}

// The file of job `job` at host:port; "" when there is no usable folder,
// with the folder and why in *fault when it is given.
// The host is a name or address the user typed: anything but letters,
// digits, '.', '-' and ':' becomes '_', so it never leaves the folder.
std::string keyFile(const std::string& host, uint16_t port, int job, bool create,
                    std::string* fault = nullptr) {
  const std::string folder = jobKeyFolder();
  auto refuse = [&](const std::string& why) {
    if (fault) *fault = why;
    return std::string();
  };
  if (folder.empty()) return refuse("neither XDG_RUNTIME_DIR nor HOME is an absolute path");
  if (create) {
    // $HOME/.cache may not exist yet; the runtime folder always does.
    const std::string parent = folder.substr(0, folder.rfind('/'));
    if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
      return refuse(parent + ": " + errnoText(errno));
    if (std::string why = makePrivateFolder(folder); !why.empty()) return refuse(folder + ": " + why);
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

std::string keepJobKey(const std::string& host, uint16_t port, int job, const std::string& key) {
  if (!isKey(key)) return "the server sent no valid key";
  std::string fault;
  const std::string file = keyFile(host, port, job, true, &fault);
  if (file.empty()) return fault;
  const std::string partial = file + ".new";
  ::unlink(partial.c_str());
  Fd fd = openFile(partial, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  if (!fd) return partial + ": " + errnoText(errno);
  const bool written = writeAll(fd.get(), key + "\n");
  const int writeError = errno;
  fd.reset();
  if (!written) {
    ::unlink(partial.c_str());
    return partial + ": " + errnoText(writeError);
  }
  if (::rename(partial.c_str(), file.c_str()) != 0) {
    const std::string why = file + ": " + errnoText(errno);
    ::unlink(partial.c_str());
    return why;
  }
  return "";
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
