// tqpath.cpp - the clients' check of the directories on the way to a
// daemon socket, by descriptor from "/" down.

#include "wire/tqpath_int.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/tqreport_int.h"
#include "tq.h"
#include "wire/tqpeer_int.h"

namespace {

// Longest path walked, links replaced by their targets; links followed.
constexpr size_t kPathMax = 4096;
constexpr int kMaxLinks = 40;

// The root directory, through /proc/self/root where there is one: the
// same directory as "/", but a user-mode emulator that maps absolute names
// into a system root of its own (qemu-user -L) leaves that name alone, so
// the walk starts where the kernel resolves the path.
int open_root() {
  const int fd = openat(AT_FDCWD, "/proc/self/root", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 ? fd : openat(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool trusted_owner(uid_t uid, uint32_t peer) {
  return uid == 0 || uid == geteuid() || (peer != TQ_PEER_ANY && uid == peer);
}

bool trusted_dir(const struct stat &st, uint32_t peer) {
  return trusted_owner(st.st_uid, peer) &&
         ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0);
}

void refuse(const char *path, const char *dir, const char *what, const struct stat &st) {
  tq_report(
      "refusing the daemon socket %s: %s is %s owned by uid %u with mode %04o; every directory "
      "on the way must be owned by root, by uid %u or by the daemon's user, and writable only "
      "by its owner unless sticky\n",
      path, dir, what, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
      static_cast<unsigned>(geteuid()));
}

// The walk: names still to go in todo (joined by '/'), the text of the
// directory reached in shown ("" for the root), held open in fd.
struct Walk {
  const char *path;
  uint32_t peer;
  int fd;
  size_t shown_len;
  char todo[kPathMax];
  char shown[kPathMax];
};

// todo = text "/" rest (text alone when rest is empty), rest being the
// end of todo still to go; false when that does not fit. Doubled slashes
// are skipped by the walk.
bool prepend(char *todo, const char *text, const char *rest) {
  const size_t t = strlen(text);
  const size_t r = strlen(rest);
  const size_t sep = r != 0 ? 1 : 0;
  if (t + sep + r + 1 > kPathMax) return false;
  memmove(todo + t + sep, rest, r + 1);
  // The NUL is rest's, moved above.
  memcpy(todo, text, t);  // NOLINT(bugprone-not-null-terminated-result)
  if (sep != 0) todo[t] = '/';
  return true;
}

// Goes on from fd (closing the directory left), the directory shown:
// 0 when it passes, EPERM after its line, or the errno of an open or a
// stat that failed.
int enter(Walk &w, int fd, const char *shown) {
  if (w.fd >= 0) close(w.fd);
  w.fd = fd;
  struct stat st;
  if (fd < 0 || fstatat(fd, "", &st, AT_EMPTY_PATH) != 0) return errno;
  if (!trusted_dir(st, w.peer)) {
    refuse(w.path, shown, "a directory", st);
    return EPERM;
  }
  return 0;
}

// Opens and checks the root; the walk goes on from there.
int start_at_root(Walk &w) {
  w.shown_len = 0;
  return enter(w, open_root(), "/");
}

int walk(Walk &w) {
  // The directory part of path, made absolute.
  const char *path = w.path;
  size_t n = 0;  // up to the last '/'
  for (size_t i = 0; path[i] != '\0'; i++) {
    if (path[i] == '/') n = i;
  }
  if (n + 1 > kPathMax) return ENAMETOOLONG;
  memcpy(w.todo, path, n);
  w.todo[n] = '\0';
  if (path[0] != '/') {
    // The working directory, in shown until the walk starts.
    if (getcwd(w.shown, sizeof w.shown) == nullptr) return errno;
    if (!prepend(w.todo, w.shown, w.todo)) return ENAMETOOLONG;
  }
  int links = 0;
  const char *rest = w.todo;  // what is still to go
  int err = start_at_root(w);
  while (err == 0) {
    const char *p = rest;
    while (*p == '/') p++;
    if (*p == '\0') break;
    size_t len = 0;
    while (p[len] != '\0' && p[len] != '/') len++;
    rest = p + len;
    if (len > NAME_MAX) return ENAMETOOLONG;
    if (len == 1 && p[0] == '.') continue;
    // The text of the directory about to be opened, for the lines: shown
    // "/" name, taken back when that is a link.
    const size_t was = w.shown_len;
    if (was + len + 2 > kPathMax) return ENAMETOOLONG;
    char *here = w.shown;
    char *name = here + was + 1;
    here[was] = '/';
    memcpy(name, p, len);
    name[len] = '\0';
    const int next = openat(w.fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (next < 0) {
      err = errno;
      if ((err == ELOOP || err == ENOTDIR) && fstatat(w.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        if (!trusted_owner(st.st_uid, w.peer)) {
          refuse(path, here, "a symbolic link", st);
          return EPERM;
        }
        char target[kPathMax];
        const ssize_t got = readlinkat(w.fd, name, target, sizeof target - 1);
        if (got <= 0 || ++links > kMaxLinks) return ELOOP;
        target[got] = '\0';
        if (!prepend(w.todo, target, rest)) return ENAMETOOLONG;
        rest = w.todo;
        here[was] = '\0';
        err = target[0] == '/' ? start_at_root(w) : 0;
        continue;
      }
      tq_report("cannot check the directory %s of the daemon socket %s: %s\n", here, path,
                strerror(err));
      return err;
    }
    w.shown_len = was + 1 + len;
    err = enter(w, next, here);
  }
  return err;
}

}  // namespace

int tq_path_check(const char *path, uint32_t peer) {
  const int saved = errno;
  Walk w;
  w.path = path != nullptr ? path : TQ_DEFAULT_SOCKET_PATH;
  w.peer = peer;
  w.fd = -1;
  const int err = walk(w);
  if (w.fd >= 0) close(w.fd);
  errno = saved;
  return err;
}
