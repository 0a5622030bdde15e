// Socket transport: one PDU per AF_UNIX sequenced-packet packet.
//
// Client connect, the daemon's listening socket under a single-instance lock
// file, sending one encoded PDU, and receiving one PDU within a wait limit.
// No state is kept between calls; the buffers live on the caller's stack.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>

#include "base/tqatomic_int.h"
#include "base/tqreport_int.h"
#include "tq.h"
#include "wire/tqsock_int.h"

namespace {

constexpr size_t kBufferSize = 32768;
// "%s.lock" of the socket path, at most 123 characters.
constexpr size_t kLockPathSize = 124;
constexpr int kListenBacklog = 5;
// Opens of the lock file before a start gives up (see lock_file).
constexpr int kLockAttempts = 8;

static_assert(MUXDX_MAX_PDU_LEN <= kBufferSize, "every encoding fits the send buffer");

// Clears the address, sets its family and copies the path in. A path that
// does not fit sun_path with its NUL is refused rather than cut, so that a
// socket is never bound or reached under a different name.
bool make_address(sockaddr_un *address, const char *path) {
  memset(address, 0, sizeof *address);
  address->sun_family = AF_UNIX;
  const size_t n = strlen(path);
  if (n >= sizeof address->sun_path) return false;
  memcpy(address->sun_path, path, n + 1);
  return true;
}

// The socket of both set-ups; -1 after its message when none was created.
int new_socket() {
  const int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (sock < 0) tq_report_errno("socket() error while creating notify socket");
  return sock;
}

// Whether fd is the file that path names now.
bool is_file_at(int fd, const char *path) {
  struct stat held, named;
  return fstatat(fd, "", &held, AT_EMPTY_PATH) == 0 && fstatat(AT_FDCWD, path, &named, 0) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Opens the lock file, creating it when missing, and takes its lock without
// waiting. *created tells whether this call made the file, so that a start
// that fails later removes only a lock file of its own. Such a removal may
// come between another start's open and its lock: a lock taken on a file
// that is no longer at lock_path guards nothing, so it is dropped and the
// file opened again. Returns the descriptor, -4 when the file cannot be
// opened and -5 when its lock is held (errno says why, nothing stays open).
int lock_file(const char *lock_path, bool *created) {
  for (int attempt = 1;; ++attempt) {
    *created = true;
    // Never through a symbolic link, and never waiting (for a FIFO put
    // at the path).
    int fd =
        openat(AT_FDCWD, lock_path, O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0 && errno == EEXIST) {
      *created = false;
      fd = openat(AT_FDCWD, lock_path, O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0600);
    }
    if (fd < 0) return -4;
    if (flock(fd, LOCK_EX | LOCK_NB) < 0) {
      const int err = errno;
      close(fd);
      errno = err;
      return -5;
    }
    if (is_file_at(fd, lock_path)) return fd;
    close(fd);
    if (attempt == kLockAttempts) {
      errno = EWOULDBLOCK;
      return -5;
    }
  }
}

}  // namespace

int tq_client_socket_open(const char *path, int *err) {
  if (path == nullptr) path = TQ_DEFAULT_SOCKET_PATH;
  sockaddr_un address;
  if (!make_address(&address, path)) {
    *err = ENAMETOOLONG;
    return -1;
  }
  const int sock = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0) {
    *err = errno;
    return -1;
  }
  if (connect(sock, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) return sock;
  *err = errno;
  close(sock);
  return -1;
}

extern "C" {

int tq_client_socket_init(const char *path) {
  if (path == nullptr) path = TQ_DEFAULT_SOCKET_PATH;
  const int sock = new_socket();
  if (sock < 0) return -1;
  sockaddr_un address;
  if (!make_address(&address, path)) {
    errno = ENAMETOOLONG;  // refused rather than connected to a cut path
  } else if (connect(sock, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
    return sock;
  }
  tq_report_errno("connect error for client socket");
  close(sock);
  return -3;
}

int tq_server_socket_init(const char *path) {
  if (path == nullptr) path = TQ_DEFAULT_SOCKET_PATH;
  const int sock = new_socket();
  if (sock < 0) return -1;

  // Every failure below undoes what this call made (the bound socket file,
  // a lock file it created, the descriptors), prints its message with the
  // errno of the step that failed, and returns its code with that errno.
  char lock_path[kLockPathSize];
  int lock_fd = -1;
  bool lock_created = false;
  bool bound = false;
  auto undo = [&]() {
    const int err = errno;
    if (bound) unlink(path);
    if (lock_fd >= 0) {
      if (lock_created) unlink(lock_path);
      close(lock_fd);
    }
    close(sock);
    errno = err;
  };
  auto fail = [&](int code, const char *message) {
    undo();
    tq_report_errno(message);
    return code;
  };

  // An over-long path is refused before any file is created or removed.
  sockaddr_un address;
  if (!make_address(&address, path)) {
    errno = ENAMETOOLONG;
    return fail(-2, "bind() error for notify socket");
  }

  // path fits sun_path, so path ".lock" fits lock_path.
  static_assert(kLockPathSize >= sizeof address.sun_path + sizeof ".lock" - 1);
  const size_t path_len = strlen(path);
  memcpy(lock_path, path, path_len + 1);
  memcpy(lock_path + path_len, ".lock", sizeof ".lock");
  // The lock descriptor is kept open (and locked) for the life of the
  // process; it is deliberately not close-on-exec.
  const int locked = lock_file(lock_path, &lock_created);
  if (locked == -4) return fail(-4, "Failed to open lock file.");
  if (locked == -5) return fail(-5, "Server already running. (Failed lock)");
  lock_fd = locked;

  // Only the lock holder removes what is at the path, and only a socket:
  // one left behind by a daemon of ours that has ended (a live one would
  // hold the lock). Anything else there belongs to someone else and is
  // left as it is.
  struct stat st;
  if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      undo();
      errno = EEXIST;
      tq_report("bind() error for notify socket: %s exists and is not a socket\n", path);
      return -2;
    }
    unlink(path);
  }
  if (bind(sock, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0) {
    return fail(-2, "bind() error for notify socket");
  }
  bound = true;
  if (chmod(path, 0660) < 0) tq_report_errno_at(TQ_LOG_WARNING, "chmod failed - continuing");
  if (listen(sock, kListenBacklog) < 0) return fail(-3, "listen() error for notify socket");
  return sock;
}

int tq_send_pdu(int sock, const muxdx_pdu *pdu) {
  uint8_t buffer[kBufferSize];
  const int n = muxdx_encode_pdu(buffer, sizeof buffer, pdu);
  if (n < 0) return EINVAL;
  // MSG_NOSIGNAL: a peer that has gone away yields EPIPE, never SIGPIPE.
  const ssize_t sent = send(sock, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
  if (sent == n) return 0;
  const int err = errno;
  tq_report("Failed to send dx pkt:%s\n", strerror(err));
  return err;
}

int tq_rx_pdu(int sock, muxdx_pdu *pdu, int wait) {
  uint8_t buffer[kBufferSize];
  const uint32_t limit = wait == 0 ? 2147483647u : static_cast<uint32_t>(wait);
  const uint32_t deadline = static_cast<uint32_t>(tq_nowms()) + limit;
  int32_t remaining = tq_ms_until(deadline, static_cast<uint32_t>(tq_nowms()));

  ssize_t n = recv(sock, buffer, sizeof buffer, MSG_DONTWAIT);
  while (n < 0) {
    if (errno != EAGAIN && errno != EINTR) return -1;
    if (remaining <= 0) return -1;
    pollfd p;
    p.fd = sock;
    p.events = POLLIN;
    p.revents = 0;
    if (poll(&p, 1, remaining) == 0) return 0;
    // Readable, interrupted or failed: the receive tells which.
    n = recv(sock, buffer, sizeof buffer, MSG_DONTWAIT);
    remaining = tq_ms_until(deadline, static_cast<uint32_t>(tq_nowms()));
  }
  if (n == 0) return -1;
  return muxdx_parse_pdu(buffer, static_cast<uint32_t>(n), pdu) == 0 ? 1 : 0;
}

}  // extern "C"
