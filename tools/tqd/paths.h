// paths.h - how tqd reaches every path it trusts: by descriptor, from "/"
// down, each directory opened without following a link and checked on the
// descriptor it was opened as, so that no name is looked up twice.
//
// A directory is trusted when it is owned by root or by tqd's user and is
// writable by nobody else, or when it is sticky and owned by root (others
// may add names there but not take tqd's away). A symbolic link on the way
// is followed only when it is owned by root or tqd's user and sits in a
// trusted directory; its target is walked the same way.

#ifndef TQD_PATHS_H
#define TQD_PATHS_H

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace tqd {

// An open descriptor, closed with the object.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd &&other) noexcept : fd_(other.release()) {}
  Fd &operator=(Fd &&other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;

  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "uid N (name)" of an owner, for refusal lines.
std::string owner_text(uid_t uid);
// "0755" of a mode.
std::string mode_text(mode_t mode);

// How a directory walk makes what is missing.
struct MakeDirs {
  bool create = false;  // false: a missing directory is an error
  mode_t mode = 0755;   // of each directory made, whatever the umask
  bool has_group = false;
  gid_t group = 0;  // of each directory made, with has_group
};

// Opens the directory dir (absolute, or relative to the working directory)
// by descriptor from "/" down and checks every directory on the way. A
// missing directory is made with mkdirat when make.create says so, then
// opened again and checked to be the one made (one that appears between
// the two is refused), and given its mode and group through its
// descriptor. On success returns the directory's descriptor (O_PATH) and
// sets shown to the path walked (links replaced by their targets). On
// failure returns an empty Fd and sets error to one line naming the
// directory, its owner and mode.
Fd open_trusted_dir(const std::string &dir, const MakeDirs &make, std::string &shown,
                    std::string &error);

// For the tests: called, when set, between making a missing directory and
// opening it again, with the parent's descriptor and the name made, so that
// a test can replace what was made as only root or tqd's own user could.
// Null in tqd; set it while no walk runs.
using AfterMkdirHook = void (*)(int parent, const char *name);
void set_after_mkdir_hook(AfterMkdirHook hook);

// The directory part and the last name of path ("." and path when it has
// no slash).
void split_path(const std::string &path, std::string &dir, std::string &name);

// Opens a file tqd reads its settings from (the access rules, the schema):
// its directories trusted as above, the file itself a regular file owned
// by root or tqd's user and writable by nobody else, opened without
// following a link and without blocking (a FIFO is refused at once). kind
// names the file in error lines ("a schema file"), noun what it holds
// ("schema"). Returns the descriptor, or an empty Fd with error set to one
// line.
Fd open_trusted_file(const std::string &path, const char *kind, const char *noun,
                     std::string &error);

// Whether st, a file that tqd keeps for itself (the data file and its
// journals, the lock file), is tqd's alone: a regular file with one link,
// owned by tqd's user, with no permission for group or others. When not,
// sets error to one line naming file, its owner and its mode.
bool private_file_ok(const std::string &file, const struct stat &st, std::string &error);

}  // namespace tqd

#endif  // TQD_PATHS_H
