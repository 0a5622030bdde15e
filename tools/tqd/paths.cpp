// paths.cpp - directories and files reached by descriptor from "/" down.

#include "paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <utility>
#include <vector>

namespace tqd {

// Opens directories and files by way of directories that only root or tqd's own user can
// rearrange. open_trusted_dir is the core: it walks from the root one name at a time, keeps a
// descriptor for each directory passed, and resolves links and ".." itself instead of leaving them
// to the kernel. open_trusted_file adds a check of the file to that walk, while private_file_ok
// applies a stricter rule to a stat the caller already has.
void Fd::reset(int fd) {
  if (fd_ >= 0) close(fd_);
  fd_ = fd;
}

std::string owner_text(uid_t uid) {
  const passwd *pw = getpwuid(uid);
  std::string s = "uid " + std::to_string(uid);
  if (pw != nullptr) s += std::string(" (") + pw->pw_name + ")";
  return s;
}

std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

namespace {

// Links followed in one walk at most, as the kernel does.
constexpr int kMaxLinks = 40;

AfterMkdirHook after_mkdir_hook = nullptr;

// The root directory, through /proc/self/root where there is one: the
// same directory as "/", but a user-mode emulator that maps absolute names
// into a system root of its own (qemu-user -L) leaves that name alone, so
// the walk starts where the kernel resolves the path.
int open_root() {
  const int fd = open("/proc/self/root", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd >= 0 ? fd : open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
}

bool trusted_owner(uid_t uid) {
  return uid == 0 || uid == geteuid();
}

// Whether a directory keeps others from renaming or removing what tqd
// reaches through it.
bool trusted_dir(const struct stat &st) {
  if (!trusted_owner(st.st_uid)) return false;
  // 0755 passes for either owner. Where group or others can write, the sticky bit must keep users
  // from moving each other's entries and root must own the directory: root's 1777 passes, 0775
  // does not.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0) return true;
  return (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
}

std::string dir_refusal(const std::string &dir, const struct stat &st) {
  return dir + ": owned by " + owner_text(st.st_uid) + " with mode " + mode_text(st.st_mode) +
         "; every directory on the way must be owned by root or by " + owner_text(geteuid()) +
         " and writable only by its owner, unless it is sticky and root's";
}

std::string join(const std::string &dir, const std::string &name) {
  return dir == "/" ? "/" + name : dir + "/" + name;
}

// The names of path, in order.
std::deque<std::string> names_of(const std::string &path) {
  // Empty names are dropped, so "/var//lib/" gives "var" and "lib". The leading slash is lost too,
  // which is why a link's target is tested for it separately.
  std::deque<std::string> names;
  size_t pos = 0;
  while (pos < path.size()) {
    const size_t slash = path.find('/', pos);
    const size_t end = slash == std::string::npos ? path.size() : slash;
    if (end > pos) names.push_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return names;
}

}  // namespace

// "/run/tqd/sock" gives "/run/tqd" and "sock", "/sock" gives "/" and "sock", and "sock" gives "."
// and "sock". The parts are built aside first, so path may be the same string as dir or name.
void split_path(const std::string &path, std::string &dir, std::string &name) {
  const size_t slash = path.rfind('/');
  std::string d = slash == std::string::npos ? std::string(".")
                  : slash == 0               ? std::string("/")
                                             : path.substr(0, slash);
  std::string n = path.substr(slash == std::string::npos ? 0 : slash + 1);
  dir = std::move(d);
  name = std::move(n);
}

// The hook runs between mkdirat and the open that follows; null, the initial value, turns it off.
void set_after_mkdir_hook(AfterMkdirHook hook) {
  after_mkdir_hook = hook;
}

// Names still to walk wait in a queue, and a link's target goes to its front. shown is set only on
// success, error only on failure; a failure can leave behind directories made earlier in the walk.
Fd open_trusted_dir(const std::string &dir, const MakeDirs &make, std::string &shown,
                    std::string &error) {
  std::string path = dir;
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) {
      error = "cannot find the working directory: " + std::string(std::strerror(errno));
      return Fd();
    }
    // Prefixing the working directory puts the directories above it through the same checks.
    path = std::string(cwd) + "/" + path;
  }
  // The directories walked, from "/" down, and their texts.
  std::vector<Fd> stack;
  std::vector<std::string> texts;
  // Starts the walk at the root, or starts it over. Once it succeeds, stack and texts are not
  // empty and match entry for entry.
  auto restart = [&]() -> bool {
    stack.clear();
    texts.clear();
    Fd root(open_root());
    struct stat st;
    if (!root.ok() || fstat(root.get(), &st) != 0) {
      error = "/: cannot open: " + std::string(std::strerror(errno));
      return false;
    }
    if (!trusted_dir(st)) {
      error = dir_refusal("/", st);
      return false;
    }
    stack.push_back(std::move(root));
    texts.push_back("/");
    return true;
  };
  if (!restart()) return Fd();
  std::deque<std::string> names = names_of(path);
  int links = 0;
  while (!names.empty()) {
    const std::string name = names.front();
    names.pop_front();
    if (name == ".") continue;
    if (name == "..") {
      // ".." goes back to the parent already checked and held open, with no new lookup; at the
      // root it stays put, as in the kernel.
      if (stack.size() > 1) {
        stack.pop_back();
        texts.pop_back();
      }
      continue;
    }
    const int parent = stack.back().get();
    const std::string text = join(texts.back(), name);
    // With these flags a link fails to open instead of being followed, and is then followed by
    // hand below. O_PATH needs no read permission on the directory.
    Fd next(openat(parent, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    bool made = false;
    if (!next.ok() && errno == ENOENT && make.create) {
      // Made here and then opened: a directory that appears in between
      // (mkdirat fails) is refused, never used.
      if (mkdirat(parent, name.c_str(), 0700) != 0) {
        error = text + ": cannot create: " + std::strerror(errno);
        return Fd();
      }
      if (after_mkdir_hook != nullptr) after_mkdir_hook(parent, name.c_str());
      // Opened with O_RDONLY, as fchown and fchmod do not work on an O_PATH descriptor.
      next.reset(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      made = true;
    }
    if (!next.ok()) {
      const int err = errno;
      struct stat st;
      if ((err == ELOOP || err == ENOTDIR) &&
          fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        // In a sticky directory other users can add links of their own, so the link's owner
        // matters too.
        if (!trusted_owner(st.st_uid)) {
          error = text + ": it is a symbolic link owned by " + owner_text(st.st_uid) +
                  "; links on the way must be owned by root or by " + owner_text(geteuid());
          return Fd();
        }
        char target[4096];
        const ssize_t n = readlinkat(parent, name.c_str(), target, sizeof target - 1);
        // The count runs over the whole walk, so two links that point at each other end at the
        // 41st.
        if (n <= 0 || ++links > kMaxLinks) {
          error = text + ": cannot follow the link";
          return Fd();
        }
        target[n] = '\0';
        std::deque<std::string> more = names_of(target);
        // For "/var/run/tqd" where /var/run links to /run, the queue "tqd" becomes "run", "tqd"
        // and the walk restarts at the root. A relative target goes on from the link's parent,
        // still on top of the stack as the link was never pushed.
        names.insert(names.begin(), more.begin(), more.end());
        if (target[0] == '/' && !restart()) return Fd();
        continue;
      }
      error = text + (err == ENOTDIR ? ": not a directory"
                                     : ": cannot open: " + std::string(std::strerror(err)));
      return Fd();
    }
    struct stat st;
    if (fstat(next.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      error = text + ": not a directory";
      return Fd();
    }
    if (made) {
      // The one made: tqd's, and nobody else's yet (mode 0700).
      if (st.st_uid != geteuid() || (st.st_mode & 077) != 0) {
        error = text + ": replaced while it was being made; refused";
        return Fd();
      }
      // The group is set before the mode, so the directory stays 0700 until its group is right.
      // The second fstat lets trusted_dir below judge the final mode, not 0700.
      if ((make.has_group && fchown(next.get(), static_cast<uid_t>(-1), make.group) != 0) ||
          fchmod(next.get(), make.mode) != 0 || fstat(next.get(), &st) != 0) {
        error = text + ": cannot set its mode or group: " + std::strerror(errno);
        return Fd();
      }
    }
    if (!trusted_dir(st)) {
      error = dir_refusal(text, st);
      return Fd();
    }
    stack.push_back(std::move(next));
    texts.push_back(text);
  }
  shown = texts.back();
  Fd out = std::move(stack.back());
  return out;
}

Fd open_trusted_file(const std::string &path, const char *kind, const char *noun,
                     std::string &error) {
  std::string dir, name, shown;
  split_path(path, dir, name);
  Fd dfd = open_trusted_dir(dir, MakeDirs{}, shown, error);
  if (!dfd.ok()) {
    error = path + ": refused: " + error;
    return Fd();
  }
  // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type check below then
  // refuses it.
  Fd fd(openat(dfd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd.ok()) {
    const int err = errno;
    if (err == ELOOP) {
      error = path + ": is a symbolic link, not " + std::string(kind);
    } else if (err == EISDIR || (fstatat(dfd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                                 S_ISDIR(st.st_mode))) {
      // The fstatat test catches a directory whose open failed for another reason, such as missing
      // read permission.
      error = path + ": is a directory, not " + std::string(kind);
    } else {
      error = path + ": cannot read " + noun + ": " + std::strerror(err);
    }
    return Fd();
  }
  if (fstat(fd.get(), &st) != 0) {
    error = path + ": cannot check: " + std::strerror(errno);
    return Fd();
  }
  if (S_ISDIR(st.st_mode)) {
    error = path + ": is a directory, not " + std::string(kind);
    return Fd();
  }
  if (!S_ISREG(st.st_mode)) {
    error = path + ": not a regular file, not read";
    return Fd();
  }
  // Looser than private_file_ok: root may own the file and others may read it, so 0644 passes and
  // 0664 does not.
  if (!trusted_owner(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    error = path + ": owned by " + owner_text(st.st_uid) + " with mode " + mode_text(st.st_mode) +
            "; " + kind + " must be owned by root or by " + owner_text(geteuid()) +
            " and writable only by its owner";
    return Fd();
  }
  // Reads block from here on, as for any regular file.
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// A second link would be another name for the file, perhaps in a directory nobody checked, so
// exactly one is allowed. For the mode, 0600 & 077 is 0 and passes, while 0640 leaves 040 and
// fails.
bool private_file_ok(const std::string &file, const struct stat &st, std::string &error) {
  if (S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == geteuid() && (st.st_mode & 077) == 0)
    return true;
  error = file + ": " +
          (S_ISREG(st.st_mode)   ? "a file"
           : S_ISDIR(st.st_mode) ? "a directory"
                                 : "not a file") +
          " with " + std::to_string(static_cast<unsigned long>(st.st_nlink)) + " link" +
          (st.st_nlink == 1 ? "" : "s") + ", owned by " + owner_text(st.st_uid) + " with mode " +
          mode_text(st.st_mode) + "; it must be a regular file with one link, owned by " +
          owner_text(geteuid()) + ", mode 0600; refused";
  return false;
}

}  // namespace tqd
