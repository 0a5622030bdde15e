// listener.h - a listening sequenced-packet socket in a private temporary
// directory, for the tests, fuzzers and benchmarks that play the daemon.
//
//   tqtest::TempListener l;                   // listening at once
//   tq_handle *h = tq_init_ex(l.path().c_str());
//   int conn = l.accept_one();                // -1 when none came in time
//
// The constructor ends the program with a message when it cannot make the
// directory or the socket (a test cannot go on without them). The
// destructor closes the listening socket and removes the socket file and
// the directory; accepted connections belong to the caller. Needs only
// POSIX and the C++ standard library.
#ifndef TQ_TESTS_SUPPORT_LISTENER_H
#define TQ_TESTS_SUPPORT_LISTENER_H

#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

namespace tqtest {

// A new private directory /tmp/<prefix>.XXXXXX; empty when none could be
// made.
inline std::string make_temp_dir(const char *prefix) {
  std::string tmpl = std::string("/tmp/") + prefix + ".XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return std::string();
  return tmpl;
}

// A SOCK_SEQPACKET socket bound to path and listening, close-on-exec; -1
// (errno set) when path is too long or the bind or listen fails.
inline int listen_seqpacket(const std::string &path, int backlog = 16) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Leaves a socket file at path that nobody listens on, as a daemon that
// died leaves it: a connect gets ECONNREFUSED. False (errno set) when the
// bind fails.
inline bool make_stale_socket(const std::string &path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const bool ok = bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
  const int err = errno;
  close(fd);
  errno = err;
  return ok;
}

// Waits up to ms for fd to show that its peer has closed, and tells
// whether it did. Call it after closing the other end, before a check
// that needs the close seen: a close can reach the peer a little late
// (another process reading /proc/PID/fd holds the closed end open for a
// moment, and on a loaded machine the moment can last).
inline bool wait_peer_closed(int fd, int ms = 10000) {
  pollfd p{fd, POLLRDHUP, 0};
  int n;
  do {
    n = poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  return n == 1 && (p.revents & (POLLRDHUP | POLLHUP)) != 0;
}

class TempListener {
 public:
  explicit TempListener(const char *prefix = "tqtest", int backlog = 16) {
    dir_ = make_temp_dir(prefix);
    if (dir_.empty()) die("cannot make a temporary directory");
    path_ = dir_ + "/sock";
    fd_ = listen_seqpacket(path_, backlog);
    if (fd_ < 0) die("cannot listen on the temporary socket");
  }
  ~TempListener() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  TempListener(const TempListener &) = delete;
  TempListener &operator=(const TempListener &) = delete;

  const std::string &path() const { return path_; }  // the socket file
  const std::string &dir() const { return dir_; }    // its private directory
  int fd() const { return fd_; }                     // the listening socket

  // The next connection (close-on-exec), or -1 when none came within ms
  // milliseconds.
  int accept_one(int ms = 5000) const {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return -1;
    return accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  [[noreturn]] void die(const char *what) const {
    fprintf(stderr, "TempListener: %s (%s): %s\n", what, path_.c_str(), strerror(errno));
    abort();
  }

  std::string dir_, path_;
  int fd_ = -1;
};

}  // namespace tqtest

#endif  // TQ_TESTS_SUPPORT_LISTENER_H
