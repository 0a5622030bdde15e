// Tests of the socket transport: set-up results and messages, the lock file,
// one packet per PDU, and the receive's return convention and wait.

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/listener.h"
#include "support/pdus.h"
#include "support/thread_probe.h"
#include "tq.h"

namespace {

// Redirects standard error into a temporary file for its lifetime.
class StderrCapture {
 public:
  // Works on descriptor 2 itself, so both stdio output and direct writes are caught. The flush
  // comes first, or text still buffered from before would land in the capture.
  StderrCapture() {
    fflush(stderr);
    saved_ = dup(2);
    FILE *f = tmpfile();
    // The duplicate keeps the nameless temporary file alive after fclose, and the system frees it
    // once the last descriptor is closed.
    file_ = dup(fileno(f));
    fclose(f);
    dup2(file_, 2);
  }
  // restore() does nothing if text() has already run; otherwise standard error is put back before
  // the file is closed.
  ~StderrCapture() {
    restore();
    close(file_);
  }
  // Ends the capture: output written after this call goes to the real standard error again. A
  // second call returns the same text.
  std::string text() {
    restore();
    std::string out;
    char buf[512];
    // Descriptor 2 was a duplicate of file_ and shared its offset, which now stands behind the
    // last byte written.
    lseek(file_, 0, SEEK_SET);
    for (ssize_t n; (n = read(file_, buf, sizeof buf)) > 0;)
      out.append(buf, static_cast<size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ >= 0) {
      // Has to come before dup2, while descriptor 2 still leads to the file; later the buffered
      // text would miss the capture.
      fflush(stderr);
      dup2(saved_, 2);
      close(saved_);
      // Marks the restore as done, so the destructor neither repeats it nor closes a number that
      // may be in use again.
      saved_ = -1;
    }
  }
  int saved_ = -1;
  int file_ = -1;
};

// Lowest free descriptor number: equal before and after a call when the
// call left no descriptor open.
int lowest_free_fd() {
  // open returns the lowest number not in use, so a descriptor leaked below or at this number
  // shifts the next result.
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  close(fd);
  return fd;
}

// lstat does not follow links, so a dangling symbolic link counts as existing too.
bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Returns file type and permission bits together; callers use the S_IS macros for the one and mask
// with 07777 for the other.
mode_t mode_of(const std::string &path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Tells a file that was left alone from one that was removed and created again under the same
// name.
ino_t inode_of(const std::string &path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// A socket file with nobody behind it, as an ended daemon leaves it.
void make_stale_socket(const std::string &path) {
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  close(fd);
}

// fd must be open, which callers assert first: a failed F_GETFD gives -1, whose bits are all set,
// and would count as true.
bool cloexec(int fd) {
  return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// The get request of "net"[1].mtu with the given cookie.
constexpr auto get_request = &tqtest::sample_get;

std::string encoding(const muxdx_pdu &p) {
  const tqtest::Bytes b = tqtest::encode(p);
  EXPECT_FALSE(b.empty());
  return std::string(b.begin(), b.end());
}

// Gives each test a fresh directory and closes the descriptors handed to keep() at the end. The
// directory goes as a whole, with the sockets and lock files the tests leave in it.
class SockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tqsock_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/sock";
  }
  void TearDown() override {
    for (int fd : fds_) close(fd);
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }
  // Hands a failed result through unchanged, so it can wrap a call directly and the caller still
  // checks the value. A test that closes a kept descriptor itself must also take it out of fds_,
  // or TearDown closes that number a second time.
  int keep(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }
  // A connected sequenced-packet pair: [0] for the code under test.
  void pair(int sv[2]) {
    // sv[1] is kept last, which lets a test that closes the peer end drop it with fds_.pop_back().
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    keep(sv[0]);
    keep(sv[1]);
  }
  // A path longer than sun_path holds, inside the test directory.
  std::string long_path() const { return dir_ + "/" + std::string(120, 'p'); }

  std::string dir_, path_;
  std::vector<int> fds_;
};

// --- set-up ----------------------------------------------------------------------

TEST_F(SockTest, ClientConnectFailures) {
  struct Case {
    std::string path;
    const char *message;
  } cases[] = {
      {path_, "connect error for client socket: No such file or directory\n"},
      {long_path(), "connect error for client socket: File name too long\n"},
  };
  // The file does exist: the file system takes a name of 120 characters, so the error can only
  // come from the limit of sun_path and not from a missing file.
  ASSERT_EQ(close(open(long_path().c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  for (const auto &c : cases) {
    StderrCapture cap;
    // Taken after the capture has opened its own descriptors, so that they count in both readings.
    const int before = lowest_free_fd();
    EXPECT_EQ(tq_client_socket_init(c.path.c_str()), -3);
    // Has to be compared before text(), which closes saved_ and frees a lower number. With only 0
    // to 2 open at first, saved_ is 3 and file_ 5, so both readings give 4; after text() it would
    // be 3.
    EXPECT_EQ(lowest_free_fd(), before) << "socket left open";
    EXPECT_EQ(cap.text(), c.message);
  }
}

TEST_F(SockTest, ClientDefaultPath) {
  // Any file there spoils the expected message: a live daemon would accept the connect and a stale
  // socket would refuse it.
  if (exists(TQ_DEFAULT_SOCKET_PATH)) GTEST_SKIP() << "a daemon may be serving the default path";
  StderrCapture cap;
  EXPECT_EQ(tq_client_socket_init(nullptr), -3);
  EXPECT_EQ(cap.text(), "connect error for client socket: No such file or directory\n");
}

TEST_F(SockTest, ServerListensWithModesAndCloseOnExec) {
  const mode_t old_mask = umask(022);
  // A socket file left behind by an ended daemon is replaced.
  make_stale_socket(path_);
  StderrCapture cap;
  const int srv = keep(tq_server_socket_init(path_.c_str()));
  umask(old_mask);
  EXPECT_EQ(cap.text(), "");
  ASSERT_GE(srv, 0);
  EXPECT_TRUE(cloexec(srv));
  EXPECT_TRUE(S_ISSOCK(mode_of(path_)));
  EXPECT_EQ(mode_of(path_) & 07777, 0660u);
  EXPECT_TRUE(S_ISREG(mode_of(path_ + ".lock")));
  EXPECT_EQ(mode_of(path_ + ".lock") & 07777, 0600u);

  const int cli = keep(tq_client_socket_init(path_.c_str()));
  ASSERT_GE(cli, 0);
  EXPECT_TRUE(cloexec(cli));
  int type = 0;
  socklen_t len = sizeof type;
  ASSERT_EQ(getsockopt(cli, SOL_SOCKET, SO_TYPE, &type, &len), 0);
  EXPECT_EQ(type, SOCK_SEQPACKET);

  // End to end: the daemon side receives what the client sent.
  const int conn = keep(accept(srv, nullptr, nullptr));
  ASSERT_GE(conn, 0);
  const muxdx_pdu req = get_request(77);
  ASSERT_EQ(tq_send_pdu(cli, &req), 0);
  muxdx_pdu got;
  EXPECT_EQ(tq_rx_pdu(conn, &got, 5000), 1);
  EXPECT_EQ(got.cookie, 77u);
  EXPECT_STREQ(got.field, "mtu");
}

TEST_F(SockTest, ServerSetupFailures) {
  // A directory at the socket path: refused, left as it is.
  const std::string busy = dir_ + "/busy";
  ASSERT_EQ(mkdir(busy.c_str(), 0700), 0);
  // A file at an over-long path: refused without touching it.
  const std::string lp = long_path();
  ASSERT_EQ(close(open(lp.c_str(), O_CREAT | O_WRONLY, 0600)), 0);
  struct Case {
    std::string path;
    int result;
    std::string message;
  } cases[] = {
      {dir_ + "/missing/sock", -4, "Failed to open lock file.: No such file or directory\n"},
      {busy, -2, "bind() error for notify socket: " + busy + " exists and is not a socket\n"},
      {lp, -2, "bind() error for notify socket: File name too long\n"},
  };
  for (const auto &c : cases) {
    StderrCapture cap;
    const int before = lowest_free_fd();
    EXPECT_EQ(tq_server_socket_init(c.path.c_str()), c.result) << c.path;
    EXPECT_EQ(lowest_free_fd(), before) << "descriptor left open: " << c.path;
    EXPECT_EQ(cap.text(), c.message);
  }
  EXPECT_TRUE(S_ISDIR(mode_of(busy)));
  EXPECT_TRUE(S_ISREG(mode_of(lp)));
  EXPECT_FALSE(exists(lp + ".lock"));
  EXPECT_FALSE(exists(busy + ".lock"));
}

std::string contents(const std::string &path) {
  std::string out;
  const int fd = open(path.c_str(), O_RDONLY);
  char buf[256];
  for (ssize_t n; fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0;)
    out.append(buf, static_cast<size_t>(n));
  if (fd >= 0) close(fd);
  return out;
}

// Only a socket is ever removed from the path. Anything else there (a
// file, a directory, a pipe, a link, even one to a live socket) is refused
// with EEXIST and left exactly as it was, and the failed start leaves no
// lock file of its own behind (one that was there before stays).
TEST_F(SockTest, ServerRefusesAnythingButASocketAtThePath) {
  const std::string other = dir_ + "/other";
  const int live = keep(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", other.c_str());
  ASSERT_EQ(bind(live, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  ASSERT_EQ(listen(live, 1), 0);

  struct Case {
    const char *name;
    std::function<void()> make;
    bool lock_before;
  } cases[] = {
      {"regular file",
       [&] {
         const int fd = open(path_.c_str(), O_CREAT | O_WRONLY, 0644);
         ASSERT_EQ(write(fd, "keep me", 7), 7);
         close(fd);
       },
       false},
      {"directory", [&] { ASSERT_EQ(mkdir(path_.c_str(), 0700), 0); }, false},
      {"named pipe", [&] { ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0); }, false},
      {"link to a live socket", [&] { ASSERT_EQ(symlink(other.c_str(), path_.c_str()), 0); },
       false},
      {"dangling link", [&] { ASSERT_EQ(symlink("nowhere", path_.c_str()), 0); }, false},
      {"file, lock file already there",
       [&] { ASSERT_EQ(close(open(path_.c_str(), O_CREAT | O_WRONLY, 0644)), 0); }, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string cmd = "rm -rf '" + path_ + "' '" + path_ + ".lock'";
    ASSERT_EQ(system(cmd.c_str()), 0);
    c.make();
    if (c.lock_before) {
      ASSERT_EQ(close(open((path_ + ".lock").c_str(), O_CREAT, 0600)), 0);
    }
    struct stat before;
    ASSERT_EQ(lstat(path_.c_str(), &before), 0);
    const std::string content = S_ISREG(before.st_mode) ? contents(path_) : "";

    StderrCapture cap;
    const int fds = lowest_free_fd();
    errno = 0;
    EXPECT_EQ(tq_server_socket_init(path_.c_str()), -2);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(lowest_free_fd(), fds) << "descriptor left open";
    EXPECT_EQ(cap.text(),
              "bind() error for notify socket: " + path_ + " exists and is not a socket\n");

    struct stat after;
    ASSERT_EQ(lstat(path_.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    if (S_ISREG(before.st_mode)) {
      EXPECT_EQ(contents(path_), content);
    }
    EXPECT_EQ(exists(path_ + ".lock"), c.lock_before);
  }
  // The live socket behind the link still takes connections.
  const int cli = keep(tq_client_socket_init(other.c_str()));
  EXPECT_GE(cli, 0);
}

// After a refused over-long path the caller reads ENAMETOOLONG, whatever
// standard error is: a file or a pipe open for writing only (where perror
// itself would leave EINVAL), or closed. Each call runs in a child whose
// standard error stream has never been used.
TEST_F(SockTest, OverLongPathLeavesEnametoolongWhateverStandardErrorIs) {
  const std::string lp = long_path();
  const std::string log = dir_ + "/stderr.log";
  struct Call {
    const char *name;
    int (*fn)(const char *);
    int result;
    const char *message;
  } calls[] = {
      {"client", tq_client_socket_init, -3,
       "connect error for client socket: File name too long\n"},
      {"server", tq_server_socket_init, -2, "bind() error for notify socket: File name too long\n"},
  };
  enum Target { kFile, kPipe, kClosed };
  for (const Call &call : calls) {
    for (Target target : {kFile, kPipe, kClosed}) {
      SCOPED_TRACE(std::string(call.name) + (target == kFile   ? " to a file"
                                             : target == kPipe ? " to a pipe"
                                                               : " closed"));
      int fd = -1;
      int pipe_fds[2] = {-1, -1};
      if (target == kFile) {
        fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      } else if (target == kPipe) {
        ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
        fd = pipe_fds[1];
      }
      ASSERT_TRUE(target == kClosed || fd >= 0);
      const pid_t child = fork();
      ASSERT_GE(child, 0);
      if (child == 0) {
        if (target == kClosed) {
          close(2);
        } else {
          dup2(fd, 2);
        }
        errno = 0;
        const int r = call.fn(lp.c_str());
        const int err = errno;
        _exit(r != call.result ? 255 : err == ENAMETOOLONG ? 0 : err);
      }
      if (pipe_fds[1] >= 0) close(pipe_fds[1]);
      int status = 0;
      ASSERT_EQ(waitpid(child, &status, 0), child);
      ASSERT_TRUE(WIFEXITED(status));
      const int code = WEXITSTATUS(status);
      EXPECT_EQ(code, 0) << (code == 255 ? "wrong result" : strerror(code));
      if (target == kFile) {
        close(fd);
        EXPECT_EQ(contents(log), call.message);
      } else if (target == kPipe) {
        char buf[256];
        const ssize_t n = read(pipe_fds[0], buf, sizeof buf);
        close(pipe_fds[0]);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), call.message);
      }
      EXPECT_FALSE(exists(lp + ".lock"));
    }
  }
}

// The lock is per open file description, so the holder must be another
// process. The child holds it until told to end.
TEST_F(SockTest, LockHeldByAnotherProcess) {
  // ready carries the child's one-byte report to the parent. Nothing is written to quit: the
  // child's read returns when the write end is closed.
  int ready[2], quit[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(quit), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    // With its own copy of the write end open, the child would never see the end of quit and would
    // not exit.
    close(quit[1]);
    // The descriptors of the listener and the lock are left open on purpose; they last until the
    // child exits.
    const char ok = tq_server_socket_init(path_.c_str()) >= 0 ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    char c;
    (void)!read(quit[0], &c, 1);
    // _exit skips the exit handlers and stdio buffers copied from the parent, which would
    // otherwise run or be written twice.
    _exit(0);
  }
  // Once the parent's copy is closed, a child that dies without reporting makes the read below
  // return 0 instead of blocking.
  close(ready[1]);
  close(quit[0]);
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  close(ready[0]);
  ASSERT_EQ(ok, 'y');

  // Read while the child holds the lock, so that a second set-up which replaces the socket file
  // shows up as another inode.
  const ino_t held = inode_of(path_);
  {
    StderrCapture cap;
    const int before = lowest_free_fd();
    EXPECT_EQ(tq_server_socket_init(path_.c_str()), -5);
    EXPECT_EQ(lowest_free_fd(), before);
    EXPECT_EQ(cap.text(),
              "Server already running. (Failed lock): Resource temporarily unavailable\n");
  }
  // The running daemon's socket file is untouched and still reachable.
  EXPECT_EQ(inode_of(path_), held);
  // The child never accepts; being queued by its listener is enough for the connect to succeed.
  const int cli = tq_client_socket_init(path_.c_str());
  EXPECT_GE(cli, 0);
  if (cli >= 0) close(cli);

  // The last write end closes here, which ends the child's read. waitpid then makes sure that its
  // lock and listener are gone before the next steps.
  close(quit[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  // The holder has ended: its socket file is stale (refuses connects) and
  // is replaced by a new one.
  ASSERT_TRUE(exists(path_));
  {
    StderrCapture cap;
    EXPECT_EQ(tq_client_socket_init(path_.c_str()), -3);
    EXPECT_EQ(cap.text(), "connect error for client socket: Connection refused\n");
  }
  const int srv = keep(tq_server_socket_init(path_.c_str()));
  ASSERT_GE(srv, 0);
  EXPECT_GE(keep(tq_client_socket_init(path_.c_str())), 0);
}

// --- send ------------------------------------------------------------------------

TEST_F(SockTest, SendWritesOnePacketOfTheEncoding) {
  // A record with names of 63 characters, the largest row and cookie, and a value of 256 bytes,
  // the most that a receive accepts.
  muxdx_pdu longest;
  memset(&longest, 0, sizeof longest);
  longest.kind = MUXDX_PDU_INFO_RSP;
  memset(longest.table, 'a', 63);
  memset(longest.field, 'b', 63);
  longest.row = longest.cookie = 0xFFFFFFFF;
  longest.value_type = TQ_TYPE_ENUM;
  longest.value_len = 256;
  muxdx_pdu lock_rsp;
  memset(&lock_rsp, 0, sizeof lock_rsp);
  lock_rsp.kind = MUXDX_PDU_LOCK_RSP;
  const muxdx_pdu records[] = {get_request(12), longest, lock_rsp};

  int sv[2];
  pair(sv);
  for (const muxdx_pdu &p : records) ASSERT_EQ(tq_send_pdu(sv[0], &p), 0);
  for (const muxdx_pdu &p : records) {
    char buf[4096];
    // All packets are queued by now, so nothing needs waiting for, and a missing one fails the
    // test instead of hanging it.
    const ssize_t n = recv(sv[1], buf, sizeof buf, MSG_DONTWAIT);
    ASSERT_GT(n, 0);
    // One recv returns one packet on this socket type, so equality also shows that no PDU was
    // split or joined with the next.
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), encoding(p)) << "kind " << p.kind;
  }
  char c;
  EXPECT_EQ(recv(sv[1], &c, 1, MSG_DONTWAIT), -1) << "more packets than PDUs";
}

TEST_F(SockTest, SendFailures) {
  int sv[2];
  pair(sv);
  muxdx_pdu bad = get_request(1);
  bad.kind = MUXDX_PDU_KINDS;
  {
    StderrCapture cap;
    EXPECT_EQ(tq_send_pdu(sv[0], &bad), EINVAL);
    EXPECT_EQ(cap.text(), "");
    char c;
    EXPECT_EQ(recv(sv[1], &c, 1, MSG_DONTWAIT), -1) << "an unencodable record was written";
  }
  const muxdx_pdu p = get_request(1);
  {
    StderrCapture cap;
    EXPECT_EQ(tq_send_pdu(-1, &p), EBADF);
    EXPECT_EQ(cap.text(), std::string("Failed to send dx pkt:") + strerror(EBADF) + "\n");
  }
  // Peer gone: the failed write comes back as its errno.
  close(sv[1]);
  fds_.pop_back();
  ASSERT_TRUE(tqtest::wait_peer_closed(sv[0]));
  {
    StderrCapture cap;
    EXPECT_EQ(tq_send_pdu(sv[0], &p), EPIPE);
    EXPECT_EQ(cap.text(), "Failed to send dx pkt:Broken pipe\n");
  }
}

// --- receive ---------------------------------------------------------------------

TEST_F(SockTest, ReceiveQueuedPacket) {
  // An item is a letter, a two-byte length with the high byte first, and that many bytes. "GT" 00
  // 09 announces 9 bytes that do not follow; "NV" 01 01 announces 257, one over the limit. Strings
  // with a zero byte need their length given.
  struct Case {
    const char *name;
    std::string bytes;
    int wait;
    int result;
  } cases[] = {
      {"valid, wait 5", encoding(get_request(9)), 5, 1},
      {"valid, negative wait", encoding(get_request(9)), -1, 1},
      {"valid, wait 0", encoding(get_request(9)), 0, 1},
      {"rule not met", std::string("G"), 5, 0},
      {"unknown lead", std::string("Z"), 5, 0},
      {"malformed", std::string("GT\x00\x09", 4), 5, 0},
      {"value over 256", std::string("NV\x01\x01", 4), -1, 0},
  };
  int sv[2];
  pair(sv);
  for (const auto &c : cases) {
    ASSERT_EQ(send(sv[1], c.bytes.data(), c.bytes.size(), 0), static_cast<ssize_t>(c.bytes.size()));
    muxdx_pdu got;
    // A rejected packet gives 0, as an expired wait does, but it is consumed: the next pass reads
    // its own packet from the same pair.
    EXPECT_EQ(tq_rx_pdu(sv[0], &got, c.wait), c.result) << c.name;
    if (c.result == 1) {
      EXPECT_EQ(got.cookie, 9u);
      EXPECT_EQ(got.row, 1u);
    }
  }
}

TEST_F(SockTest, ReceiveNothingQueued) {
  int sv[2];
  pair(sv);
  const muxdx_pdu untouched = get_request(42);
  muxdx_pdu got;
  // memcpy copies the padding too, which a plain assignment need not do, and the memcmp checks
  // below compare every byte.
  memcpy(&got, &untouched, sizeof got);

  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(tq_rx_pdu(sv[0], &got, 5), 0);
  const auto waited = std::chrono::steady_clock::now() - t0;
  // One millisecond less than the wait asked for leaves room for rounding; the upper bound only
  // catches a receive that hangs.
  EXPECT_GE(waited, std::chrono::milliseconds(4)) << "returned before the wait limit";
  EXPECT_LT(waited, std::chrono::seconds(5));
  EXPECT_EQ(memcmp(&got, &untouched, sizeof got), 0);

  // With nothing queued a negative wait gives -1, unlike the 0 of an expired one. The smallest int
  // is tried as well, where negating or scaling the value would overflow.
  EXPECT_EQ(tq_rx_pdu(sv[0], &got, -1), -1);
  EXPECT_EQ(tq_rx_pdu(sv[0], &got, -2147483647 - 1), -1);
  EXPECT_EQ(tq_rx_pdu(-1, &got, 5), -1);
  EXPECT_EQ(memcmp(&got, &untouched, sizeof got), 0);
}

TEST_F(SockTest, ReceiveAfterPeerClosed) {
  int sv[2];
  pair(sv);
  const std::string b = encoding(get_request(3));
  ASSERT_EQ(send(sv[1], b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
  // Data already queued outlives the sender's close, so the first receive still finds the packet.
  close(sv[1]);
  fds_.pop_back();
  muxdx_pdu got;
  EXPECT_EQ(tq_rx_pdu(sv[0], &got, 5000), 1) << "queued packet comes first";
  auto t0 = std::chrono::steady_clock::now();
  // Wait 0 is the longest wait, so only the closed peer can end this call early.
  EXPECT_EQ(tq_rx_pdu(sv[0], &got, 0), -1);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

// Wait 0 stands for the longest wait, not for "already expired"; a peer that
// closes while the receive waits ends it with -1.
TEST_F(SockTest, ReceiveWaitsForLatePacketOrClose) {
  int sv[2];
  pair(sv);
  const std::string b = encoding(get_request(5));
  // Read here, on the thread that will call tq_rx_pdu; inside the lambda it would give the id of
  // the helper thread.
  const long receiver = tqtest::current_tid();
  std::thread late([&] {
    // Each event comes while the receive is asleep in its wait.
    EXPECT_TRUE(tqtest::wait_blocked(receiver));
    (void)!send(sv[1], b.data(), b.size(), 0);
    EXPECT_TRUE(tqtest::wait_blocked(receiver));
    // shutdown ends the connection but leaves the descriptor open, so TearDown can still close it.
    shutdown(sv[1], SHUT_RDWR);
  });
  muxdx_pdu got;
  EXPECT_EQ(tq_rx_pdu(sv[0], &got, 0), 1);
  EXPECT_EQ(got.cookie, 5u);
  // The result tells the two endings apart: -1 for the closed peer, 0 had the 20 seconds run out.
  EXPECT_EQ(tq_rx_pdu(sv[0], &got, 20000), -1);
  late.join();
}

TEST_F(SockTest, ReceiveCutsPacketAt32768) {
  // N, a T item, an unknown item ending exactly at byte 32768, then a V
  // header that would fail the parse if the packet were not cut.
  std::string pkt = std::string("NT\x00\x01t", 5);
  // 32768 less the 5 bytes so far and the 3 of the Q header is 32760, or 0x7FF8, so the length
  // bytes are 7F and F8.
  const size_t filler = 32768 - pkt.size() - 3;
  pkt += 'Q';
  pkt += static_cast<char>(filler >> 8);
  pkt += static_cast<char>(filler & 0xFF);
  pkt += std::string(filler, 'q');
  ASSERT_EQ(pkt.size(), 32768u);
  // This item announces 65535 bytes but only 4000 follow, for a packet of 36771 bytes in all.
  pkt += std::string("V\xFF\xFF", 3) + std::string(4000, 'v');

  int sv[2];
  pair(sv);
  // Nothing is read until both packets are sent, so a send that found the buffer full would block
  // for good.
  int sndbuf = 1 << 17;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  ASSERT_EQ(send(sv[1], pkt.data(), pkt.size(), 0), static_cast<ssize_t>(pkt.size()));
  const std::string next = encoding(get_request(8));
  ASSERT_EQ(send(sv[1], next.data(), next.size(), 0), static_cast<ssize_t>(next.size()));

  muxdx_pdu got;
  EXPECT_EQ(tq_rx_pdu(sv[0], &got, 5), 1);
  EXPECT_EQ(got.kind, static_cast<uint32_t>(MUXDX_PDU_NOTIFY));
  // The T item in front of the cut was parsed, and the unknown Q item was skipped without failing
  // the packet.
  EXPECT_STREQ(got.table, "t");
  // The rest of the long packet is gone; the next packet follows.
  EXPECT_EQ(tq_rx_pdu(sv[0], &got, 5), 1);
  EXPECT_EQ(got.cookie, 8u);
}

// A select on such a descriptor would go beyond its fd_set, which holds numbers below 1024, so the
// wait has to work without one.
TEST_F(SockTest, ReceiveOnDescriptorAbove1024) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  constexpr int kHigh = 1500;
  // The limit is one more than the highest number allowed, so descriptor 1500 needs 1501. The soft
  // limit may be raised up to the hard one without privileges, and it stays raised for the rest of
  // the process.
  if (rl.rlim_cur <= kHigh) {
    if (rl.rlim_max <= kHigh) GTEST_SKIP() << "descriptor limit too low";
    rl.rlim_cur = kHigh + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  int sv[2];
  pair(sv);
  // The copy refers to the same socket as sv[0], so what is sent to sv[1] can be received through
  // it.
  ASSERT_EQ(dup2(sv[0], kHigh), kHigh);
  keep(kHigh);

  muxdx_pdu got;
  // The expired wait gives 0; a descriptor that could not be waited on would give -1, as in
  // ReceiveNothingQueued.
  EXPECT_EQ(tq_rx_pdu(kHigh, &got, 5), 0);
  const std::string b = encoding(get_request(6));
  const long receiver = tqtest::current_tid();
  std::thread late([&] {
    EXPECT_TRUE(tqtest::wait_blocked(receiver));  // the receive waits
    (void)!send(sv[1], b.data(), b.size(), 0);
  });
  // The 10 second limit only bounds a failing run; normally the packet from the other thread ends
  // the wait.
  EXPECT_EQ(tq_rx_pdu(kHigh, &got, 10000), 1);
  late.join();
  EXPECT_EQ(got.cookie, 6u);
}

}  // namespace
