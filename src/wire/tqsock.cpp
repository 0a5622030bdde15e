// Socket transport: one PDU per AF_UNIX sequenced-packet packet.
//
// Client connect, the daemon's listening socket under a single-instance lock
// file, sending one encoded PDU, and receiving one PDU within a wait limit.
// No state is kept between calls; the buffers live on the caller's stack.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>

#include "tq.h"

namespace {

constexpr size_t kBufferSize = 32768;
// "%s.lock" of the socket path, at most 123 characters.
constexpr size_t kLockPathSize = 124;
constexpr int kListenBacklog = 5;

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
  if (sock < 0) perror("socket() error while creating notify socket");
  return sock;
}

}  // namespace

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
  perror("connect error for client socket");
  close(sock);
  return -3;
}

int tq_server_socket_init(const char *path) {
  if (path == nullptr) path = TQ_DEFAULT_SOCKET_PATH;
  const int sock = new_socket();
  if (sock < 0) return -1;

  // Every failure below closes what is open, prints its message with the
  // errno of the step that failed, and returns its code.
  int lock_fd = -1;
  auto fail = [&](int code, const char *message) {
    const int err = errno;
    if (lock_fd >= 0) close(lock_fd);
    close(sock);
    errno = err;
    perror(message);
    return code;
  };

  // An over-long path is refused before any file is created or removed.
  sockaddr_un address;
  if (!make_address(&address, path)) {
    errno = ENAMETOOLONG;
    return fail(-2, "bind() error for notify socket");
  }

  char lock_path[kLockPathSize];
  snprintf(lock_path, sizeof lock_path, "%s.lock", path);
  // The lock descriptor is kept open (and locked) for the life of the
  // process; it is deliberately not close-on-exec.
  lock_fd = open(lock_path, O_RDONLY | O_CREAT, 0600);
  if (lock_fd < 0) return fail(-4, "Failed to open lock file.");
  if (flock(lock_fd, LOCK_EX | LOCK_NB) < 0) {
    return fail(-5, "Server already running. (Failed lock)");
  }

  // Only the lock holder removes a stale socket file.
  unlink(path);
  if (bind(sock, reinterpret_cast<const sockaddr *>(&address), sizeof address) < 0) {
    return fail(-2, "bind() error for notify socket");
  }
  if (chmod(path, 0660) < 0) perror("chmod failed - continuing");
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
  fprintf(stderr, "Failed to send dx pkt:%s\n", strerror(err));
  return err;
}

int tq_rx_pdu(int sock, muxdx_pdu *pdu, int wait) {
  uint8_t buffer[kBufferSize];
  const uint32_t limit = wait == 0 ? 2147483647u : static_cast<uint32_t>(wait);
  const uint32_t deadline = static_cast<uint32_t>(tq_nowms()) + limit;
  int32_t remaining = static_cast<int32_t>(deadline - static_cast<uint32_t>(tq_nowms()));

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
    remaining = static_cast<int32_t>(deadline - static_cast<uint32_t>(tq_nowms()));
  }
  if (n == 0) return -1;
  return muxdx_parse_pdu(buffer, static_cast<uint32_t>(n), pdu) == 0 ? 1 : 0;
}

}  // extern "C"
