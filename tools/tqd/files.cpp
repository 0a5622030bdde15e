// files.cpp - the socket's directory, the lock file, the socket, and the
// data file, each reached through the descriptor of its directory.

#include "files.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

namespace tqd {

// Readies the socket and the data file, holding directories as descriptors so that later steps act
// on the directory that was checked, whatever its path leads to by then. prepare_socket fills a
// SocketPlace with directory, name and held lock; bind_socket needs that place and adds the device
// and inode by which remove_socket knows the socket again. prepare_data_file stands apart and
// returns a descriptor, against which same_data_file compares the name later. Refusals are printed
// on standard error, so callers get only the return value.
bool parse_socket_mode(const std::string &text, uint32_t &mode) {
  char *end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), &end, 8);
  // strtoul stops at the first character that is not octal, so "668" leaves end at the 8 and is
  // refused, while "660" gives 0660. It would also take a sign, which is why the first character
  // is checked.
  if (text.empty() || *end != '\0' || errno != 0 || text[0] == '-' || text[0] == '+' || v > 0777) {
    std::fprintf(stderr, "tqd: --socket-mode needs an octal mode from 0 to 0777, not \"%s\"\n",
                 text.c_str());
    return false;
  }
  mode = static_cast<uint32_t>(v);
  return true;
}

bool parse_socket_group(const std::string &text, uint32_t &gid) {
  if (!text.empty()) {
    const struct group *g = getgrnam(text.c_str());
    if (g != nullptr) {
      gid = g->gr_gid;
      return true;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // The first character must be a digit because strtoull also takes blanks and signs. 4294967295
    // is left out as it is the gid -1, which chown reads as leaving the group alone.
    if (*end == '\0' && errno == 0 && text[0] >= '0' && text[0] <= '9' && v < UINT32_MAX) {
      gid = static_cast<uint32_t>(v);
      return true;
    }
  }
  std::fprintf(stderr, "tqd: --socket-group: no group \"%s\"\n", text.c_str());
  return false;
}

namespace {

// The prefix of the private directory a socket is bound in, beside its name.
constexpr char kBindDir[] = ".tqd-bind.";

bool fail(const std::string &line) {
  std::fprintf(stderr, "tqd: %s\n", line.c_str());
  return false;
}

// Takes the lock file: an existing one must be tqd's user's regular file
// with one link; a missing one is made 0600.
bool take_lock(const Options &opt, SocketPlace &place) {
  const std::string shown = opt.socket_path + ".lock";
  const std::string name = place.name + ".lock";
  const int dir = place.dir.get();
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode))
      return fail(shown + " is not a regular file (owned by " + owner_text(st.st_uid) + ", mode " +
                  mode_text(st.st_mode) + "); not touched");
    if (st.st_uid != geteuid())
      return fail(shown + " belongs to " + owner_text(st.st_uid) + ", not to " +
                  owner_text(geteuid()) + "; not touched");
    place.lock.reset(openat(dir, name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  } else {
    place.lock.reset(openat(dir, name.c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    // The mode given to openat is cut by the umask; this sets 0600 whatever the umask is.
    if (place.lock.ok()) fchmod(place.lock.get(), 0600);
  }
  if (!place.lock.ok() || fstat(place.lock.get(), &st) != 0)
    return fail("cannot open the lock file " + shown + ": " + std::strerror(errno));
  std::string error;
  if (!private_file_ok(shown, st, error)) return fail(error);
  // The lock belongs to the open descriptor, so it lasts until place.lock is closed or the process
  // ends, and a file left behind by a crash does not block the next start.
  if (flock(place.lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return fail("another daemon already serves " + opt.socket_path);
    return fail("cannot lock " + shown + ": " + std::strerror(errno));
  }
  return true;
}

uint64_t random_number() {
  uint64_t r = 0;
  // GRND_NONBLOCK fails rather than waits when the kernel has no randomness yet; the process id
  // and the time are mixed instead. A directory name already taken costs bind_socket another
  // attempt.
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r))
    r = static_cast<uint64_t>(getpid()) * 2654435761u ^ static_cast<uint64_t>(time(nullptr));
  return r;
}

}  // namespace

bool prepare_socket(const Options &opt, SocketPlace &place) {
  std::string dir, shown, error;
  split_path(opt.socket_path, dir, place.name);
  if (place.name.empty() || place.name == "." || place.name == "..")
    return fail("--socket " + opt.socket_path + ": not a file name");
  MakeDirs make;
  make.create = true;
  make.mode = opt.has_socket_group ? 0750 : 0755;
  make.has_group = opt.has_socket_group;
  make.group = opt.socket_gid;
  place.dir = open_trusted_dir(dir, make, shown, error);
  if (!place.dir.ok()) return fail("refusing to serve in " + error);
  // The lock is taken before the look at the socket, so no daemon holding this lock can still be
  // serving the one found there.
  if (!take_lock(opt, place)) return false;
  struct stat st;
  if (fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISSOCK(st.st_mode))
    return fail(opt.socket_path + " exists and is not a socket; not touched");
  return true;
}

int bind_socket(const Options &opt, SocketPlace &place) {
  const int dir = place.dir.get();
  std::string priv;
  // Only a name already taken leads to another attempt; a different error ends the loop with errno
  // intact for the message below.
  for (int attempt = 0; attempt < 16 && priv.empty(); attempt++) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%d.%016llx", kBindDir, static_cast<int>(getpid()),
                  static_cast<unsigned long long>(random_number()));
    if (mkdirat(dir, name, 0700) == 0)
      priv = name;
    else if (errno != EEXIST)
      break;
  }
  if (priv.empty()) {
    fail("cannot make a directory beside " + opt.socket_path + ": " + std::strerror(errno));
    return -1;
  }
  Fd pdir(openat(dir, priv.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  Fd sock(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  bool bound = false;
  // Every later failure goes through here. errno is saved first because unlinkat may change it,
  // and the socket goes before the directory because only an empty directory can be removed.
  auto undo = [&](const std::string &line) {
    const int err = errno;
    if (bound) unlinkat(pdir.get(), "s", 0);
    unlinkat(dir, priv.c_str(), AT_REMOVEDIR);
    fail(line + ": " + std::strerror(err));
    return -1;
  };
  struct stat st;
  if (!pdir.ok() || fstat(pdir.get(), &st) != 0 || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    errno = EPERM;
    return undo("the directory made beside " + opt.socket_path + " is not tqd's");
  }
  if (!sock.ok()) return undo("socket");
  // Bound through the private directory's descriptor, so that no name on
  // the way is looked up again; nobody else can reach the socket there.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // sun_path holds 108 bytes on Linux. This text stays short, "/proc/self/fd/7/s" for descriptor
  // 7, however long the directory's own path is.
  std::snprintf(address.sun_path, sizeof address.sun_path, "/proc/self/fd/%d/s", pdir.get());
  if (bind(sock.get(), reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
    return undo("cannot bind a socket beside " + opt.socket_path);
  bound = true;
  if (opt.has_socket_group &&
      fchownat(pdir.get(), "s", static_cast<uid_t>(-1), opt.socket_gid, AT_SYMLINK_NOFOLLOW) != 0)
    return undo("cannot give " + opt.socket_path + " the group " + std::to_string(opt.socket_gid));
  if (fchmodat(pdir.get(), "s", opt.socket_mode, 0) != 0)
    return undo("cannot give " + opt.socket_path + " the mode " + mode_text(opt.socket_mode));
  // Listening starts before the rename, so a client that finds the new name is not refused for
  // want of a listener.
  if (listen(sock.get(), static_cast<int>(opt.backlog)) != 0) return undo("listen");
  if (fstatat(pdir.get(), "s", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISSOCK(st.st_mode))
    return undo("the socket bound beside " + opt.socket_path + " is gone");
  // A rename keeps device and inode, so these still identify the socket at its final name.
  place.dev = st.st_dev;
  place.ino = st.st_ino;
  // Only a socket (one a daemon of ours left, as the lock is free) is
  // replaced; the rename is atomic, so clients find the old name or the
  // new socket, never nothing in between.
  if (fstatat(dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISSOCK(st.st_mode)) {
    errno = EEXIST;
    return undo(opt.socket_path + " exists and is not a socket; not touched");
  }
  if (renameat(pdir.get(), "s", dir, place.name.c_str()) != 0)
    return undo("cannot move the socket to " + opt.socket_path);
  bound = false;
  unlinkat(dir, priv.c_str(), AT_REMOVEDIR);
  return sock.release();
}

// An ino of 0 means that no socket was bound. Device and inode are compared because the name may
// by now belong to something else, which must stay.
void remove_socket(SocketPlace &place) {
  struct stat st;
  if (!place.dir.ok() || place.ino == 0) return;
  if (fstatat(place.dir.get(), place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      st.st_dev == place.dev && st.st_ino == place.ino)
    unlinkat(place.dir.get(), place.name.c_str(), 0);
}

Fd prepare_data_file(const Options &opt, Fd &dir, std::string &name) {
  const std::string &file = opt.data_path;
  std::string dirname, shown, error;
  split_path(file, dirname, name);
  dir = open_trusted_dir(dirname, MakeDirs{}, shown, error);
  if (!dir.ok()) {
    fail("refusing --data " + file + ": " + error);
    return Fd();
  }
  // The database makes its journals beside the file later, by name: the
  // directory must be writable by tqd's user alone, sticky or not.
  struct stat st;
  // Stricter than the walk above: a /tmp owned by root with mode 1777 passes open_trusted_dir, but
  // 01777 & 022 is not 0, so it is refused here.
  if (fstat(dir.get(), &st) != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    fail("refusing --data " + file + ": " + shown + " has mode " + mode_text(st.st_mode) +
         "; the directory of the data file must be writable only by its owner");
    return Fd();
  }
  // SQLite reads a leftover journal or WAL back into the database, so one that others can write
  // could change the data. The check comes before the data file is made; missing ones pass.
  for (const char *suffix : {"-wal", "-shm", "-journal"}) {
    const std::string journal = name + suffix;
    if (fstatat(dir.get(), journal.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        !private_file_ok(file + suffix, st, error)) {
      fail(error);
      return Fd();
    }
  }
  // Creating with O_EXCL first tells a new file from an existing one: a new one has its mode set,
  // an existing one keeps its mode and is judged by it below.
  Fd fd(openat(dir.get(), name.c_str(),
               O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd.ok()) {
    if (fchmod(fd.get(), 0600) != 0) {
      const int err = errno;
      unlinkat(dir.get(), name.c_str(), 0);
      fail("cannot set the mode of " + file + ": " + std::strerror(err));
      return Fd();
    }
  } else if (errno == EEXIST) {
    fd.reset(openat(dir.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  }
  // errno is that of the last open: the create of a missing file, or the read-write open of an
  // existing one. The read-only open tells the two apart, with ENOENT for the missing one.
  if (!fd.ok() && errno == EROFS) {
    // Checked all the same; the database says why it cannot be used.
    fd.reset(openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.ok() && errno == ENOENT) {
      fail(file + ": cannot create: the file system is read-only");
      return Fd();
    }
  }
  if (!fd.ok()) {
    const int err = errno;
    if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) {
        fail(file + ": a symbolic link (owned by " + owner_text(st.st_uid) + "); refused");
        return Fd();
      }
      if (S_ISDIR(st.st_mode)) {
        fail(file + ": is a directory");
        return Fd();
      }
    }
    fail(file + ": cannot open: " + std::strerror(err));
    return Fd();
  }
  if (fstat(fd.get(), &st) != 0) {
    fail(file + ": cannot check: " + std::string(std::strerror(errno)));
    return Fd();
  }
  // O_NONBLOCK lets a FIFO open without waiting for a peer; it is turned away here, as is anything
  // else that is not a regular file.
  if (!private_file_ok(file, st, error)) {
    fail(error);
    return Fd();
  }
  return fd;
}

// While fd stays open its inode number cannot pass to another file, so equal device and inode mean
// the same file. A name that is gone counts as replaced.
bool same_data_file(const Options &opt, const Fd &dir, const std::string &name, const Fd &fd) {
  struct stat a, b;
  if (fstat(fd.get(), &a) == 0 && fstatat(dir.get(), name.c_str(), &b, AT_SYMLINK_NOFOLLOW) == 0 &&
      a.st_dev == b.st_dev && a.st_ino == b.st_ino)
    return true;
  return fail(opt.data_path + ": replaced while it was being opened; refused");
}

}  // namespace tqd
