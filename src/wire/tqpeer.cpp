// Peer credentials of a daemon socket and the clients' peer check.
//
// The user is read from the kernel with SO_PEERCRED: for a connected client
// socket it is the user of the process that called listen on the socket it
// reached, fixed when the connection was made, so a process that binds a
// socket of its own at the path cannot pass for the daemon.

#include "wire/tqpeer_int.h"

#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/tqreport_int.h"
#include "tq.h"

namespace {

// Initial size of the buffer of getpwnam_r when the system names none.
constexpr size_t kPwBufferSize = 1024;
// Largest buffer tried before the lookup gives up.
constexpr size_t kPwBufferMax = 1u << 20;

// A decimal user id, at most TQ_PEER_ANY - 1; false for anything else.
bool parse_uid(const char *text, uint32_t *uid) {
  if (*text == '\0') return false;
  uint32_t v = 0;
  for (const char *p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    const uint32_t digit = static_cast<uint32_t>(*p - '0');
    // v * 10 + digit < TQ_PEER_ANY, without overflow.
    if (v > (TQ_PEER_ANY - 1 - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *uid = v;
  return true;
}

}  // namespace

int tq_peer_uid(int sock, uint32_t *uid) {
  *uid = TQ_PEER_ANY;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return errno;
  if (len != sizeof cred) return EPROTO;
  *uid = static_cast<uint32_t>(cred.uid);
  return 0;
}

int tq_peer_check(int sock, uint32_t required, const char *path, uint32_t *peer) {
  *peer = TQ_PEER_ANY;
  if (required == TQ_PEER_ANY) return 0;
  if (path == nullptr) path = TQ_DEFAULT_SOCKET_PATH;
  const int err = tq_peer_uid(sock, peer);
  if (err != 0) {
    errno = err;
    tq_report("cannot read the user of the daemon at %s: %s\n", path, strerror(err));
    return err;
  }
  if (*peer == required) return 0;
  tq_report("the daemon at %s runs as uid %u, not the required uid %u: not connected\n", path,
            static_cast<unsigned>(*peer), static_cast<unsigned>(required));
  return EACCES;
}

int tq_user_uid(const char *name, uint32_t *uid) {
  size_t size = kPwBufferSize;
  const long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  if (hint > 0) size = static_cast<size_t>(hint);
  for (;;) {
    char *buf = static_cast<char *>(malloc(size));
    if (buf == nullptr) return ENOMEM;
    passwd pw;
    passwd *found = nullptr;
    const int err = getpwnam_r(name, &pw, buf, size, &found);
    if (found != nullptr) *uid = static_cast<uint32_t>(pw.pw_uid);
    free(buf);
    if (found != nullptr) return 0;
    if (err == ERANGE && size < kPwBufferMax) {
      size *= 2;
      continue;
    }
    // Not found (err 0, or one of the codes a lookup of an unknown name may
    // give): a number names the user id itself.
    if (err == 0 || err == ENOENT || err == ESRCH || err == EBADF || err == EPERM) {
      return parse_uid(name, uid) ? 0 : ENOENT;
    }
    return err;
  }
}
