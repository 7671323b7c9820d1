// The user and group database look-ups of base/sys.h. They sit in a file of
// their own so that a statically linked program using the other helpers
// (the virtual drive) does not link the name service calls.
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/sys.h"

namespace orv {

namespace {

// A buffer size for the reentrant user and group database calls.
size_t dbBufferSize(int which) {
  long n = sysconf(which);
  return n > 0 ? static_cast<size_t>(n) : 16384;
}

template <typename Entry, typename Call>
bool lookupDb(int sizeName, Entry* entry, std::vector<char>& buf, Call call) {
  buf.resize(dbBufferSize(sizeName));
  for (;;) {
    Entry* result = nullptr;
    int rc = call(entry, buf.data(), buf.size(), &result);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    return rc == 0 && result != nullptr;
  }
}

}  // namespace

std::optional<uid_t> userIdOf(const std::string& name) {
  passwd pw{};
  std::vector<char> buf;
  if (!lookupDb(_SC_GETPW_R_SIZE_MAX, &pw, buf, [&](passwd* e, char* b, size_t n, passwd** r) {
        return getpwnam_r(name.c_str(), e, b, n, r);
      }))
    return std::nullopt;
  return pw.pw_uid;
}

std::optional<gid_t> groupIdOf(const std::string& name) {
  group gr{};
  std::vector<char> buf;
  if (!lookupDb(_SC_GETGR_R_SIZE_MAX, &gr, buf,
                [&](group* e, char* b, size_t n, group** r) { return getgrnam_r(name.c_str(), e, b, n, r); }))
    return std::nullopt;
  return gr.gr_gid;
}

std::string userNameOf(uid_t id) {
  passwd pw{};
  std::vector<char> buf;
  if (!lookupDb(_SC_GETPW_R_SIZE_MAX, &pw, buf,
                [&](passwd* e, char* b, size_t n, passwd** r) { return getpwuid_r(id, e, b, n, r); }))
    return std::to_string(id);
  return pw.pw_name;
}

std::string groupNameOf(gid_t id) {
  group gr{};
  std::vector<char> buf;
  if (!lookupDb(_SC_GETGR_R_SIZE_MAX, &gr, buf,
                [&](group* e, char* b, size_t n, group** r) { return getgrgid_r(id, e, b, n, r); }))
    return std::to_string(id);
  return gr.gr_name;
}

}  // namespace orv
