// activation.cpp - the socket a service manager passes, and readiness.

#include "activation.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef TQD_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace tqd {

namespace {

// The first descriptor passed.
constexpr int kFirstFd = 3;

#ifndef TQD_HAVE_SYSTEMD
// How many descriptors were passed to this process (LISTEN_PID, LISTEN_FDS).
int listen_fds() {
  const char *pid = getenv("LISTEN_PID");
  const char *fds = getenv("LISTEN_FDS");
  int n = 0;
  if (pid != nullptr && fds != nullptr) {
    char *end = nullptr;
    const long p = std::strtol(pid, &end, 10);
    // The count is taken only when LISTEN_PID names this very process, so variables inherited from
    // a parent that were meant for it leave n at 0. Checking *end refuses trailing text: "12x"
    // stops at the x.
    if (*pid != '\0' && *end == '\0' && p == static_cast<long>(getpid())) {
      const long v = std::strtol(fds, &end, 10);
      if (*fds != '\0' && *end == '\0' && v > 0 && v < 1024) n = static_cast<int>(v);
    }
  }
  // These go even when n stayed 0, so that no child process takes them for its own; pid and fds
  // must not be read after this.
  unsetenv("LISTEN_PID");
  unsetenv("LISTEN_FDS");
  unsetenv("LISTEN_FDNAMES");
  // With n = 1 this marks descriptor 3 alone; with n = 0 the loop touches nothing.
  for (int fd = kFirstFd; fd < kFirstFd + n; fd++) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return n;
}
#endif

}  // namespace

int passed_socket() {
#ifdef TQD_HAVE_SYSTEMD
  const int n = sd_listen_fds(1);
  if (n < 0) {
    // A negative n is an errno value with its sign turned, hence -n.
    std::fprintf(stderr, "tqd: cannot read the passed sockets: %s\n", std::strerror(-n));
    return -2;
  }
#else
  const int n = listen_fds();
#endif
  if (n == 0) return -1;
  if (n != 1) {
    std::fprintf(stderr, "tqd: %d sockets passed; tqd listens on one\n", n);
    return -2;
  }
  int type = 0, domain = 0, listening = 0;
  socklen_t len = sizeof type;
  // getsockopt overwrites len with the size it stored, so the comma expressions set it again
  // before each further call; the first failure skips the rest.
  const bool ok =
      getsockopt(kFirstFd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 &&
      (len = sizeof domain, getsockopt(kFirstFd, SOL_SOCKET, SO_DOMAIN, &domain, &len) == 0) &&
      (len = sizeof listening,
       getsockopt(kFirstFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) == 0);
  if (!ok || type != SOCK_SEQPACKET || domain != AF_UNIX || !listening) {
    std::fprintf(stderr,
                 "tqd: the passed descriptor is not a listening AF_UNIX sequenced-packet socket "
                 "(ListenSequentialPacket= in the socket unit)\n");
    return -2;
  }
  return kFirstFd;
}

void notify_ready() {
#ifdef TQD_HAVE_SYSTEMD
  sd_notify(1, "READY=1");
#else
  const char *where = getenv("NOTIFY_SOCKET");
  if (where == nullptr || (where[0] != '/' && where[0] != '@')) return;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const size_t len = std::strlen(where);
  // A name that fills sun_path is refused too, which leaves a path its closing zero byte from
  // address{}.
  if (len >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, where, len);
  if (where[0] == '@') address.sun_path[0] = '\0';  // an abstract address
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  static const char kReady[] = "READY=1";
  // The length counts just the bytes of the name, because in an abstract address trailing zeros
  // would be part of it: "@run" gives the offset of sun_path plus 4.
  sendto(fd, kReady, sizeof kReady - 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&address),
         static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len));
  close(fd);
  unsetenv("NOTIFY_SOCKET");
#endif
}

}  // namespace tqd
