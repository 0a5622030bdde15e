// files.cpp - the socket's directory, the socket's mode and group, and the
// data file's mode.

#include "files.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tqd {

namespace {

// "uid N (name)" of an owner, for the refusal lines.
std::string owner_text(uid_t uid) {
  // The name is copied into the string before returning, because getpwuid may reuse its buffer.
  // That lets one message call this twice. An owner without a passwd entry prints as the number
  // alone.
  const passwd *pw = getpwuid(uid);
  std::string s = "uid " + std::to_string(uid);
  if (pw != nullptr) s += std::string(" (") + pw->pw_name + ")";
  return s;
}

// The mask drops the file type bits and keeps the permissions with setuid, setgid and sticky, so a
// directory's st_mode of 041777 prints as "1777".
std::string mode_text(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

bool trusted_owner(uid_t uid) {
  return uid == 0 || uid == geteuid();
}

// Whether a directory keeps others from renaming or removing what tqd puts
// in it.
bool trusted_dir(const struct stat &st) {
  if (!trusted_owner(st.st_uid)) return false;
  // A group- or world-writable directory passes only when sticky, where just an entry's owner, the
  // directory's owner or root may rename or remove it. Root's 1777 passes, 0775 does not.
  return (st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (st.st_mode & S_ISVTX) != 0;
}

void refuse_dir(const std::string &dir, const struct stat &st) {
  std::fprintf(stderr,
               "tqd: refusing to serve in %s: owned by %s with mode %s; the directory of the "
               "socket must be owned by root or by %s and writable only by its owner, unless it "
               "is sticky\n",
               dir.c_str(), owner_text(st.st_uid).c_str(), mode_text(st.st_mode).c_str(),
               owner_text(geteuid()).c_str());
}

// The directory part of path, made absolute.
std::string socket_dir(const std::string &path) {
  // With /srv as the working directory, "tqd.sock" gives "/srv" and "run/tqd.sock" gives
  // "/srv/run"; "/tqd.sock" gives "/". The text is only split and joined, so ".." parts and links
  // stay for the caller's walk.
  const size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  if (dir[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr) return dir;
    dir = std::string(cwd) + (dir == "." ? "" : "/" + dir);
  }
  return dir;
}

// A file tqd finds at one of its own paths must be its own.
bool check_own_file(const std::string &file, bool regular) {
  struct stat st;
  // lstat judges a symbolic link itself, not its target. A missing file passes, as there is
  // nothing to own yet.
  if (lstat(file.c_str(), &st) != 0) return true;
  if (regular && !S_ISREG(st.st_mode)) {
    std::fprintf(stderr, "tqd: %s is not a regular file (owned by %s, mode %s); not touched\n",
                 file.c_str(), owner_text(st.st_uid).c_str(), mode_text(st.st_mode).c_str());
    return false;
  }
  if (st.st_uid != geteuid()) {
    std::fprintf(stderr, "tqd: %s belongs to %s, not to %s; not touched\n", file.c_str(),
                 owner_text(st.st_uid).c_str(), owner_text(geteuid()).c_str());
    return false;
  }
  return true;
}

}  // namespace

bool parse_socket_mode(const std::string &text, uint32_t &mode) {
  char *end = nullptr;
  errno = 0;
  const unsigned long v = std::strtoul(text.c_str(), &end, 8);
  // strtoul stops at the first character that is not octal, so "0680" leaves end at the 8 and is
  // refused. It would also accept a sign or an empty text, hence the separate tests. mode is
  // written only on success.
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
    // Names come first, so a group that is named "100" wins over the number 100.
    const struct group *g = getgrnam(text.c_str());
    if (g != nullptr) {
      gid = g->gr_gid;
      return true;
    }
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // A number needs no existing group. UINT32_MAX is excluded because chown reads a group of -1
    // as "leave unchanged". Testing the first character rules out the spaces and signs that
    // strtoull would skip.
    if (*end == '\0' && errno == 0 && text[0] >= '0' && text[0] <= '9' && v < UINT32_MAX) {
      gid = static_cast<uint32_t>(v);
      return true;
    }
  }
  std::fprintf(stderr, "tqd: --socket-group: no group \"%s\"\n", text.c_str());
  return false;
}

bool prepare_socket_dir(const Options &opt) {
  const std::string dir = socket_dir(opt.socket_path);
  const mode_t mode = opt.has_socket_group ? 0750 : 0755;
  // Every existing directory is checked before anything is made, so a
  // refusal leaves nothing behind.
  std::vector<std::string> missing;
  // Each pass takes one longer prefix: "/run/tqd" yields "/run", then "/run/tqd". So missing lists
  // parents before children, the order mkdir needs later.
  for (size_t pos = 1; pos <= dir.size(); pos++) {
    if (pos != dir.size() && dir[pos] != '/') continue;
    const std::string part = pos == 1 && dir.size() == 1 ? "/" : dir.substr(0, pos);
    struct stat st;
    if (lstat(part.c_str(), &st) != 0) {
      // Only ENOENT means the directory may be created; any other error, such as a denied search,
      // leaves its state unknown and stops the start.
      if (errno != ENOENT) {
        std::fprintf(stderr, "tqd: cannot check directory %s: %s\n", part.c_str(),
                     std::strerror(errno));
        return false;
      }
      missing.push_back(part);
      continue;
    }
    if (!missing.empty()) continue;  // below a missing one: cannot exist
    // The link's owner matters because they could point it elsewhere. stat then overwrites st with
    // the target, so the type and permission checks below apply to the directory really used.
    if (S_ISLNK(st.st_mode)) {
      if (!trusted_owner(st.st_uid)) {
        std::fprintf(stderr,
                     "tqd: refusing to serve in %s: it is a symbolic link owned by %s; links on "
                     "the way to the socket must be owned by root or by %s\n",
                     part.c_str(), owner_text(st.st_uid).c_str(), owner_text(geteuid()).c_str());
        return false;
      }
      if (stat(part.c_str(), &st) != 0) {
        std::fprintf(stderr, "tqd: cannot check directory %s: %s\n", part.c_str(),
                     std::strerror(errno));
        return false;
      }
    }
    if (!S_ISDIR(st.st_mode)) {
      std::fprintf(stderr, "tqd: %s is not a directory\n", part.c_str());
      return false;
    }
    if (!trusted_dir(st)) {
      refuse_dir(part, st);
      return false;
    }
  }
  // A lock file or socket can be left over only where the whole directory path already existed.
  // The socket passes false because it is not a regular file.
  if (missing.empty()) {
    return check_own_file(opt.socket_path + ".lock", true) &&
           check_own_file(opt.socket_path, false);
  }
  for (const std::string &part : missing) {
    if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "tqd: cannot create directory %s: %s\n", part.c_str(),
                   std::strerror(errno));
      return false;
    }
    // The mode whatever the umask, and the group that may reach the socket.
    if (chmod(part.c_str(), mode) != 0 ||
        (opt.has_socket_group &&
         chown(part.c_str(), static_cast<uid_t>(-1), opt.socket_gid) != 0)) {
      std::fprintf(stderr, "tqd: cannot set the mode or group of %s: %s\n", part.c_str(),
                   std::strerror(errno));
      return false;
    }
  }
  return true;
}

bool set_socket_access(const Options &opt) {
  const char *path = opt.socket_path.c_str();
  // A uid of -1 keeps the owner. The group is changed before the mode, so the group bits of
  // socket_mode are granted only once the requested group is in place.
  if (opt.has_socket_group && chown(path, static_cast<uid_t>(-1), opt.socket_gid) != 0) {
    std::fprintf(stderr, "tqd: cannot give %s the group %u: %s\n", path,
                 static_cast<unsigned>(opt.socket_gid), std::strerror(errno));
    return false;
  }
  if (chmod(path, opt.socket_mode) != 0) {
    std::fprintf(stderr, "tqd: cannot give %s the mode %s: %s\n", path,
                 mode_text(opt.socket_mode).c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

uint32_t data_file_mode(const Options &opt) {
  return opt.has_socket_group ? 0640 : 0600;
}

bool prepare_data_file(const Options &opt) {
  const mode_t mode = data_file_mode(opt);
  const std::string &file = opt.data_path;
  // O_EXCL limits the mode and group changes below to a file made by this call. An existing one
  // keeps its own, and warn_readable_data_files reports on it later.
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd >= 0) {
    const bool ok =
        fchmod(fd, mode) == 0 &&
        (!opt.has_socket_group || fchown(fd, static_cast<uid_t>(-1), opt.socket_gid) == 0);
    // Saved at once, since close and unlink may overwrite errno before the message is printed.
    const int err = errno;
    close(fd);
    if (!ok) {
      // Left in place, the file would count as an existing one at the next start and never get its
      // mode or group set.
      unlink(file.c_str());
      std::fprintf(stderr, "tqd: cannot set the mode of %s: %s\n", file.c_str(),
                   std::strerror(err));
      return false;
    }
    return true;
  }
  return true;  // the database's open tells why it cannot be used
}

// With a socket group, reading by the group is intended, so 0640 brings a warning only without
// one; 0644 brings it in both cases.
void warn_readable_data_files(const Options &opt) {
  // Its journal and WAL take the file's mode.
  const mode_t others = opt.has_socket_group ? S_IROTH : (S_IRGRP | S_IROTH);
  struct stat st;
  if (stat(opt.data_path.c_str(), &st) == 0 && (st.st_mode & others) != 0) {
    std::fprintf(stderr,
                 "tqd: warning: %s has mode %s: others can read the stored values (chmod %s)\n",
                 opt.data_path.c_str(), mode_text(st.st_mode).c_str(),
                 mode_text(data_file_mode(opt)).c_str());
  }
}

}  // namespace tqd
