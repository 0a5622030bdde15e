// Who tqd lets at its socket and its files: the socket directory check,
// the socket's mode and group, the data file's mode, the --acl rules, and
// the clients' peer check against a real tqd of another user.
//
// The other side runs as "nobody": the tests need root and skip otherwise.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <tq.h>
#include <tq_open.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/impostor.h"
#include "support/pdus.h"
#include "support/wait.h"
#include "tqd_process.h"

namespace {

// A group id that no user of the test machine is expected to have.
constexpr gid_t kGroup = 4242;
// Serves as the wrong group for connecting in SocketGroupKeepsOthersOut and as the group with read
// access to sys in kAcl.
constexpr gid_t kOtherGroup = 4243;

// A file that can't be opened gives an empty string, not an error.
std::string slurp(const std::string &file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// lstat does not follow links, so a dangling symbolic link left at the path still counts as
// existing.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Follows links. When stat fails the struct stays zeroed, so a missing file shows mode 0 and fails
// a comparison with 0600, but its group reads as 0.
struct stat stat_of(const std::string &path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st;
}

size_t count_of(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) n++;
  return n;
}

// The most lines of one kind that clients can make tqd log from start
// until now: 10 in each 10 s period of its log limit, and the time since
// start reaches into one period more than it lasts whole.
size_t most_lines(std::chrono::steady_clock::time_point start) {
  const auto periods = (std::chrono::steady_clock::now() - start) / std::chrono::seconds(10) + 1;
  return 10 * static_cast<size_t>(periods);
}

// tqd on socket path with more arguments, as root or (through setpriv) as
// nobody, under a umask; ready() once it accepts connections, or ended()
// when it exited first.
class Daemon {
 public:
  Daemon(const std::string &path, std::vector<std::string> extra, bool as_nobody = false,
         mode_t mask = 022, rlim_t nofile = 0)
      : path_(path), errfile_(tqtest::make_temp_dir("tqd-access-err")) {
    errfile_ += "/err";
    std::vector<std::string> args;
    uid_t uid;
    gid_t gid;
    if (as_nobody && tqtest::other_user(&uid, &gid)) {
      args = {"/usr/bin/setpriv", "--reuid",           std::to_string(uid),
              "--regid",          std::to_string(gid), "--clear-groups"};
    }
    args.push_back(TQD_BIN);
    args.push_back("--socket");
    args.push_back(path);
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      umask(mask);
      if (nofile != 0) {
        rlimit lim{nofile, nofile};
        setrlimit(RLIMIT_NOFILE, &lim);
      }
      const int err = open(errfile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (err >= 0) dup2(err, 2);
      std::vector<char *> argv;
      for (auto &a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    tqtest::wait_until([&] {
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      return tqtest::can_connect(path_);
    });
  }
  ~Daemon() {
    stop();
    unlink(errfile_.c_str());
    rmdir(errfile_.substr(0, errfile_.rfind('/')).c_str());
  }
  Daemon(const Daemon &) = delete;
  Daemon &operator=(const Daemon &) = delete;

  // Tells how the start went. It does not poll again, so a daemon that dies later still counts as
  // ready until stop().
  bool ready() const { return pid_ > 0; }
  // The exit code of a daemon that ended at start; -1 otherwise.
  int exit_code() const { return pid_ < 0 && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1; }
  // Reads the file anew on each call, so lines tqd wrote while serving requests are included.
  std::string errors() const { return slurp(errfile_); }
  // Does nothing for a daemon that ended at start or was stopped before, which lets the destructor
  // call it unconditionally.
  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    tqtest::wait_exit(pid_);
    pid_ = -1;
  }

 private:
  std::string path_, errfile_;
  pid_t pid_ = -1;
  int status_ = 0;
};

// Gives each test a fresh directory and the ids of the other user. Daemons are locals of the test
// body, so they have stopped by the time TearDown deletes the directory.
class TqdAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp here, leaving base_ empty; TearDown still runs and relies on
    // that to delete nothing.
    if (!tqtest::other_user(&nobody_, &nogroup_)) GTEST_SKIP() << tqtest::kNeedRoot;
    base_ = tqtest::make_temp_dir("tqd-access");
    ASSERT_FALSE(base_.empty());
    // The other user needs search permission here to reach any socket or directory below.
    chmod(base_.c_str(), 0755);
  }
  void TearDown() override {
    if (!base_.empty()) {
      const std::string cmd = "rm -rf '" + base_ + "'";
      EXPECT_EQ(system(cmd.c_str()), 0);
    }
  }
  // A directory under base_ with an owner and a mode.
  std::string dir(const std::string &name, uid_t owner, mode_t mode) {
    const std::string d = base_ + "/" + name;
    EXPECT_EQ(mkdir(d.c_str(), 0700), 0);
    EXPECT_EQ(chown(d.c_str(), owner, owner == 0 ? 0 : nogroup_), 0);
    // mkdir's mode is cut by the umask and chmod's is not: under umask 022, asking mkdir for 0775
    // would give 0755 and the group-writable case would test nothing.
    EXPECT_EQ(chmod(d.c_str(), mode), 0);
    return d;
  }

  uid_t nobody_ = 0;
  gid_t nogroup_ = 0;
  std::string base_;
};

// Directories and files that others control: refused with one line naming
// them, and nothing made.
TEST_F(TqdAccess, SocketDirectoryOfOthersIsRefused) {
  struct Case {
    const char *what;
    std::string sock;      // the --socket path
    std::string expected;  // in the refusal line; empty: served
    std::string unmade;    // what tqd would have made: not there afterwards
  };
  const std::string other = dir("other", nobody_, 0755);
  const std::string group_w = dir("groupw", 0, 0775);
  const std::string sticky = dir("sticky", 0, 01777);
  const std::string own = dir("own", 0, 0755);
  const std::string link = base_ + "/link";
  ASSERT_EQ(symlink(own.c_str(), link.c_str()), 0);
  ASSERT_EQ(lchown(link.c_str(), nobody_, nogroup_), 0);
  // In a sticky directory others can still put a file at the lock's path.
  const std::string lock_dir = dir("lockdir", 0, 01777);
  ASSERT_EQ(tqtest::run_as(
                nobody_, nogroup_, {},
                [&] {
                  const int fd = open((lock_dir + "/sock.lock").c_str(), O_CREAT | O_WRONLY, 0644);
                  return fd >= 0 && mkfifo((lock_dir + "/fifo.lock").c_str(), 0644) == 0 ? 0 : 1;
                }),
            0);
  // tqd's own lock file, with a second name that outlives it.
  const std::string linked = dir("linked", 0, 0755);
  {
    const int fd = open((linked + "/sock.lock").c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  ASSERT_EQ(::link((linked + "/sock.lock").c_str(), (linked + "/other").c_str()), 0);
  const std::vector<Case> cases = {
      {"owned by another user", other + "/sock",
       other + ": owned by uid " + std::to_string(nobody_) + " (nobody) with mode 0755",
       other + "/sock.lock"},
      {"group-writable", group_w + "/sock", group_w + ": owned by uid 0 (root) with mode 0775",
       group_w + "/sock.lock"},
      {"missing below another user's", other + "/a/b/sock", other + ": owned by uid", other + "/a"},
      {"link of another user", link + "/sock", link + ": it is a symbolic link owned by uid",
       own + "/sock.lock"},
      {"lock file of another user", lock_dir + "/sock",
       lock_dir + "/sock.lock belongs to uid " + std::to_string(nobody_), lock_dir + "/sock"},
      {"FIFO at the lock's path", lock_dir + "/fifo", lock_dir + "/fifo.lock is not a regular file",
       lock_dir + "/fifo"},
      {"lock file with a second link", linked + "/sock",
       linked + "/sock.lock: a file with 2 links, owned by uid 0 (root)", linked + "/sock"},
      {"sticky and world-writable", sticky + "/sock", "", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Daemon d(c.sock, {});
    if (c.expected.empty()) {
      EXPECT_TRUE(d.ready()) << d.errors();
      continue;
    }
    EXPECT_FALSE(d.ready());
    EXPECT_EQ(d.exit_code(), 1);
    const std::string errors = d.errors();
    EXPECT_NE(errors.find(c.expected), std::string::npos) << errors;
    EXPECT_EQ(count_of(errors, "\n"), 1u) << errors;
    EXPECT_FALSE(exists(c.sock)) << c.sock;
    EXPECT_FALSE(exists(c.unmade)) << c.unmade;
  }
  EXPECT_TRUE(exists(lock_dir + "/sock.lock"));  // the other user's file is left
}

// A sticky directory others may write is trusted only when it is root's:
// a tqd that is not root refuses one of its own user's.
TEST_F(TqdAccess, StickyDirectoryOfTqdsOwnUserIsRefused) {
  const std::string sticky = dir("nsticky", nobody_, 01777);
  Daemon d(sticky + "/sock", {}, true);
  EXPECT_FALSE(d.ready());
  EXPECT_EQ(d.exit_code(), 1);
  const std::string errors = d.errors();
  EXPECT_NE(errors.find(sticky + ": owned by uid " + std::to_string(nobody_) +
                        " (nobody) with mode 1777"),
            std::string::npos)
      << errors;
  EXPECT_EQ(count_of(errors, "\n"), 1u) << errors;
  EXPECT_FALSE(exists(sticky + "/sock"));
  EXPECT_FALSE(exists(sticky + "/sock.lock"));
}

// What tqd creates gets its modes whatever the umask, and the group.
TEST_F(TqdAccess, CreatedDirectoriesAndSocketGetTheirModesAndGroup) {
  // Naming a socket group also changes the expected directory mode, from 0755 to 0750, so that the
  // directories shut out other users too.
  struct Case {
    const char *what;
    std::vector<std::string> args;
    mode_t dir_mode, sock_mode;
    gid_t group;
  } cases[] = {
      {"defaults", {}, 0755, 0660, 0},
      {"mode and group",
       {"--socket-mode", "0600", "--socket-group", std::to_string(kGroup)},
       0750,
       0600,
       kGroup},
      {"mode 666", {"--socket-mode=666"}, 0755, 0666, 0},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new top directory per case makes tqd create both levels; an existing one would keep the
    // mode and group of the case before.
    const std::string top = base_ + "/made" + std::to_string(n++);
    const std::string sock = top + "/sub/sock";
    // The last argument is a umask of 0, under which a plain mkdir with 0777 would leave the
    // directory open to everyone.
    Daemon d(sock, c.args, false, 0);
    ASSERT_TRUE(d.ready()) << d.errors();
    for (const std::string &dirname : {top, top + "/sub"}) {
      const struct stat st = stat_of(dirname);
      // Masking with 07777 drops the file type but keeps the set-id and sticky bits, so a stray
      // one of those fails the test.
      EXPECT_EQ(st.st_mode & 07777, c.dir_mode) << dirname;
      EXPECT_EQ(st.st_gid, c.group) << dirname;
    }
    const struct stat st = stat_of(sock);
    EXPECT_EQ(st.st_mode & 07777, c.sock_mode);
    EXPECT_EQ(st.st_gid, c.group);
    // The lock file stays at 0600 in all cases, even where the socket is 0666.
    EXPECT_EQ(stat_of(sock + ".lock").st_mode & 07777, 0600u);
  }
}

TEST_F(TqdAccess, BadModeAndGroupAreRefused) {
  // Modes are octal, as the 666 case above shows: 1000 lies above 0777, and 08 has a digit that
  // octal lacks. args[1] is the bad value, printed to tell the cases apart.
  for (const auto &args :
       std::vector<std::vector<std::string>>{{"--socket-mode", "1000"},
                                             {"--socket-mode", "08"},
                                             {"--socket-mode", ""},
                                             {"--socket-group", "no-such-group-tq"},
                                             {"--socket-group", "-1"}}) {
    Daemon d(base_ + "/sock", args);
    EXPECT_EQ(d.exit_code(), 2) << args[1];
    EXPECT_EQ(count_of(d.errors(), "\n"), 1u) << d.errors();
  }
}

// A user outside the socket's group cannot connect; one in it can.
TEST_F(TqdAccess, SocketGroupKeepsOthersOut) {
  // The run directory does not exist yet, so tqd makes it and gives it the socket group. A
  // stranger is then stopped by the directory as well as by the socket.
  const std::string sock = base_ + "/run/sock";
  Daemon d(sock, {"--socket-group", std::to_string(kGroup)});
  ASSERT_TRUE(d.ready()) << d.errors();
  // Runs in the child that run_as starts, so its result has to fit an exit status: 0 for an opened
  // handle, otherwise the errno of the failed open.
  auto connect_errno = [&] {
    tq_open_options o;
    tq_open_options_init(&o);
    o.path = sock.c_str();
    tq_open_status st;
    tq_handle *h = tq_open(&o, &st);
    tq_destroy(h);
    return h != nullptr ? 0 : st.sys_errno;
  };
  // The braces hold the supplementary groups: none, then an unrelated one, then the socket's.
  // Having some extra group must not be enough.
  EXPECT_EQ(tqtest::run_as(nobody_, nogroup_, {}, connect_errno), EACCES);
  EXPECT_EQ(tqtest::run_as(nobody_, nogroup_, {kOtherGroup}, connect_errno), EACCES);
  EXPECT_EQ(tqtest::run_as(nobody_, nogroup_, {kGroup}, connect_errno), 0);
}

TEST_F(TqdAccess, DataFileIsPrivateWhateverTheUmask) {
  struct Case {
    const char *what;
    std::vector<std::string> args;
  } cases[] = {
      {"owner only", {}},
      {"with the socket group", {"--socket-group", std::to_string(kGroup)}},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sock = base_ + "/sock" + std::to_string(n);
    const std::string data = base_ + "/data" + std::to_string(n++) + ".db";
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--data", data});
    Daemon d(sock, args, false, 0);
    if (d.errors().find("without SQLite") != std::string::npos) GTEST_SKIP() << "no SQLite";
    ASSERT_TRUE(d.ready()) << d.errors();
    tq_handle *h = tq_init_ex(sock.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(tq_set_int(h, "net", 0, "mtu", 1400), TQ_ERR_NONE);
    tq_destroy(h);
    // The socket's group reaches the socket, never the stored values.
    for (const std::string &f : {data, data + "-wal", data + "-shm"}) {
      if (!exists(f)) continue;
      const struct stat st = stat_of(f);
      EXPECT_EQ(st.st_mode & 07777, 0600u) << f;
      EXPECT_EQ(st.st_gid, 0u) << f;
    }
    EXPECT_EQ(stat_of(data).st_mode & 07777, 0600u);
  }
}

// Files at tqd's paths that another user made, or could change, are
// refused at start with one line, never served, and left as they were;
// a link there is not followed.
TEST_F(TqdAccess, FilesOthersControlAreRefused) {
  {
    Daemon probe(base_ + "/probe", {"--data", base_ + "/probe.db"});
    if (probe.errors().find("without SQLite") != std::string::npos) GTEST_SKIP() << "no SQLite";
  }
  const std::string open_dir = dir("open", nobody_, 0777);
  const std::string target = base_ + "/target.db";  // where a link points
  const std::string json = R"({"rules": [{"table": "*", "read": {"users": ["*"]}}]})";
  // What another user makes at a path before tqd starts.
  auto as_nobody = [&](std::function<bool()> fn) {
    ASSERT_EQ(tqtest::run_as(nobody_, nogroup_, {}, [&] { return fn() ? 0 : 1; }), 0);
  };
  auto root_file = [&](const std::string &path, const std::string &text, mode_t mode) {
    std::ofstream(path) << text;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  };
  // As if another user had made it, in a directory they could once write.
  auto file_of_nobody = [&](const std::string &path, const std::string &text, mode_t mode) {
    root_file(path, text, mode);
    ASSERT_EQ(chown(path.c_str(), nobody_, nogroup_), 0);
  };
  auto link_of_nobody = [&](const std::string &to, const std::string &path) {
    ASSERT_EQ(symlink(to.c_str(), path.c_str()), 0);
    ASSERT_EQ(lchown(path.c_str(), nobody_, nogroup_), 0);
  };
  // Made by the other user itself, where it can: a sticky directory.
  const std::string sticky = dir("sticky", 0, 01777);
  const std::string in_sticky = sticky + "/values.db";
  struct Case {
    const char *what;
    std::function<void()> make;  // run before the start
    std::vector<std::string> args;
    std::string expected;   // in the one refusal line
    std::string untouched;  // a file that keeps its content, or must not appear
  };
  const std::string premade = base_ + "/premade.db";
  const std::string link = base_ + "/link.db";
  const std::string wal = base_ + "/walled.db";
  const std::string in_open = open_dir + "/values.db";
  const std::string acl_other = base_ + "/acl-other.json";
  const std::string acl_wide = base_ + "/acl-wide.json";
  const std::string acl_fifo = base_ + "/acl.fifo";
  const std::string acl_link = base_ + "/acl-link.json";
  const std::string acl_in_open = open_dir + "/acl.json";
  const std::string schema_other = base_ + "/schema.json";
  const std::vector<Case> cases = {
      {"a data file another user made first",
       [&] { file_of_nobody(premade, "", 0666); },
       {"--data", premade},
       premade + ": a file with 1 link, owned by uid " + std::to_string(nobody_),
       premade},
      {"a data file another user made in a sticky directory",
       [&] {
         as_nobody([&] {
           const int fd = open(in_sticky.c_str(), O_CREAT | O_WRONLY, 0666);
           if (fd >= 0) close(fd);
           return fd >= 0 && chmod(in_sticky.c_str(), 0666) == 0;
         });
       },
       {"--data", in_sticky},
       sticky + " has mode 1777",
       in_sticky},
      {"a link at the data file's path",
       [&] { link_of_nobody(target, link); },
       {"--data", link},
       link + ": a symbolic link",
       target},
      {"a WAL of another user",
       [&] { file_of_nobody(wal + "-wal", "", 0666); },
       {"--data", wal},
       wal + "-wal: a file with 1 link, owned by uid " + std::to_string(nobody_),
       wal},
      {"a data file in a directory others write",
       [] {},
       {"--data", in_open},
       open_dir + ": owned by uid " + std::to_string(nobody_),
       in_open},
      {"rules of another user",
       [&] { file_of_nobody(acl_other, json, 0644); },
       {"--acl", acl_other},
       acl_other + ": owned by uid " + std::to_string(nobody_),
       ""},
      {"rules others may write",
       [&] { root_file(acl_wide, json, 0666); },
       {"--acl", acl_wide},
       acl_wide + ": owned by uid 0 (root) with mode 0666",
       ""},
      {"a FIFO for the rules",
       [&] { ASSERT_EQ(mkfifo(acl_fifo.c_str(), 0600), 0); },
       {"--acl", acl_fifo},
       acl_fifo + ": not a regular file",
       ""},
      {"a link of another user for the rules",
       [&] {
         root_file(base_ + "/good.json", json, 0644);
         link_of_nobody(base_ + "/good.json", acl_link);
       },
       {"--acl", acl_link},
       acl_link + ": is a symbolic link",
       ""},
      {"rules in a directory others write",
       [&] {
         as_nobody([&] {
           std::ofstream(acl_in_open) << json;
           return chmod(acl_in_open.c_str(), 0644) == 0;
         });
       },
       {"--acl", acl_in_open},
       open_dir + ": owned by uid " + std::to_string(nobody_),
       ""},
      {"a schema of another user",
       [&] { file_of_nobody(schema_other, R"({"tables": []})", 0644); },
       {"--schema", schema_other},
       schema_other + ": owned by uid " + std::to_string(nobody_),
       ""},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    c.make();
    const std::string before = c.untouched.empty() ? "" : slurp(c.untouched);
    const bool existed = !c.untouched.empty() && exists(c.untouched);
    const std::string sock = base_ + "/s" + std::to_string(n++);
    Daemon d(sock, c.args);
    EXPECT_FALSE(d.ready());
    EXPECT_EQ(d.exit_code(), 1);
    const std::string errors = d.errors();
    EXPECT_NE(errors.find(c.expected), std::string::npos) << errors;
    EXPECT_EQ(count_of(errors, "\n"), 1u) << errors;
    EXPECT_FALSE(exists(sock));
    if (!c.untouched.empty()) {
      EXPECT_EQ(exists(c.untouched), existed) << c.untouched;
      EXPECT_EQ(slurp(c.untouched), before) << c.untouched;
      if (existed) {
        EXPECT_EQ(stat_of(c.untouched).st_uid, nobody_) << c.untouched;
      }
    }
  }
}

// --- races against another user ----------------------------------------------

// fn run over and over as another user (with groups) in a child until
// stop(), at most kRounds times; stop() returns the rounds run.
class Racer {
 public:
  static constexpr long kRounds = 5000000;
  template <typename Fn>
  Racer(uid_t uid, gid_t gid, std::vector<gid_t> groups, Fn fn) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(p[1]);
      close(ready[0]);
      if (setgroups(groups.size(), groups.data()) != 0 || setresgid(gid, gid, gid) != 0 ||
          setresuid(uid, uid, uid) != 0)
        _exit(255);
      if (write(ready[1], "r", 1) != 1) _exit(254);
      long n = 0;
      int bad = 0;
      for (; n < kRounds; n++) {
        pollfd pfd{p[0], POLLIN, 0};
        if (n % 64 == 0 && poll(&pfd, 1, 0) != 0) break;
        bad |= fn();
      }
      _exit(bad ? 1 : 0);
    }
    close(p[0]);
    close(ready[1]);
    stop_ = p[1];
    char c;
    if (read(ready[0], &c, 1) != 1) stop_ = -1;
    close(ready[0]);
  }
  ~Racer() { stop(); }
  bool started() const { return pid_ > 0 && stop_ >= 0; }
  // The child's exit code: 0, or 1 when fn ever said it succeeded where it
  // must not.
  int stop() {
    if (pid_ <= 0) return -1;
    close(stop_);
    const int status = tqtest::wait_exit(pid_);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
  int stop_ = -1;
};

// Owner, group and mode of every entry under top, but for skip and what
// is below it.
std::map<std::string, std::string> tree_of(const std::string &top, const std::string &skip) {
  std::map<std::string, std::string> out;
  std::vector<std::string> todo = {top};
  while (!todo.empty()) {
    const std::string d = todo.back();
    todo.pop_back();
    DIR *dir = opendir(d.c_str());
    if (dir == nullptr) continue;
    while (const dirent *e = readdir(dir)) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      const std::string path = d + "/" + name;
      if (path == skip) continue;
      struct stat st;
      if (lstat(path.c_str(), &st) != 0) continue;
      out[path] = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + ":" +
                  std::to_string(st.st_mode);
      if (S_ISDIR(st.st_mode)) todo.push_back(path);
    }
    closedir(dir);
  }
  return out;
}

// Another user swaps a directory or a link in and out where tqd makes the
// socket's directory (a sticky directory, as /tmp at boot, and a
// directory of its own). Whatever the schedule, tqd serves only from a
// directory it made and owns, or refuses; nothing outside the socket's
// directory changes (a link's target keeps its mode and group).
TEST_F(TqdAccess, SwapperRacingStartsNeverRedirectsTqd) {
  const std::string victim = dir("victim", 0, 0700);
  const std::string victim_file = victim + "/secret";
  { std::ofstream(victim_file) << "root only\n"; }
  ASSERT_EQ(chmod(victim_file.c_str(), 0600), 0);
  const std::string sticky = dir("sticky", 0, 01777);
  const std::string own = dir("own", nobody_, 0755);
  struct Case {
    const char *what;
    std::string top;  // the name the other user swaps
    bool link;        // swaps a link to victim in, or a directory of its own
  } cases[] = {
      {"a directory in a sticky directory", sticky + "/tq", false},
      {"a link in a sticky directory", sticky + "/tq", true},
      {"a directory in its own directory", own + "/tq", false},
      {"a link in its own directory", own + "/tq", true},
  };
  constexpr int kStarts = 60;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = tree_of(base_, c.top);
    const std::string top = c.top;
    const std::string target = victim;
    const bool link = c.link;
    Racer swapper(nobody_, nogroup_, {}, [top, target, link] {
      if (link) {
        if (symlink(target.c_str(), top.c_str()) == 0) unlink(top.c_str());
      } else if (mkdir(top.c_str(), 0777) == 0) {
        chmod(top.c_str(), 0777);
        rmdir(top.c_str());
      }
      return 0;
    });
    ASSERT_TRUE(swapper.started());
    int served = 0;
    for (int i = 0; i < kStarts; i++) {
      const std::string sock = c.top + "/sock";
      Daemon d(sock, {"--socket-group", std::to_string(kGroup)});
      if (d.ready()) {
        served++;
        // Served only from the directory it made: root's, 0750, its group.
        struct stat st;
        ASSERT_EQ(lstat(c.top.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0750u);
        EXPECT_EQ(st.st_gid, kGroup);
        ASSERT_EQ(lstat(sock.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
      } else {
        EXPECT_EQ(d.exit_code(), 1) << d.errors();
        EXPECT_EQ(count_of(d.errors(), "\n"), 1u) << d.errors();
      }
      d.stop();
      // What the daemon left (its lock file, its directory) goes, so that
      // the next start races again.
      struct stat st;
      if (lstat(c.top.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0) {
        unlink((sock + ".lock").c_str());
        rmdir(c.top.c_str());
      }
    }
    EXPECT_EQ(swapper.stop(), 0);
    EXPECT_EQ(tree_of(base_, c.top), before);
    EXPECT_EQ(stat_of(victim).st_mode & 07777, 0700u);
    EXPECT_EQ(slurp(victim_file), "root only\n");
    RecordProperty(std::string("served_") + (c.link ? "link" : "dir"), served);
  }
}

// The socket appears at its name with its mode and group already set (it
// is moved there whole): nothing at the name is ever made or changed in
// place, where a client could reach it before its mode keeps it out.
TEST_F(TqdAccess, SocketAppearsAtItsNameWithItsModeSet) {
  const std::string run = base_ + "/appear";
  {
    Daemon first(run + "/sock", {"--socket-group", "4242"});  // makes the directory
    ASSERT_TRUE(first.ready()) << first.errors();
  }
  const int in = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(in, 0);
  ASSERT_GE(inotify_add_watch(in, run.c_str(), IN_CREATE | IN_ATTRIB | IN_MOVED_TO), 0);
  Daemon d(run + "/sock", {"--socket-mode", "0600", "--socket-group", "4242"}, false, 0);
  ASSERT_TRUE(d.ready()) << d.errors();
  std::vector<std::string> on_sock;  // what happened at the name "sock"
  alignas(inotify_event) char buf[4096];
  for (ssize_t n; (n = read(in, buf, sizeof buf)) > 0;) {
    for (char *p = buf; p < buf + n;) {
      const auto *e = reinterpret_cast<const inotify_event *>(p);
      if (e->len > 0 && std::string(e->name) == "sock")
        on_sock.push_back(e->mask & IN_MOVED_TO ? "moved in"
                          : e->mask & IN_CREATE ? "made"
                                                : "changed");
      p += sizeof(inotify_event) + e->len;
    }
  }
  close(in);
  EXPECT_EQ(on_sock, std::vector<std::string>{"moved in"});
  const struct stat st = stat_of(run + "/sock");
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_gid, kGroup);
}

// A client of a group the mode leaves out connects in a tight loop while
// tqd starts again and again: it never reaches the socket, also when tqd's
// umask would leave a new socket open to everyone.
TEST_F(TqdAccess, ConnectLoopDuringStartsNeverGetsIn) {
  const std::string sock = base_ + "/run/sock";
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::vector<gid_t> groups;  // of the client that must stay out
    mode_t mask;                // tqd's umask
  } cases[] = {
      {"mode 0600 with a group",
       {"--socket-mode", "0600", "--socket-group", "4242"},
       {kGroup},
       022},
      {"mode 0660 and another group",
       {"--socket-mode", "0660", "--socket-group", "4242"},
       {kOtherGroup},
       022},
      {"mode 0600 under umask 0", {"--socket-mode", "0600", "--socket-group", "4242"}, {kGroup}, 0},
  };
  constexpr int kStarts = 40;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    {
      // The directory, made once with the group, stays: the client can
      // reach the socket's name whenever its mode lets it.
      Daemon first(sock, c.args, false, c.mask);
      ASSERT_TRUE(first.ready()) << first.errors();
    }
    ASSERT_EQ(chown((base_ + "/run").c_str(), 0, kGroup), 0);
    ASSERT_EQ(chmod((base_ + "/run").c_str(), 0755), 0);
    Racer client(nobody_, nogroup_, c.groups, [sock] { return tqtest::can_connect(sock) ? 1 : 0; });
    ASSERT_TRUE(client.started());
    for (int i = 0; i < kStarts; i++) {
      Daemon d(sock, c.args, false, c.mask);
      ASSERT_TRUE(d.ready()) << d.errors();
      d.stop();
    }
    EXPECT_EQ(client.stop(), 0) << "the left-out client connected";
  }
}

// --- limits, floods, locks and logs -------------------------------------------

using tqtest::Bytes;
using tqtest::encode;
using tqtest::flag_request;
using tqtest::make_pdu;
using tqtest::request;

// A raw connection: requests sent by hand, answers and notifications read
// when the test chooses.
class Raw {
 public:
  explicit Raw(const std::string &path) : fd_(tq_client_socket_init(path.c_str())) {}
  ~Raw() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool send(muxdx_pdu p) {
    p.cookie = cookie_ += 2;
    return tq_send_pdu(fd_, &p) == 0;
  }
  // The answer to the last request sent, counting the notifications read
  // before it; kind 0xff when none came (the connection closed).
  muxdx_pdu answer() {
    muxdx_pdu p;
    for (;;) {
      std::memset(&p, 0, sizeof p);
      if (tq_rx_pdu(fd_, &p, 10000) <= 0) {
        p.kind = 0xff;
        return p;
      }
      if (p.kind == MUXDX_PDU_NOTIFY) {
        notifications++;
        heard.insert(std::to_string(p.row) + " " + p.field);
        continue;
      }
      if (p.cookie == cookie_) return p;
    }
  }
  muxdx_pdu call(const muxdx_pdu &req) { return send(req) ? answer() : make_pdu(0xff); }
  int fd() const { return fd_; }
  size_t notifications = 0;
  std::set<std::string> heard;  // "row field" of every notification read

 private:
  int fd_;
  uint32_t cookie_ = 0;
};

// The most connections of uid that tqd's refusal lines in errors say it
// held; -1 when none names uid.
long most_held_by(const std::string &errors, uid_t uid) {
  const std::string head = "refused a connection of uid " + std::to_string(uid) + ": ";
  long most = -1;
  for (size_t at = errors.find(head); at != std::string::npos; at = errors.find(head, at + 1)) {
    unsigned long mine = 0;
    if (sscanf(errors.c_str() + at + head.size(), "%*u connections, %lu of that user", &mine) == 1)
      most = std::max(most, static_cast<long>(mine));
  }
  return most;
}

// Another user holds 2,000 idle connections, more than tqd's descriptor
// limit (kept at 1,200 here) allows: root's get is answered all the same,
// whether the other user meets its own limit or fills every connection
// tqd allows, and the other user never holds one of the connections kept
// for root; the refusals are logged a few lines at most.
TEST_F(TqdAccess, IdleConnectionsOfAnotherUserLeaveRootServed) {
  constexpr int kIdle = 2000;
  struct Case {
    const char *what;
    std::vector<std::string> args;
    const char *limit;  // the limit the refusals name
    const char *most;   // the line that says what the other user may hold at most
  } cases[] = {
      {"the limit per user", {}, "(--max-clients-per-user)", nullptr},
      {"every connection allowed",
       {"--max-clients", "100000", "--max-clients-per-user", "100000"},
       "(--max-clients)",
       "serving %lu clients at most"},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::string sock = base_ + "/idle" + std::to_string(n++);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--socket-mode", "0666"});
    Daemon d(sock, args, false, 022, 1200);
    ASSERT_TRUE(d.ready()) << d.errors();
    int ready[2], hold[2];
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(hold[1]);
      close(ready[0]);
      rlimit lim{kIdle + 64, kIdle + 64};
      if (setrlimit(RLIMIT_NOFILE, &lim) != 0 || setgroups(0, nullptr) != 0 ||
          setresgid(nogroup_, nogroup_, nogroup_) != 0 || setresuid(nobody_, nobody_, nobody_) != 0)
        _exit(90);
      std::vector<int> fds;
      for (int i = 0; i < kIdle; i++) {
        const int fd = tq_client_socket_init(sock.c_str());
        if (fd < 0) _exit(91);
        fds.push_back(fd);
      }
      if (write(ready[1], "r", 1) != 1) _exit(92);
      char x;
      (void)!read(hold[0], &x, 1);  // holds them until the test is done
      _exit(0);
    }
    close(ready[1]);
    close(hold[0]);
    char x;
    ASSERT_EQ(read(ready[0], &x, 1), 1);
    close(ready[0]);
    // Root's gets, in a child: this process starts no library thread.
    // Three handles at once: a connection that closed after the flood
    // (the readiness probe's) can leave one slot free for root, never
    // three.
    EXPECT_EQ(tqtest::run_as(0, 0, {},
                             [&] {
                               constexpr int kRoot = 3;
                               tq_handle *h[kRoot] = {};
                               int r = TQ_ERR_NONE;
                               for (int i = 0; i < kRoot && r == TQ_ERR_NONE; i++) {
                                 h[i] = tq_init_ex(sock.c_str());
                                 int32_t v = 0;
                                 r = h[i] == nullptr ? 100 : tq_get_int(h[i], "net", 0, "mtu", &v);
                               }
                               for (tq_handle *one : h)
                                 if (one != nullptr) tq_destroy(one);
                               return r;
                             }),
              TQ_ERR_NONE)
        << d.errors();
    EXPECT_EQ(count_of(d.errors(), "refused a connection of uid 0:"), 0u) << d.errors();
    close(hold[1]);
    tqtest::wait_exit(pid);
    const std::string errors = d.errors();
    EXPECT_GE(count_of(errors, "refused a connection of uid " + std::to_string(nobody_)), 1u)
        << errors;
    EXPECT_LE(count_of(errors, "refused a connection"), most_lines(start)) << errors;
    EXPECT_EQ(count_of(errors, "refused a connection"), count_of(errors, c.limit)) << errors;
    EXPECT_EQ(count_of(errors, "Too many open files"), 0u) << errors;
    // Root's get alone can be served by a connection that a closing one
    // freed just in time; what the other user held says whether the kept
    // connections stayed root's.
    unsigned long most = 64;  // --max-clients-per-user's default
    if (c.most != nullptr) {
      const size_t at = errors.find(": serving ");
      ASSERT_NE(at, std::string::npos) << errors;
      ASSERT_EQ(sscanf(errors.c_str() + at + 2, c.most, &most), 1) << errors;
    }
    const long held = most_held_by(errors, nobody_);
    EXPECT_GE(held, 0) << errors;
    EXPECT_LE(held, static_cast<long>(most)) << errors;
  }
}

// Another user floods sets of the fields root watches while root's
// watcher does not read: the watcher is not dropped, and once it reads
// it hears of the field (one notification per field waits at most). A
// field set once the watcher's socket is full, of another row or another
// field, is still heard of; so is a flooded field set again after the
// watcher has read what waited.
TEST_F(TqdAccess, NotificationFloodDoesNotDropTheWatcher) {
  const std::string sock = base_ + "/flood";
  Daemon d(sock, {"--socket-mode", "0666", "--queue-limit", "8"});
  ASSERT_TRUE(d.ready()) << d.errors();
  Raw watcher(sock);
  ASSERT_TRUE(watcher.ok());
  ASSERT_EQ(watcher.call(flag_request(MUXDX_PDU_SUBSCRIBE, "net", 1)).result, MUXDX_RES_OK);
  constexpr int kSets = 20000;
  EXPECT_EQ(tqtest::run_as(nobody_, nogroup_, {},
                           [&] {
                             tq_handle *h = tq_init_ex(sock.c_str());
                             if (h == nullptr) return 100;
                             int bad = 0;
                             for (int i = 0; i < kSets; i++)
                               bad += tq_set_int(h, "net", i % 2, "mtu", 1000 + i) != TQ_ERR_NONE;
                             // Once the watcher's socket is full: a row and
                             // a field the flood did not touch.
                             bad += tq_set_int(h, "net", 2, "mtu", 1) != TQ_ERR_NONE;
                             bad += tq_set_bool(h, "net", 0, "enabled", 0) != TQ_ERR_NONE;
                             tq_destroy(h);
                             return bad == 0 ? 0 : 1;
                           }),
            0);
  // Still connected: its own request is answered after what was queued.
  const muxdx_pdu rsp = watcher.call(request(MUXDX_PDU_GET, "net", 1, "mtu"));
  EXPECT_EQ(rsp.kind, static_cast<uint32_t>(MUXDX_PDU_GET_RSP)) << d.errors();
  EXPECT_GE(watcher.notifications, 2u);
  EXPECT_LT(watcher.notifications, static_cast<size_t>(kSets));
  EXPECT_EQ(d.errors().find("dropping client"), std::string::npos) << d.errors();
  for (const char *cell : {"0 mtu", "1 mtu", "2 mtu", "0 enabled"})
    EXPECT_EQ(watcher.heard.count(cell), 1u) << cell;
  // The queue is read: the next set of a flooded field is heard of again
  // (before the answer to the watcher's get that follows it).
  watcher.heard.clear();
  EXPECT_EQ(tqtest::run_as(nobody_, nogroup_, {},
                           [&] {
                             tq_handle *h = tq_init_ex(sock.c_str());
                             if (h == nullptr) return 100;
                             const int r = tq_set_int(h, "net", 1, "mtu", 7);
                             tq_destroy(h);
                             return r;
                           }),
            TQ_ERR_NONE);
  EXPECT_EQ(watcher.call(request(MUXDX_PDU_GET, "net", 1, "mtu")).result, MUXDX_RES_OK);
  EXPECT_EQ(watcher.heard.count("1 mtu"), 1u);
}

// A client allowed to lock net locks it and then neither sends nor reads:
// with --lock-idle-ms the lock is released (and logged), and another
// user's set goes through.
TEST_F(TqdAccess, IdleLockIsReleased) {
  const std::string sock = base_ + "/lock";
  Daemon d(sock, {"--socket-mode", "0666", "--lock-idle-ms", "300"});
  ASSERT_TRUE(d.ready()) << d.errors();
  Raw holder(sock);
  ASSERT_TRUE(holder.ok());
  ASSERT_EQ(holder.call(flag_request(MUXDX_PDU_LOCK, "net", 1)).result, MUXDX_RES_OK);
  auto set_as_nobody = [&] {
    return tqtest::run_as(nobody_, nogroup_, {}, [&] {
      tq_handle *h = tq_init_ex(sock.c_str());
      if (h == nullptr) return 100;
      const int r = tq_set_int(h, "net", 0, "mtu", 1280);
      tq_destroy(h);
      return r;
    });
  };
  EXPECT_TRUE(
      tqtest::wait_until([&] { return set_as_nobody() == TQ_ERR_NONE; }, std::chrono::seconds(20)))
      << d.errors();
  EXPECT_NE(d.errors().find("released the lock of table \"net\" held by client"), std::string::npos)
      << d.errors();
  // The holder is still served; the lock is simply gone.
  EXPECT_EQ(holder.call(request(MUXDX_PDU_GET, "net", 0, "mtu")).result, MUXDX_RES_OK);
}

// Names a client sends cannot forge log lines; the lines clients cause
// are rate-limited; with --acl a table without a rule for the peer and a
// table that does not exist get the same answer.
TEST_F(TqdAccess, LogLinesAreEscapedAndLimitedAndTablesDoNotLeak) {
  const std::string acl = base_ + "/star.json";
  std::ofstream(acl) << R"({"rules": [
  {"table": "*", "read": {"users": ["*"]}, "write": {"users": ["*"]}},
  {"table": "sys", "read": {"users": ["root"]}, "write": {"users": ["root"]}}]})";
  const std::string sock = base_ + "/log";
  Daemon d(sock, {"--socket-mode", "0666", "--acl", acl, "--queue-limit", "1"});
  ASSERT_TRUE(d.ready()) << d.errors();
  EXPECT_EQ(
      tqtest::run_as(nobody_, nogroup_, {},
                     [&] {
                       Raw r(sock);
                       const int refused = r.call(request(MUXDX_PDU_GET, "sys", 0, "name")).result;
                       const int missing = r.call(request(MUXDX_PDU_GET, "nosuch", 0, "x")).result;
                       const int forged =
                           r.call(request(MUXDX_PDU_GET, "t\ntqd: granted \x1b[2J", 0, "x")).result;
                       return refused == MUXDX_RES_ERROR && missing == MUXDX_RES_ERROR &&
                                      forged == MUXDX_RES_ERROR
                                  ? 0
                                  : 1;
                     }),
      0);
  // Clients that send without reading are dropped: a few lines say so.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tqtest::run_as(nobody_, nogroup_, {},
                           [&] {
                             const Bytes pkt = encode(request(MUXDX_PDU_INFO, "net", 0, "mode"));
                             for (int i = 0; i < 30; i++) {
                               Raw hog(sock);
                               // Each send waits for room (10 s at most), so
                               // that a hog sends until tqd drops it, however
                               // slowly tqd reads.
                               const timeval limit{10, 0};
                               setsockopt(hog.fd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
                               for (int k = 0; k < 100000; k++)
                                 if (::send(hog.fd(), pkt.data(), pkt.size(), MSG_NOSIGNAL) < 0)
                                   break;
                             }
                             return 0;
                           }),
            0);
  tqtest::wait_until([&] { return count_of(d.errors(), "dropping client") >= 10; });
  const std::string errors = d.errors();
  EXPECT_EQ(count_of(errors, "\ntqd: granted"), 0u) << errors;
  EXPECT_NE(errors.find("table \"t\\x0atqd: granted \\x1b[2J\""), std::string::npos) << errors;
  EXPECT_EQ(count_of(errors, "\x1b"), 0u);
  EXPECT_GE(count_of(errors, "dropping client"), 10u) << errors;
  EXPECT_LE(count_of(errors, "dropping client"), most_lines(start)) << errors;
}

// --- the ACL ------------------------------------------------------------------

enum Op { kGetNet, kSetNet, kLockNet, kGetSys, kSetSys, kInfoSys, kSubscribeSys, kLockSys };

// Runs op on a fresh handle: the tq_error, or 100 when no handle opened.
int run_op(const std::string &sock, Op op) {
  tq_handle *h = tq_init_ex(sock.c_str());
  if (h == nullptr) return 100;
  int32_t v = 0;
  char name[64];
  int32_t type = 0;
  uint32_t len = 0;
  // Stays as the result if op matches no case.
  tq_error r = TQ_ERR_UNKNOWN;
  switch (op) {
    case kGetNet:
      r = tq_get_int(h, "net", 1, "mtu", &v);
      break;
    case kSetNet:
      r = tq_set_int(h, "net", 1, "mtu", 999);
      break;
    case kLockNet:
      r = tq_lock_table(h, "net");
      // The lock is given back so that later cases can use the table; if unlocking fails, that
      // error becomes the result.
      if (r == TQ_ERR_NONE) r = tq_unlock_table(h, "net");
      break;
    case kGetSys:
      r = tq_get_ascii(h, "sys", 0, "name", name, sizeof name);
      break;
    case kSetSys:
      r = tq_set_ascii(h, "sys", 0, "name", "stolen");
      break;
    case kInfoSys:
      r = tq_get_fieldinfo(h, "sys", 0, "name", &type, &len, nullptr, 0);
      break;
    case kSubscribeSys:
      r = tq_subscribe(h, "sys", 1);
      break;
    case kLockSys:
      // Not unlocked, because the one case using this expects a refusal.
      r = tq_lock_table(h, "sys");
      break;
  }
  tq_destroy(h);
  return r;
}

// 4242 and 4243 must match kGroup and kOtherGroup. Root is written both as a name and as 0 to
// cover both forms, and the --print-acl test spells these rules out again, so a change here needs
// one there.
constexpr const char *kAcl = R"({"rules": [
  {"table": "net", "read": {"users": ["*"]},
                   "write": {"users": ["root"], "groups": [4242]}},
  {"table": "sys", "read": {"users": ["root"], "groups": [4243]},
                   "write": {"users": [0]}}
]}
)";

class TqdAcl : public TqdAccess {
 protected:
  void SetUp() override {
    TqdAccess::SetUp();
    // The skip in the base SetUp returns from that function alone, so this one has to check for it
    // before using base_.
    if (IsSkipped()) return;
    acl_ = base_ + "/acl.json";
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // daemon reads it.
    std::ofstream(acl_) << kAcl;
    sock_ = base_ + "/sock";
  }
  std::string acl_, sock_;
};

TEST_F(TqdAcl, RulesDecideByUserAndGroup) {
  // Mode 0666 lets a stranger connect, so the refusals below come from the rules and not from the
  // socket's permissions.
  Daemon d(sock_, {"--acl", acl_, "--socket-mode", "0666"});
  ASSERT_TRUE(d.ready()) << d.errors();
  struct Case {
    const char *who;
    bool root;
    std::vector<gid_t> groups;
    Op op;
    // Compared with run_op's result; its 100 for a failed connection therefore can't pass for a
    // refusal.
    int expected;
  } cases[] = {
      {"anyone reads net", false, {}, kGetNet, TQ_ERR_NONE},
      {"a stranger may not set net", false, {}, kSetNet, TQ_ERR_ERROR},
      {"a stranger may not lock net", false, {}, kLockNet, TQ_ERR_ERROR},
      {"the write group sets net", false, {kGroup}, kSetNet, TQ_ERR_NONE},
      {"the write group locks net", false, {kGroup}, kLockNet, TQ_ERR_NONE},
      {"a stranger may not read sys", false, {}, kGetSys, TQ_ERR_ERROR},
      {"nor its field information", false, {}, kInfoSys, TQ_ERR_ERROR},
      {"nor subscribe to it", false, {}, kSubscribeSys, TQ_ERR_ERROR},
      {"the read group reads sys", false, {kOtherGroup}, kGetSys, TQ_ERR_NONE},
      {"the read group subscribes", false, {kOtherGroup}, kSubscribeSys, TQ_ERR_NONE},
      {"sys is read-only to it", false, {kOtherGroup}, kSetSys, TQ_ERR_ERROR},
      {"and not lockable", false, {kOtherGroup}, kLockSys, TQ_ERR_ERROR},
      {"root sets sys", true, {}, kSetSys, TQ_ERR_NONE},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.who);
    // In a child, root's too: this process starts no library thread.
    const int r = tqtest::run_as(c.root ? 0 : nobody_, c.root ? 0 : nogroup_, c.groups,
                                 [&] { return run_op(sock_, c.op); });
    EXPECT_EQ(r, c.expected);
  }
  // A refusal line names the request, the table and the client's uid and pid. The match stops
  // before the pid, which the test does not know.
  const std::string errors = d.errors();
  const std::string who = "to uid " + std::to_string(nobody_) + " pid ";
  EXPECT_NE(errors.find("refused set of table \"net\" " + who), std::string::npos) << errors;
  EXPECT_NE(errors.find("refused subscribe of table \"sys\" " + who), std::string::npos) << errors;
  EXPECT_NE(errors.find("refused lock of table \"sys\" " + who), std::string::npos) << errors;
}

// A refused set leaves the value; a refused subscribe gets no notification
// of the table, while an allowed one on the same connection does.
TEST_F(TqdAcl, RefusedRequestsChangeNothing) {
  Daemon d(sock_, {"--acl", acl_, "--socket-mode", "0666"});
  ASSERT_TRUE(d.ready()) << d.errors();
  // Every client runs in a child of its own, root's too, so that this
  // process starts no library thread before it forks.
  auto as_root = [&](auto fn) { return tqtest::run_as(0, 0, {}, fn); };
  // fn is captured by value because the returned lambda outlives this call's parameter; the
  // wrapper opens the handle inside the child, where the lambda finally runs.
  auto with_handle = [&](auto fn) {
    return [&, fn] {
      tq_handle *h = tq_init_ex(sock_.c_str());
      if (h == nullptr) return 100;
      const int r = fn(h);
      tq_destroy(h);
      return r;
    };
  };
  // Sets a known value: the refused attempt writes 999, so reading 1234 afterwards shows that it
  // had no effect.
  ASSERT_EQ(as_root(with_handle([](tq_handle *h) { return tq_set_int(h, "net", 1, "mtu", 1234); })),
            TQ_ERR_NONE);
  EXPECT_EQ(tqtest::run_as(nobody_, nogroup_, {}, [&] { return run_op(sock_, kSetNet); }),
            TQ_ERR_ERROR);
  EXPECT_EQ(as_root(with_handle([](tq_handle *h) {
              int32_t v = 0;
              return tq_get_int(h, "net", 1, "mtu", &v) == TQ_ERR_NONE && v == 1234 ? 0 : 1;
            })),
            0);

  // The child sends a byte once its subscriptions are settled. Without that, root's changes could
  // come too early and the child would wait in vain.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    // The order matters: once the user id is given up, the process may no longer change its
    // groups.
    if (setgroups(0, nullptr) != 0 || setresgid(nogroup_, nogroup_, nogroup_) != 0 ||
        setresuid(nobody_, nobody_, nobody_) != 0) {
      _exit(90);
    }
    // Static, so that a lambda without captures can reach them, and atomic, because the callback
    // may run on another thread.
    static std::atomic<int> sys_seen{0}, net_seen{0};
    tq_handle *h = tq_init_ex(sock_.c_str());
    if (h == nullptr) _exit(91);
    tq_subscribe_cb(
        h,
        [](const char *table, uint32_t, const char *, void *) {
          (std::string(table) == "sys" ? sys_seen : net_seen)++;
        },
        nullptr);
    // The exit codes 90 to 96 tell which step failed, since a failed EXPECT in this child would
    // not reach the test's result.
    if (tq_subscribe(h, "sys", 1) != TQ_ERR_ERROR) _exit(92);
    // The allowed table is the control: its notification proves that the connection delivers, so
    // silence about sys means something.
    if (tq_subscribe(h, "net", 1) != TQ_ERR_NONE) _exit(93);
    if (write(ready[1], "r", 1) != 1) _exit(94);
    // The daemon sends in order: the set of sys came before that of net.
    if (!tqtest::wait_until([] { return net_seen.load() > 0; })) _exit(95);
    _exit(sys_seen.load() == 0 ? 0 : 96);
  }
  // With the parent's write end closed, a child that dies early makes the read return 0 and the
  // test fail, where it would otherwise hang.
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  // sys has to change before net: the child stops waiting at the first net notification, and a
  // later change of sys could then go unnoticed.
  EXPECT_EQ(as_root(with_handle([](tq_handle *h) {
              return tq_set_ascii(h, "sys", 0, "name", "changed") == TQ_ERR_NONE &&
                             tq_set_int(h, "net", 2, "mtu", 1500) == TQ_ERR_NONE
                         ? 0
                         : 1;
            })),
            0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The printed status is the raw wait status: exit code 92 appears as 92 * 256 = 23552.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST_F(TqdAcl, RefusalLinesAreRateLimited) {
  Daemon d(sock_, {"--acl", acl_, "--socket-mode", "0666"});
  ASSERT_TRUE(d.ready()) << d.errors();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(tqtest::run_as(nobody_, nogroup_, {},
                           [&] {
                             tq_handle *h = tq_init_ex(sock_.c_str());
                             if (h == nullptr) return 100;
                             char name[64];
                             int refused = 0;
                             for (int i = 0; i < 50; i++)
                               refused += tq_get_ascii(h, "sys", 0, "name", name, sizeof name) ==
                                          TQ_ERR_ERROR;
                             tq_destroy(h);
                             return refused == 50 ? 0 : 1;
                           }),
            0);
  const std::string errors = d.errors();
  EXPECT_GE(count_of(errors, "refused get"), 10u) << errors;
  EXPECT_LE(count_of(errors, "refused get"), most_lines(start)) << errors;
}

TEST_F(TqdAcl, BadFileIsRefusedAtStartAndPrintAclShowsTheRules) {
  const std::string bad = base_ + "/bad.json";
  // The unknown user stands on the third line of this text, which is where the 3 in the expected
  // message comes from.
  std::ofstream(bad) << "{\"rules\": [\n  {\"table\": \"net\",\n   \"read\": {\"users\": "
                        "[\"no-such-user-tq\"]}}\n]}\n";
  Daemon d(sock_, {"--acl", bad});
  EXPECT_EQ(d.exit_code(), 1);
  EXPECT_EQ(d.errors(), "tqd: " + bad + ":3: unknown user \"no-such-user-tq\"\n");
  // The rules are checked before the socket is made, so a bad file leaves nothing at the path.
  EXPECT_FALSE(exists(sock_));

  const std::string out = base_ + "/print.out";
  // Runs without a socket option and has to exit with 0 by itself, since system() waits for it.
  const std::string cmd = std::string(TQD_BIN) + " --acl " + acl_ + " --print-acl > " + out;
  ASSERT_EQ(system(cmd.c_str()), 0);
  // The output is in resolved form: root becomes 0, a list left out becomes an empty one, and the
  // * stays as it is.
  EXPECT_EQ(slurp(out),
            "{\"rules\": [\n"
            "  {\"table\": \"net\", \"read\": {\"users\": [\"*\"], \"groups\": []}, \"write\": "
            "{\"users\": [0], \"groups\": [4242]}},\n"
            "  {\"table\": \"sys\", \"read\": {\"users\": [0], \"groups\": [4243]}, \"write\": "
            "{\"users\": [0], \"groups\": []}}\n"
            "]}\n");
}

// --- the clients' peer check against a real tqd of another user ---------------

TEST_F(TqdAccess, PeerCheckAgainstATqdOfAnotherUser) {
  const std::string d_dir = dir("nobodys", nobody_, 0755);
  const std::string sock = d_dir + "/sock";
  Daemon d(sock, {}, true);
  ASSERT_TRUE(d.ready()) << d.errors();
  tq_open_options o;
  tq_open_options_init(&o);
  o.path = sock.c_str();
  o.peer_user = "root";
  tq_open_status st;
  EXPECT_EQ(tq_open(&o, &st), nullptr);
  EXPECT_EQ(st.outcome, TQ_OPEN_WRONG_PEER);
  EXPECT_EQ(st.peer_uid, nobody_);
  o.peer_user = "nobody";
  tq_handle *h = tq_open(&o, &st);
  ASSERT_NE(h, nullptr) << st.sys_errno;
  int32_t v = 0;
  EXPECT_EQ(tq_get_int(h, "net", 0, "mtu", &v), TQ_ERR_NONE);
  tq_destroy(h);
  // tqctl refuses it too.
  const std::string tqctl = std::string(TQCTL_BIN) + " --socket " + sock + " --require-peer ";
  for (const char *cmd : {" get sys 0 name", " dump sys"}) {
    SCOPED_TRACE(cmd);
    EXPECT_EQ(WEXITSTATUS(system((tqctl + "root" + cmd + " >/dev/null 2>&1").c_str())), 3);
    EXPECT_EQ(WEXITSTATUS(system((tqctl + "nobody" + cmd + " >/dev/null 2>&1").c_str())), 0);
  }
  // Without a peer required, tqctl refuses a socket in another user's
  // directory (that user could put any socket there), unless told not to.
  const std::string plain = std::string(TQCTL_BIN) + " --socket " + sock;
  const std::string err = base_ + "/tqctl.err";
  EXPECT_EQ(WEXITSTATUS(system((plain + " get sys 0 name >/dev/null 2>" + err).c_str())), 3);
  const std::string said = slurp(err);
  EXPECT_NE(said.find(d_dir + " is a directory owned by uid " + std::to_string(nobody_) +
                      " with mode 0755"),
            std::string::npos)
      << said;
  EXPECT_NE(said.find("tqctl: another user could replace the socket " + sock), std::string::npos)
      << said;
  EXPECT_EQ(
      WEXITSTATUS(system((plain + " --insecure-path get sys 0 name >/dev/null 2>&1").c_str())), 0);
}

}  // namespace
