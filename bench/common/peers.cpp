/*
 * Runs the processes a benchmark measures against and serves the answers inside the forked one.
 * ServerChild::start forks a child in which serve_child opens four listeners; each has an accept
 * thread that hands every connection to a detached thread of its own. Raw connections send canned
 * bytes, while the others go through Responder, which can also start a flood thread. The
 * FloodControl mapping is shared by both processes: the benchmark arms it before triggering a
 * flood, and the child reports the count and the end through it. Pids of running children sit in
 * g_children, where a signal handler can reach them.
 */
#include "common/peers.h"

#include <errno.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

#include <tq.h>

#include "common/clients.h"
#include "common/stats.h"
#include "common/wire.h"

extern char **environ;

namespace tqbench {

std::string raw_socket(const std::string &dir) {
  return dir + "/raw";
}
std::string resp_socket(const std::string &dir) {
  return dir + "/resp";
}
std::string raw_mmsg_socket(const std::string &dir) {
  return dir + "/raw-mmsg";
}
std::string resp_mmsg_socket(const std::string &dir) {
  return dir + "/resp-mmsg";
}

void flood_arm(FloodControl *fc) {
  fc->sent.store(0);
  fc->stop.store(0);
  // Raised here and not by the child, so that a wait begun right after the trigger does not return
  // before the flood has started.
  fc->active.store(1);
}

int64_t wait_flood_end(FloodControl *fc, int ms) {
  for (int i = 0; i < ms && fc->active.load(std::memory_order_acquire); ++i) sleep_ns(1000000);
  // The child stores sent before it clears active, so a wait that saw active at 0 reads the final
  // count. After a timeout this is still the 0 from flood_arm if the flood has not ended.
  return fc->sent.load(std::memory_order_acquire);
}

namespace {

// Pids a signal handler must end: the server child and the Spawned ones.
constexpr int kMaxChildren = 16;
// A 0 marks a free slot. Atomics let the signal handler read the table without a lock.
std::atomic<pid_t> g_children[kMaxChildren];

void track(pid_t pid) {
  for (auto &c : g_children) {
    // Set again for each slot, because a failed compare_exchange_strong overwrites it with the
    // value it found.
    pid_t free_slot = 0;
    if (c.compare_exchange_strong(free_slot, pid)) return;
  }
}
void untrack(pid_t pid) {
  for (auto &c : g_children) {
    pid_t p = pid;
    if (c.compare_exchange_strong(p, 0)) return;
  }
}

// --------------------------------------------------------------------------
// Server child

// Most packets one system call of a batching connection takes or sends.
constexpr int kBatch = 64;

int listen_seqpacket(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // A socket file left at this path would make bind fail with EADDRINUSE.
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 128) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Conn {
  int fd;
  FloodControl *flood;
};

void accept_loop(int lfd, FloodControl *flood, void (*conn)(Conn)) {
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      return;
    }
    // The thread is detached, so the connection function owns fd from here on and has to close it.
    std::thread(conn, Conn{fd, flood}).detach();
  }
}

void raw_flood(int fd, const uint8_t *in, ssize_t n) {
  // A flood request is one kind byte plus an 8-byte count; a shorter packet is ignored.
  if (n < 9) return;
  uint64_t count;
  memcpy(&count, in + 1, 8);
  // i advances only after a successful send, so an interrupted one is repeated and not counted.
  // The flood runs in the connection's own thread, and further requests wait until it is over.
  for (uint64_t i = 0; i < count;) {
    if (send(fd, kNotify, sizeof kNotify, MSG_NOSIGNAL) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    ++i;
  }
}

void raw_conn(Conn c) {
  uint8_t in[512];
  for (;;) {
    ssize_t n = recv(c.fd, in, sizeof in, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (in[0] == 'G')
      send(c.fd, kGetRsp, sizeof kGetRsp, MSG_NOSIGNAL);
    else if (in[0] == kFloodReq)
      raw_flood(c.fd, in, n);
  }
  close(c.fd);
}

// Sends the n messages of v, going on after a partial sendmmsg.
bool send_all(int fd, mmsghdr *v, unsigned n) {
  unsigned done = 0;
  while (done < n) {
    int k = sendmmsg(fd, v + done, n - done, MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += unsigned(k);
  }
  return true;
}

// Blocks for the first packet, then takes what else is queued (at most n).
// Returns the count of packets before the end of the connection; *eof is set
// when the connection has ended (after those packets).
int recv_batch(int fd, mmsghdr *v, unsigned n, bool *eof) {
  for (;;) {
    int k = recvmmsg(fd, v, n, MSG_WAITFORONE, nullptr);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) {
      *eof = true;
      // An error ends the connection just like an end of file, which gives callers one exit
      // condition.
      return 0;
    }
    for (int i = 0; i < k; ++i)
      if (v[i].msg_len == 0) {  // a zero-length read is the end of file
        *eof = true;
        return i;
      }
    return k;
  }
}

// Buffers and message headers of one batching connection. The headers point into the object
// itself, so it must stay in place and not be copied. out_iov is left for the user to fill before
// each send.
struct Batch {
  uint8_t in[kBatch][512];
  iovec in_iov[kBatch];
  mmsghdr in_msg[kBatch];
  iovec out_iov[kBatch];
  mmsghdr out_msg[kBatch];
  Batch() {
    memset(in_msg, 0, sizeof in_msg);
    memset(out_msg, 0, sizeof out_msg);
    for (int i = 0; i < kBatch; ++i) {
      in_iov[i] = {in[i], sizeof in[i]};
      in_msg[i].msg_hdr.msg_iov = &in_iov[i];
      in_msg[i].msg_hdr.msg_iovlen = 1;
      out_msg[i].msg_hdr.msg_iov = &out_iov[i];
      out_msg[i].msg_hdr.msg_iovlen = 1;
    }
  }
};

void raw_mmsg_conn(Conn c) {
  auto b = std::make_unique<Batch>();
  for (bool eof = false; !eof;) {
    int n = recv_batch(c.fd, b->in_msg, kBatch, &eof);
    unsigned out = 0;
    bool ok = true;
    for (int i = 0; i < n && ok; ++i) {
      const uint8_t *p = b->in[i];
      if (p[0] == 'G') {
        b->out_iov[out++] = {const_cast<uint8_t *>(kGetRsp), sizeof kGetRsp};
      } else if (p[0] == kFloodReq) {
        // Sends the answers gathered so far before the flood to keep the request order: for G, G,
        // flood, G the peer gets two answers, the notifications, then one answer.
        ok = send_all(c.fd, b->out_msg, out);
        out = 0;
        raw_flood(c.fd, p, ssize_t(b->in_msg[i].msg_len));
      }
    }
    if (!ok || !send_all(c.fd, b->out_msg, out)) break;
  }
  close(c.fd);
}

// The responder's answer table, by request kind.
struct Answer {
  bool valid;
  uint32_t rsp_kind;
  uint16_t type;
  uint16_t len;
  uint8_t value[4];
};
// Indexed directly by the request's kind, so the rows must stay in the order of the kind values.
// Kinds that are not requests have valid false and get no answer. The GET value is little-endian:
// 0x05dc is 1500.
constexpr Answer kAnswers[MUXDX_PDU_KINDS] = {
    {true, MUXDX_PDU_INFO_RSP, TQ_TYPE_INT, 4, {0, 0, 0, 0}},       // INFO
    {false, 0, 0, 0, {0, 0, 0, 0}},                                 // INFO_RSP
    {true, MUXDX_PDU_GET_RSP, TQ_TYPE_INT, 4, {0xdc, 0x05, 0, 0}},  // GET: 1500
    {false, 0, 0, 0, {0, 0, 0, 0}},                                 // GET_RSP
    {true, MUXDX_PDU_SET_RSP, 0, 0, {0, 0, 0, 0}},                  // SET
    {false, 0, 0, 0, {0, 0, 0, 0}},                                 // SET_RSP
    {true, MUXDX_PDU_SUBSCRIBE_RSP, 0, 0, {0, 0, 0, 0}},            // SUBSCRIBE
    {false, 0, 0, 0, {0, 0, 0, 0}},                                 // SUBSCRIBE_RSP
    {true, MUXDX_PDU_LOCK_RSP, 0, 0, {0, 0, 0, 0}},                 // LOCK
    {false, 0, 0, 0, {0, 0, 0, 0}},                                 // LOCK_RSP
    {false, 0, 0, 0, {0, 0, 0, 0}},                                 // NOTIFY
};

void flood_run(int fd, int64_t count, FloodControl *fc, const std::atomic<bool> *gone) {
  muxdx_pdu n{};
  n.kind = MUXDX_PDU_NOTIFY;
  strcpy(n.table, "net");
  n.row = 1;
  strcpy(n.field, "mtu");
  uint8_t pkt[64];
  // Encodes the notification once and sends the same bytes each time, so the loop measures sending
  // and not encoding.
  int len = muxdx_encode_pdu(pkt, sizeof pkt, &n);
  int64_t i = 0;
  if (len > 0) {
    // A count of 0 runs until stop or gone is set; a negative count sends nothing.
    while ((count == 0 || i < count) && !fc->stop.load(std::memory_order_relaxed) &&
           !gone->load(std::memory_order_relaxed)) {
      if (send(fd, pkt, size_t(len), MSG_NOSIGNAL) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      ++i;
    }
  }
  // Reached even when encoding fails, so a waiter is released with a count of 0. sent has to come
  // before active, since the cleared active is what tells the waiter that sent is final.
  fc->sent.store(i, std::memory_order_release);
  fc->active.store(0, std::memory_order_release);
}

// One connection of the responder: answers from kAnswers and runs the
// flood that a set of __bench.flood asks for.
class Responder {
 public:
  explicit Responder(Conn c) : c_(c) { memset(&r_, 0, sizeof r_); }
  ~Responder() {
    // The order matters: gone_ ends the flood loop, the join waits for it, and only then is the
    // descriptor closed. Closed earlier, its number could be reused and the flood would write into
    // another connection.
    gone_.store(true);
    if (flood_.joinable()) flood_.join();
    close(c_.fd);
  }
  Responder(const Responder &) = delete;
  Responder &operator=(const Responder &) = delete;

  // Encodes the answer to the packet in[0, n) into out; returns its length,
  // or 0 when the packet gets no answer.
  int answer(const uint8_t *in, size_t n, uint8_t *out, size_t cap) {
    muxdx_pdu q;
    if (muxdx_parse_pdu(in, uint32_t(n), &q) != 0 || q.kind >= MUXDX_PDU_KINDS) return 0;
    const Answer &a = kAnswers[q.kind];
    if (!a.valid) return 0;
    r_.kind = a.rsp_kind;
    r_.result = MUXDX_RES_OK;
    r_.cookie = q.cookie;
    r_.row = q.row;
    // Echoes the cookie, row, table and field of the request, so that the caller can match the
    // answer to its question.
    memcpy(r_.table, q.table, sizeof r_.table);
    memcpy(r_.field, q.field, sizeof r_.field);
    r_.value_type = a.type;
    r_.value_len = a.len;
    memcpy(r_.value, a.value, sizeof a.value);
    int len = muxdx_encode_pdu(out, uint32_t(cap), &r_);
    if (q.kind == MUXDX_PDU_SET && strcmp(q.table, "__bench") == 0 &&
        strcmp(q.field, "flood") == 0) {
      int32_t count = 0;
      // Copies at most 4 bytes over a zeroed count, so a shorter value leaves the remaining bytes
      // 0.
      memcpy(&count, q.value, std::min<size_t>(q.value_len, 4));
      // Only notes the flood; start_flood launches it after the answer has gone out, so the caller
      // sees the answer to its set before the first notification. If one batch holds several such
      // sets, the last one wins.
      pending_flood_ = count;
      has_flood_ = true;
    }
    return len > 0 ? len : 0;
  }
  // Starts the flood asked for by the last answered packet, if any. Called
  // once its answer is sent.
  void start_flood() {
    if (!has_flood_) return;
    has_flood_ = false;
    // Assigning to a std::thread that is still joinable would terminate the process, so the old
    // one is joined first.
    if (flood_.joinable()) flood_.join();  // the previous flood has ended
    flood_ = std::thread(flood_run, c_.fd, int64_t(pending_flood_), c_.flood, &gone_);
  }
  int fd() const { return c_.fd; }

 private:
  Conn c_;
  muxdx_pdu r_;
  std::atomic<bool> gone_{false};
  std::thread flood_;
  int32_t pending_flood_ = 0;
  bool has_flood_ = false;
};

void resp_conn(Conn c) {
  Responder r(c);
  uint8_t in[4096];
  uint8_t out[MUXDX_MAX_PDU_LEN + 64];
  for (;;) {
    ssize_t n = recv(r.fd(), in, sizeof in, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    int len = r.answer(in, size_t(n), out, sizeof out);
    if (len > 0) send(r.fd(), out, size_t(len), MSG_NOSIGNAL);
    // Called after every packet; it does nothing unless that packet asked for a flood.
    r.start_flood();
  }
}

void resp_mmsg_conn(Conn c) {
  Responder r(c);
  auto b = std::make_unique<Batch>();
  auto out = std::make_unique<uint8_t[][MUXDX_MAX_PDU_LEN + 64]>(kBatch);
  for (bool eof = false; !eof;) {
    int n = recv_batch(r.fd(), b->in_msg, kBatch, &eof);
    unsigned k = 0;
    for (int i = 0; i < n; ++i) {
      // Encodes into slot k, not i: a packet without an answer leaves k as it is, and the outgoing
      // messages stay contiguous.
      int len = r.answer(b->in[i], b->in_msg[i].msg_len, out[k], MUXDX_MAX_PDU_LEN + 64);
      if (len > 0) {
        b->out_iov[k] = {out[k], size_t(len)};
        ++k;
      }
    }
    // On failure the break ends the function, and the Responder's destructor closes the
    // connection.
    if (!send_all(r.fd(), b->out_msg, k)) break;
    r.start_flood();
  }
}

[[noreturn]] void serve_child(const std::string &dir, int parent_fd, FloodControl *flood) {
  signal(SIGPIPE, SIG_IGN);
  struct Listener {
    std::string path;
    void (*conn)(Conn);
    bool codec;  // listens with the library's own server socket
  };
  const Listener ls[] = {{raw_socket(dir), raw_conn, false},
                         {resp_socket(dir), resp_conn, true},
                         {raw_mmsg_socket(dir), raw_mmsg_conn, false},
                         {resp_mmsg_socket(dir), resp_mmsg_conn, true}};
  for (const Listener &l : ls) {
    int fd = l.codec ? tq_server_socket_init(l.path.c_str()) : listen_seqpacket(l.path);
    if (fd < 0) {
      fprintf(stderr, "tqbench: server child cannot listen on %s\n", l.path.c_str());
      // Leaves with _exit so that the exit handlers and static destructors inherited from the
      // parent do not run in the child.
      _exit(3);
    }
    std::thread(accept_loop, fd, flood, l.conn).detach();
  }
  // The parent holds the write end: end of file means it is gone.
  char c;
  // The main thread only waits here while the detached threads serve. The parent's end closes even
  // if it crashes, so the child does not outlive it.
  while (read(parent_fd, &c, 1) < 0 && errno == EINTR) {
  }
  _exit(0);
}

}  // namespace

bool ServerChild::start(const std::string &dir) {
  dir_ = dir;
  // MAP_SHARED makes the child's writes visible to the parent; with a private mapping each process
  // would have its own copy after the fork.
  void *m = mmap(nullptr, sizeof(FloodControl), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                 -1, 0);
  if (m == MAP_FAILED) {
    perror("tqbench: mmap");
    return false;
  }
  flood_ = new (m) FloodControl{};
  int life[2];
  // O_CLOEXEC keeps the write end out of programs started later; one holding it open would hide
  // the parent's end from the child.
  if (pipe2(life, O_CLOEXEC) != 0) {
    perror("tqbench: pipe2");
    return false;
  }
  // Empties the stdio buffers so that the child does not inherit a copy of pending output.
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    perror("tqbench: fork");
    close(life[0]);
    close(life[1]);
    return false;
  }
  if (child == 0) {
    // The child must drop its own copy of the write end, or its read would never see the end of
    // file.
    close(life[1]);
    serve_child(dir, life[0], flood_);
  }
  close(life[0]);
  life_ = life[1];
  pid_ = child;
  track(child);
  return true;
}

bool ServerChild::wait_ready(int ms) const {
  // Each socket gets its own allowance of ms, so four slow ones can take up to four times that.
  for (auto *path : {raw_socket, resp_socket, raw_mmsg_socket, resp_mmsg_socket})
    if (!wait_connectable(path(dir_), ms)) return false;
  return true;
}

void ServerChild::stop() {
  // pid_ is -1 before a start and after a stop, which makes a repeated call, such as the
  // destructor's, do nothing.
  if (pid_ <= 0) return;
  close(life_);
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  untrack(pid_);
  pid_ = -1;
  for (auto *path : {raw_socket, resp_socket, raw_mmsg_socket, resp_mmsg_socket}) {
    unlink(path(dir_).c_str());
    unlink((path(dir_) + ".lock").c_str());
  }
}

bool Spawned::start(const std::vector<std::string> &argv, const std::string &out_path,
                    const std::string &err_path) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawn wants non-const char pointers, so they point into this copy, which has to outlive
  // the call. argv must hold at least the program's path, as PATH is not searched.
  std::vector<std::string> args = argv;
  std::vector<char *> av;
  av.reserve(args.size() + 1);
  for (auto &a : args) av.push_back(a.data());
  av.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  pid_ = pid;
  track(pid);
  return true;
}

int Spawned::stop(int sig, int ms) {
  if (pid_ <= 0) return -1;
  kill(pid_, sig);
  int st = 0;
  pid_t r = 0;
  // Polls about once a millisecond. r stays 0 while the program runs, and also when ms is 0, so
  // SIGKILL then follows sig at once.
  for (int i = 0; i < ms && (r = waitpid(pid_, &st, WNOHANG)) == 0; ++i) sleep_ns(1000000);
  if (r == 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, &st, 0);
  }
  untrack(pid_);
  pid_ = -1;
  return st;
}

bool Spawned::alive() {
  if (pid_ <= 0) return false;
  int st;
  // A non-zero result means the exit was collected here. The status is dropped, and a later stop
  // returns -1.
  if (waitpid(pid_, &st, WNOHANG) == 0) return true;
  untrack(pid_);
  pid_ = -1;
  return false;
}

void kill_children_from_signal() {
  for (auto &c : g_children) {
    pid_t p = c.load();
    // The test matters because kill with pid 0 would signal the benchmark's whole process group.
    if (p > 0) kill(p, SIGTERM);
  }
}

std::string read_file(const std::string &path) {
  std::string text;
  // The e flag sets close-on-exec, so a program spawned meanwhile does not inherit the file.
  FILE *f = fopen(path.c_str(), "re");
  if (!f) return text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  return text;
}

}  // namespace tqbench
