// impostor.h - a listener at a socket path run by another user, for the
// tests of the clients' peer check.
//
//   tqtest::Impostor imp(dir + "/sock");   // a child process as "nobody"
//   ASSERT_TRUE(imp.ready());
//   ... a client connects, checks the peer, closes ...
//   EXPECT_EQ(imp.bytes_received(), 0);
//
// Only root can run a process as another user: other_user() is false (and
// the tests skip with a message) when the tests do not run as root or the
// system has no user "nobody". The child drops to nobody's user and
// group, binds the path (its directory must let nobody create it) and
// accepts one connection, counting the bytes that arrive on it until the
// client closes. Needs POSIX only.
#ifndef TQ_TESTS_SUPPORT_IMPOSTOR_H
#define TQ_TESTS_SUPPORT_IMPOSTOR_H

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/listener.h"

namespace tqtest {

// nobody's user and group ids, when the tests run as root and it exists.
inline bool other_user(uid_t *uid, gid_t *gid) {
  if (geteuid() != 0) return false;
  const passwd *pw = getpwnam("nobody");
  if (pw == nullptr || pw->pw_uid == 0) return false;
  *uid = pw->pw_uid;
  *gid = pw->pw_gid;
  return true;
}

// The message of a test that needs another user and cannot have one.
constexpr const char *kNeedRoot =
    "needs root and a user \"nobody\" to run the other side as another user";

class Impostor {
 public:
  explicit Impostor(std::string path) : path_(std::move(path)) {
    uid_t uid;
    gid_t gid;
    if (!other_user(&uid, &gid)) return;
    int ready[2], report[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    if (pipe2(report, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
          setresuid(uid, uid, uid) != 0) {
        _exit(2);
      }
      const int fd = listen_seqpacket(path_);
      if (fd < 0) _exit(3);
      if (write(ready[1], "r", 1) != 1) _exit(4);
      const int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      int64_t total = 0;
      char buf[512];
      for (;;) {
        const ssize_t n = recv(conn, buf, sizeof buf, 0);
        if (n <= 0) break;
        total += n;
      }
      if (write(report[1], &total, sizeof total) != static_cast<ssize_t>(sizeof total)) _exit(5);
      _exit(0);
    }
    close(ready[1]);
    close(report[1]);
    report_ = report[0];
    char c;
    ready_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    uid_ = uid;
  }
  ~Impostor() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (report_ >= 0) close(report_);
    unlink(path_.c_str());
  }
  Impostor(const Impostor &) = delete;
  Impostor &operator=(const Impostor &) = delete;

  bool ready() const { return ready_; }
  uid_t uid() const { return uid_; }
  // The bytes the one connection carried before the client closed it; -1
  // when no report came within 10 s.
  int64_t bytes_received() {
    pollfd p = {report_, POLLIN, 0};
    int64_t total = -1;
    if (poll(&p, 1, 10000) == 1 &&
        read(report_, &total, sizeof total) != static_cast<ssize_t>(sizeof total)) {
      total = -1;
    }
    return total;
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
  int report_ = -1;
  bool ready_ = false;
  uid_t uid_ = 0;
};

// Runs fn in a child process as user uid, group gid and the supplementary
// groups given, and returns what fn returned (its exit status); -1 when
// the child could not drop to that user or died.
template <class Fn>
int run_as(uid_t uid, gid_t gid, const std::vector<gid_t> &groups, Fn fn) {
  const pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      _exit(255);
    }
    _exit(fn());
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
      WEXITSTATUS(status) == 255) {
    return -1;
  }
  return WEXITSTATUS(status);
}

// A temporary directory that everyone may create files in (mode 0777, no
// sticky bit), removed by the caller.
inline std::string open_temp_dir(const char *prefix) {
  std::string dir = make_temp_dir(prefix);
  if (!dir.empty()) chmod(dir.c_str(), 0777);
  return dir;
}

}  // namespace tqtest

#endif  // TQ_TESTS_SUPPORT_IMPOSTOR_H
