// A host without IPv6 for the system tests, preloaded into the daemon:
// socket() refuses AF_INET6 as on a kernel booted with ipv6.disable=1, and
// makes every other socket as the C library does.
#include <dlfcn.h>
#include <sys/socket.h>

#include <cerrno>

extern "C" int socket(int domain, int type, int protocol) {
  if (domain == AF_INET6) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  using SocketCall = int (*)(int, int, int);
  static const SocketCall next = reinterpret_cast<SocketCall>(dlsym(RTLD_NEXT, "socket"));
  if (!next) {
    errno = ENOSYS;
    return -1;
  }
  return next(domain, type, protocol);
}
