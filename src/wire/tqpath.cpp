// tqpath.cpp - the clients' check of the directories on the way to a
// daemon socket, by descriptor from "/" down.

#include "wire/tqpath_int.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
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
  const int fd = open("/proc/self/root", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 ? fd : open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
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
// directory reached in shown.
struct Walk {
  char todo[kPathMax];
  char shown[kPathMax];
  int fd = -1;
};

// out = a "/" b (just one of them when the other is empty); a and b may
// be out itself. False when that does not fit.
bool set_text(char *out, const char *a, const char *b) {
  char joined[kPathMax];
  const int n = snprintf(joined, sizeof joined, "%s%s%s", a, *a && *b ? "/" : "", b);
  if (n < 0 || static_cast<size_t>(n) >= sizeof joined) return false;
  memcpy(out, joined, static_cast<size_t>(n) + 1);
  return true;
}

int check(const char *path, uint32_t peer) {
  Walk w;
  // The directory part of path, made absolute.
  const char *slash = strrchr(path, '/');
  if (slash == nullptr) {
    w.todo[0] = '\0';
  } else {
    const size_t n = static_cast<size_t>(slash - path);
    if (n + 1 > kPathMax) return ENAMETOOLONG;
    memcpy(w.todo, path, n);
    w.todo[n] = '\0';
  }
  if (path[0] != '/') {
    char cwd[kPathMax];
    if (getcwd(cwd, sizeof cwd) == nullptr) return errno;
    char rel[kPathMax];
    memcpy(rel, w.todo, strlen(w.todo) + 1);
    if (!set_text(w.todo, cwd, rel)) return ENAMETOOLONG;
  }
  int links = 0;
  auto start_at_root = [&]() -> int {
    if (w.fd >= 0) close(w.fd);
    w.fd = open_root();
    struct stat st;
    if (w.fd < 0 || fstat(w.fd, &st) != 0) return errno;
    memcpy(w.shown, "/", 2);
    if (!trusted_dir(st, peer)) {
      refuse(path, "/", "a directory", st);
      return EPERM;
    }
    return 0;
  };
  int err = start_at_root();
  while (err == 0) {
    char *p = w.todo;
    while (*p == '/') p++;
    if (*p == '\0') break;
    char name[NAME_MAX + 1];
    const char *end = strchr(p, '/');
    const size_t len = end ? static_cast<size_t>(end - p) : strlen(p);
    if (len > NAME_MAX) {
      err = ENAMETOOLONG;
      break;
    }
    memcpy(name, p, len);
    name[len] = '\0';
    memmove(w.todo, p + len, strlen(p + len) + 1);
    if (strcmp(name, ".") == 0) continue;
    // The text of the directory about to be opened, for the lines.
    char here[kPathMax];
    const int n =
        snprintf(here, sizeof here, "%s%s%s", w.shown, strcmp(w.shown, "/") == 0 ? "" : "/", name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof here) {
      err = ENAMETOOLONG;
      break;
    }
    const int next = openat(w.fd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    if (next < 0) {
      err = errno;
      if ((err == ELOOP || err == ENOTDIR) && fstatat(w.fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISLNK(st.st_mode)) {
        if (!trusted_owner(st.st_uid, peer)) {
          refuse(path, here, "a symbolic link", st);
          err = EPERM;
          break;
        }
        char target[kPathMax];
        const ssize_t n = readlinkat(w.fd, name, target, sizeof target - 1);
        if (n <= 0 || ++links > kMaxLinks) {
          err = ELOOP;
          break;
        }
        target[n] = '\0';
        char rest[kPathMax];
        memcpy(rest, w.todo, strlen(w.todo) + 1);
        if (!set_text(w.todo, target, rest)) {
          err = ENAMETOOLONG;
          break;
        }
        err = target[0] == '/' ? start_at_root() : 0;
        continue;
      }
      tq_report("cannot check the directory %s of the daemon socket %s: %s\n", here, path,
                strerror(err));
      break;
    }
    close(w.fd);
    w.fd = next;
    if (fstat(w.fd, &st) != 0) {
      err = errno;
      break;
    }
    memcpy(w.shown, here, strlen(here) + 1);
    if (!trusted_dir(st, peer)) {
      refuse(path, here, "a directory", st);
      err = EPERM;
    }
  }
  if (w.fd >= 0) close(w.fd);
  return err;
}

}  // namespace

int tq_path_check(const char *path, uint32_t peer) {
  const int saved = errno;
  const int err = check(path != nullptr ? path : TQ_DEFAULT_SOCKET_PATH, peer);
  errno = saved;
  return err;
}
