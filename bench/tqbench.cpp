// tqbench - end-to-end figures of libtq on this machine.
//
// A server child process (forked before any thread exists) serves two
// sockets in a private temporary directory:
//   raw   canned bytes over SOCK_SEQPACKET: the request of a tq_get_int call
//         is answered with the bytes of its response; a 'Z' packet carrying a
//         64-bit count is answered with that many notification packets.
//   resp  a minimal responder built on the library's exported codec and
//         transport (tq_server_socket_init, muxdx_parse_pdu,
//         muxdx_encode_pdu), one thread per connection, answering from a
//         table; a set of table "__bench" field "flood" starts a flood of
//         notifications on that connection (value = count, 0 = until told).
// Optional peers: a running tqd (--tqd-socket) and redis-server
// (--redis-socket, needs hiredis at build time).
//
// Every ratio is paired: both sides run in alternating blocks inside one
// process, the ratio is taken per round, and the table shows the median and
// the min-max over the rounds.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <tq.h>

#ifdef TQBENCH_HAVE_HIREDIS
#include <hiredis/hiredis.h>
#endif

// Drives a set of timing suites from main and gathers their numbers in the global g_rep, which is
// printed and, on request, written as JSON at the end. main parses the options into g_cfg, maps
// the Shared block, forks the server child, waits until both sockets accept connections and then
// runs the selected suites one after another. The suites find their Figure and Ratio entries by
// name or key, so values from successive rounds collect in one entry. The mapping must exist
// before the fork, and the fork must come before the threads; the flood counters in Shared are the
// one channel between the two processes besides the sockets and a pipe.
extern char **environ;

namespace {

// --------------------------------------------------------------------------
// Clock and statistics

inline int64_t now_ns() {
  // The monotonic clock is not stepped when the wall clock is set, so the difference of two
  // readings is a valid duration.
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// nanosleep writes the unslept remainder back into ts when a signal interrupts it, so the retry
// continues the sleep instead of starting it over.
void sleep_ns(int64_t ns) {
  timespec ts{time_t(ns / 1000000000), long(ns % 1000000000)};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// Nearest-rank quantile on a sorted copy: the rank is ceil(q * n), counted from 1. With q = 0.5,
// five values give ceil(2.5) = 3 and so index 2; four values give rank 2, the lower of the middle
// pair, where median() would average the two. Empty input gives NAN.
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t i = size_t(std::ceil(q * double(v.size())));
  if (i > 0) --i;
  if (i >= v.size()) i = v.size() - 1;
  return v[i];
}
// Averages the two middle values for an even count, so the result need not be one of the inputs.
// Empty input gives NAN, which fmt prints as "-" and jnum writes as -1.
double median(const std::vector<double> &v) {
  if (v.empty()) return NAN;
  std::vector<double> s = v;
  std::sort(s.begin(), s.end());
  size_t n = s.size();
  return n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
}
// The empty case is tested first because min_element would return the end iterator, which must not
// be dereferenced.
double vmin(const std::vector<double> &v) {
  return v.empty() ? NAN : *std::min_element(v.begin(), v.end());
}
double vmax(const std::vector<double> &v) {
  return v.empty() ? NAN : *std::max_element(v.begin(), v.end());
}

// --------------------------------------------------------------------------
// Wire bytes of one tq_get_int("net", 1, "mtu") exchange (cookie 0x1234),
// spelled out so that the raw limit does not depend on the codec.

const uint8_t kGetReq[] = {'G',  'T', 0, 3, 'n', 'e', 't', 'C', 0,   2,   0x12,
                           0x34, 'X', 0, 1, 1,   'F', 0,   3,   'm', 't', 'u'};
// The two length bytes come high byte first (0, 3 before "net"), while the value is low byte
// first: 0xdc 0x05 0 0 is 0x05dc = 1500, the same value as the GET row of kAnswers.
const uint8_t kGetRsp[] = {'g', 'R',  0,    1,   0,   'T', 0, 3,    'n',  'e', 't', 'C', 0,
                           2,   0x12, 0x34, 'X', 0,   1,   1, 'F',  0,    3,   'm', 't', 'u',
                           'Y', 0,    1,    1,   'V', 0,   4, 0xdc, 0x05, 0,   0};
// The packet that raw_conn repeats for a 'Z' request. flood_run encodes the same table, row and
// field, so both sides of the notification comparison carry the same subject.
const uint8_t kNotify[] = {'N', 'T', 0, 3, 'n', 'e', 't', 'X', 0, 1, 1, 'F', 0, 3, 'm', 't', 'u'};

// Shared between the bench process and the server child (anonymous shared
// mapping created before the fork).
struct Shared {
  // Packets sent by the last flood. flood_run stores it once, when the flood ends; until then it
  // holds the 0 written by trigger_flood.
  std::atomic<int64_t> flood_sent;
  // Set to 1 by the bench process to end a flood, which is how a flood with count 0 is told to
  // finish.
  std::atomic<int> flood_stop;
  // Raised by trigger_flood before the request goes out and cleared by flood_run after flood_sent
  // is stored. One set of these fields serves one flood at a time.
  std::atomic<int> flood_active;
};
// Two processes use these atomics. An atomic built on a lock could keep that lock in memory
// private to each process, and would then not synchronise them.
static_assert(std::atomic<int64_t>::is_always_lock_free);

// Set in main before the fork, so parent and child see the same mapping at the same address.
Shared *g_shared = nullptr;

// --------------------------------------------------------------------------
// Server child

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

// Gives each accepted connection its own detached thread and passes ownership of the descriptor to
// conn, which closes it. Errors other than the three retried ones end the loop and with it the
// service on that socket.
void accept_loop(int lfd, void (*conn)(int)) {
  for (;;) {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE) continue;
      return;
    }
    std::thread(conn, fd).detach();
  }
}

// Answers without using the codec. SOCK_SEQPACKET keeps message boundaries, so one recv yields one
// whole request and no framing is needed. A return of 0 means the peer has closed.
void raw_conn(int fd) {
  uint8_t in[512];
  for (;;) {
    ssize_t n = recv(fd, in, sizeof in, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (in[0] == 'G') {
      send(fd, kGetRsp, sizeof kGetRsp, MSG_NOSIGNAL);
    } else if (in[0] == 'Z' && n >= 9) {
      uint64_t count;
      // Copied with memcpy because in + 1 is not aligned for a 64-bit load. Both ends run on one
      // machine, so the count travels in host byte order.
      memcpy(&count, in + 1, 8);
      // i advances only after a successful send, so an interrupted send is repeated and not
      // counted. The socket is blocking, so a slow receiver holds the loop back instead of losing
      // packets.
      for (uint64_t i = 0; i < count;) {
        if (send(fd, kNotify, sizeof kNotify, MSG_NOSIGNAL) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        ++i;
      }
    }
  }
  close(fd);
}

// The responder's answer table, by request kind.
struct Answer {
  // False for kinds that are not requests; resp_conn drops those without a reply.
  bool valid;
  uint32_t rsp_kind;
  uint16_t type;
  uint16_t len;
  uint8_t value[4];
};
// Indexed directly by the kind of the parsed request, so the rows must stay in the numeric order
// of the MUXDX_PDU_ constants. If MUXDX_PDU_KINDS grows without a new row here, the added entries
// are zero-initialised and hence not valid.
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

// Encodes the notification once and sends the same bytes over and over, so the codec costs nothing
// inside the loop. The flood ends at count packets, on flood_stop, when the connection is gone, or
// on a send error; count 0 removes the first of these limits.
void flood_run(int fd, int64_t count, const std::atomic<bool> *gone) {
  muxdx_pdu n{};
  n.kind = MUXDX_PDU_NOTIFY;
  strcpy(n.table, "net");
  n.row = 1;
  strcpy(n.field, "mtu");
  uint8_t pkt[64];
  int len = muxdx_encode_pdu(pkt, sizeof pkt, &n);
  int64_t i = 0;
  // If encoding fails, nothing is sent, but the stores below still run with i = 0, so the waiting
  // bench process is released.
  if (len > 0) {
    while ((count == 0 || i < count) && !g_shared->flood_stop.load(std::memory_order_relaxed) &&
           !gone->load(std::memory_order_relaxed)) {
      if (send(fd, pkt, size_t(len), MSG_NOSIGNAL) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      ++i;
    }
  }
  // flood_sent must be stored before flood_active is cleared. wait_flood_end reads them in the
  // opposite order with acquire loads, so once it sees 0 in flood_active it also sees the final
  // count.
  g_shared->flood_sent.store(i, std::memory_order_release);
  g_shared->flood_active.store(0, std::memory_order_release);
}

// Serves one connection: parse, look up kAnswers by kind, copy the identifying fields into the
// reply, encode, send. Packets that do not parse, or whose kind has no valid row, get no answer. A
// flood runs in a second thread, so requests on the same connection are still answered while
// notifications stream out.
void resp_conn(int fd) {
  uint8_t in[4096];
  uint8_t out[MUXDX_MAX_PDU_LEN + 64];
  muxdx_pdu q, r;
  // r is reused for every reply. Fields that the loop does not assign keep the zeros written here.
  memset(&r, 0, sizeof r);
  // The flood thread holds a pointer to this local, so the function must not return before that
  // thread is joined.
  std::atomic<bool> gone{false};
  std::thread flood;
  for (;;) {
    ssize_t n = recv(fd, in, sizeof in, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (muxdx_parse_pdu(in, uint32_t(n), &q) != 0 || q.kind >= MUXDX_PDU_KINDS) continue;
    const Answer &a = kAnswers[q.kind];
    if (!a.valid) continue;
    r.kind = a.rsp_kind;
    r.result = MUXDX_RES_OK;
    // The reply repeats the request's cookie, as kGetRsp repeats the 0x1234 of kGetReq.
    r.cookie = q.cookie;
    r.row = q.row;
    memcpy(r.table, q.table, sizeof r.table);
    memcpy(r.field, q.field, sizeof r.field);
    r.value_type = a.type;
    r.value_len = a.len;
    memcpy(r.value, a.value, sizeof a.value);
    int len = muxdx_encode_pdu(out, sizeof out, &r);
    if (len > 0) send(fd, out, size_t(len), MSG_NOSIGNAL);
    // The reply to the triggering set has already been sent at this point, so it precedes the
    // first packet of the new flood on the socket.
    if (q.kind == MUXDX_PDU_SET && strcmp(q.table, "__bench") == 0 &&
        strcmp(q.field, "flood") == 0) {
      int32_t count = 0;
      // Copies at most four bytes. A shorter value leaves the remaining bytes of count at zero,
      // and an empty one gives 0, the endless flood.
      memcpy(&count, q.value, std::min<size_t>(q.value_len, 4));
      // Assigning to a std::thread that is still joinable would call std::terminate. While this
      // join waits, the connection answers no requests.
      if (flood.joinable()) flood.join();  // the previous flood has ended
      flood = std::thread(flood_run, fd, int64_t(count), &gone);
    }
  }
  // The flag has to be set before the join, otherwise an endless flood might never leave its loop.
  // The descriptor is closed last, so the flood thread cannot write to a number that has since
  // been reused for another connection.
  gone.store(true);
  if (flood.joinable()) flood.join();
  close(fd);
}

// Runs both services and never returns. It leaves through _exit, which skips exit handlers and the
// flushing of stdio buffers inherited from the parent.
[[noreturn]] void serve_child(const std::string &dir, int parent_fd) {
  signal(SIGPIPE, SIG_IGN);
  int raw_l = listen_seqpacket(dir + "/raw");
  int resp_l = tq_server_socket_init((dir + "/resp").c_str());
  // The parent does not look at this exit status; it notices the failure when wait_connectable
  // runs out of attempts.
  if (raw_l < 0 || resp_l < 0) {
    fprintf(stderr, "tqbench: server child cannot listen in %s\n", dir.c_str());
    _exit(3);
  }
  std::thread(accept_loop, raw_l, raw_conn).detach();
  std::thread(accept_loop, resp_l, resp_conn).detach();
  // The parent holds the write end: end of file means it is gone.
  char c;
  // Nothing is ever written to the pipe, so read blocks until the write end closes. That also
  // happens when the parent is killed, so the child does not outlive it.
  while (read(parent_fd, &c, 1) < 0 && errno == EINTR) {
  }
  _exit(0);
}

// --------------------------------------------------------------------------
// Client helpers

int connect_seqpacket(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Tries every 10 ms, at most ms / 10 times: 5000 gives 500 attempts, and a value below 10 gives
// none and returns false. A successful probe is closed at once, which the server sees as an
// ordinary disconnect.
bool wait_connectable(const std::string &path, int ms) {
  for (int i = 0; i < ms / 10; ++i) {
    int fd = connect_seqpacket(path);
    if (fd >= 0) {
      close(fd);
      return true;
    }
    sleep_ns(10000000);
  }
  return false;
}

// Owns one connection to the raw service. fd is -1 when the connect failed; call() then returns
// false because send fails. Copying is disabled so that the descriptor is closed once.
struct RawClient {
  int fd = -1;
  explicit RawClient(const std::string &path) : fd(connect_seqpacket(path)) {}
  ~RawClient() {
    if (fd >= 0) close(fd);
  }
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;
  // One round trip with one send and one recv. The reply is checked by length alone, which keeps
  // client-side work near the bare cost of the socket.
  bool call() {
    uint8_t buf[512];
    if (send(fd, kGetReq, sizeof kGetReq, MSG_NOSIGNAL) != ssize_t(sizeof kGetReq)) return false;
    return recv(fd, buf, sizeof buf, 0) == ssize_t(sizeof kGetRsp);
  }
};

// Owns a tq_handle and destroys it on scope exit. h is null when tq_init_ex failed, and neither
// get() nor set() tests for that, so callers check h first.
struct Handle {
  tq_handle *h = nullptr;
  explicit Handle(const std::string &path) : h(tq_init_ex(path.c_str())) {}
  ~Handle() {
    if (h) tq_destroy(h);
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  // Reports only whether the call succeeded; the value read is discarded.
  bool get() {
    int32_t v = 0;
    return tq_get_int(h, "net", 1, "mtu", &v) == TQ_ERR_NONE;
  }
  bool set() { return tq_set_int(h, "net", 1, "mtu", 1500) == TQ_ERR_NONE; }
};

#ifdef TQBENCH_HAVE_HIREDIS
// Owns one hiredis context. A failed connect can return a context with err set, which still has to
// be freed; afterwards c is null in both failure cases. get() and set() pass c on untested, so
// callers check it first.
struct RedisClient {
  redisContext *c = nullptr;
  explicit RedisClient(const std::string &path) {
    c = redisConnectUnix(path.c_str());
    if (c && c->err) {
      redisFree(c);
      c = nullptr;
    }
  }
  ~RedisClient() {
    if (c) redisFree(c);
  }
  RedisClient(const RedisClient &) = delete;
  RedisClient &operator=(const RedisClient &) = delete;
  bool get() {
    auto *r = static_cast<redisReply *>(redisCommand(c, "GET net:1:mtu"));
    // GET on a missing key answers with a nil reply, not a string, and so counts as a failure. The
    // key must therefore have been set before the first get().
    bool ok = r && r->type == REDIS_REPLY_STRING;
    if (r) freeReplyObject(r);
    return ok;
  }
  bool set() {
    auto *r = static_cast<redisReply *>(redisCommand(c, "SET net:1:mtu 1500"));
    // A successful SET answers with a status reply, unlike the string reply of GET.
    bool ok = r && r->type == REDIS_REPLY_STATUS;
    if (r) freeReplyObject(r);
    return ok;
  }
};
#endif

// Declared ahead of its definition because suite_codec formats counter values with it.
std::string fmt(double v);

// --------------------------------------------------------------------------
// Results

struct Figure {
  std::string name, unit, note;
  // med takes one value per round in the figure's unit: the p50 for latency figures, a rate or
  // another single measurement for the rest. p99 is filled only where has_p99 is true.
  std::vector<double> med, p99;  // per round
  bool has_p99 = false;
};
// One comparison with its value from each round. The goal text is for display only; limit and
// upper decide whether the goal is met, so all three must agree.
struct Ratio {
  std::string key, name, goal;  // goal: "<= 3.0" or ">= 3"
  // NAN means the ratio has no goal, and the "met" column stays blank.
  double limit = NAN;
  // True when the median must be at most limit, false when it must be at least limit.
  bool upper = true;
  std::vector<double> rounds;
};

struct Config {
  bool quick = false;
  bool quiet = false;
  std::string json;
  std::string tqd_socket, redis_socket, muxdx_bench;
  // Comma-separated suite names without spaces, as suite_on expects.
  std::string suites = "latency,mt,ntf,handle,codec";
  std::string pin;
  bool pinned_pass = true;
  // 0 or less leaves the number of rounds to each suite.
  int rounds = 0;
};

// Collects the results of the whole run. Entries appear in the report in the order in which they
// were first requested.
struct Report {
  std::deque<Figure> figures;  // deque: references stay valid as figures are added
  std::deque<Ratio> ratios;
  std::vector<std::string> notes;
  std::vector<std::pair<std::string, double>> keys;  // flat json keys
  // Finds a figure by name or creates it. When it exists already, the unit, has_p99 and note
  // arguments are ignored, so repeated calls in a loop need not pass the note again.
  Figure &fig(const std::string &name, const std::string &unit, bool has_p99,
              const std::string &note = "") {
    for (auto &f : figures)
      if (f.name == name) return f;
    figures.push_back(Figure{name, unit, note, {}, {}, has_p99});
    return figures.back();
  }
  // Same find-or-create scheme, by key. The goal, limit and direction of the first call stay in
  // force.
  Ratio &ratio(const std::string &key, const std::string &name, const std::string &goal = "",
               double limit = NAN, bool upper = true) {
    for (auto &r : ratios)
      if (r.key == key) return r;
    ratios.push_back(Ratio{key, name, goal, limit, upper, {}});
    return ratios.back();
  }
  const Ratio *find_ratio(const std::string &key) const {
    for (auto &r : ratios)
      if (r.key == key) return &r;
    return nullptr;
  }
  // Sets a flat JSON value; a second call with the same name overwrites the first.
  void key(const std::string &k, double v) {
    for (auto &p : keys)
      if (p.first == k) {
        p.second = v;
        return;
      }
    keys.emplace_back(k, v);
  }
};

Config g_cfg;
Report g_rep;
std::string g_dir;

// Puts commas round both the list and the name so that only whole names match: "latency,mt"
// becomes ",latency,mt,", which contains ",mt," but would not match "m".
bool suite_on(const char *name) {
  std::string s = "," + g_cfg.suites + ",";
  return s.find(std::string(",") + name + ",") != std::string::npos;
}
// An explicit --rounds replaces both defaults but is raised to at least 5: --rounds 3 runs five
// rounds.
int rounds_or(int quick, int full) {
  if (g_cfg.rounds > 0) return std::max(5, g_cfg.rounds);
  return g_cfg.quick ? quick : full;
}

// --------------------------------------------------------------------------
// 1, 2, 6a: round-trip latency, paired

struct LatPath {
  std::string name;
  std::function<bool()> call;
  // Cleared at the start of each round, so p50, p99 and mean below describe the latest round only.
  std::vector<double> samples;  // one round, ns
  // Points into g_rep.figures, whose deque keeps elements in place as others are added.
  Figure *fig = nullptr;
  double p50 = NAN, p99 = NAN, mean = NAN;
  bool failed = false;
  int stalls = 0;  // calls that took over a second
};

// Builds a list of call paths, leaving out peers that do not answer, and times them in interleaved
// blocks. Each round yields a p50 and a p99 per path, and the ratios are formed from those values
// within the same round. A path that could not be set up leaves a note and no ratio.
void suite_latency() {
  const std::string resp = g_dir + "/resp";
  RawClient raw(g_dir + "/raw");
  Handle lib(resp);
  if (raw.fd < 0) {
    g_rep.notes.push_back("latency: cannot connect to the raw echo; skipped");
    return;
  }
  std::vector<LatPath> paths;
  // The raw path must stay first: the ratios below use index 0 as their base, and the raw_ keys
  // are taken from paths[0].
  paths.push_back({"raw SEQPACKET ping-pong (limit)", [&] { return raw.call(); }, {}});
  if (lib.h && lib.get()) {
    paths.push_back({"tq_get_int, minimal responder", [&] { return lib.get(); }, {}});
    paths.push_back({"tq_set_int, minimal responder", [&] { return lib.set(); }, {}});
  } else {
    g_rep.notes.push_back("latency: tq_get_int against the responder failed; libtq skipped");
  }
  std::unique_ptr<Handle> tqd;
  if (!g_cfg.tqd_socket.empty()) {
    tqd = std::make_unique<Handle>(g_cfg.tqd_socket);
    if (tqd->h && tqd->get() && tqd->set()) {
      paths.push_back({"tq_get_int, tqd", [&] { return tqd->get(); }, {}});
      paths.push_back({"tq_set_int, tqd", [&] { return tqd->set(); }, {}});
    } else {
      g_rep.notes.push_back("tqd at " + g_cfg.tqd_socket +
                            " did not serve net[1].mtu as an int; tqd figures skipped");
    }
  } else {
    g_rep.notes.push_back("no --tqd-socket: tqd figures skipped");
  }
#ifdef TQBENCH_HAVE_HIREDIS
  std::unique_ptr<RedisClient> rc;
  if (!g_cfg.redis_socket.empty()) {
    rc = std::make_unique<RedisClient>(g_cfg.redis_socket);
    // The set comes first so that the key exists when get() is tried.
    if (rc->c && rc->set() && rc->get()) {
      paths.push_back({"hiredis GET, redis-server", [&] { return rc->get(); }, {}});
      paths.push_back({"hiredis SET, redis-server", [&] { return rc->set(); }, {}});
    } else {
      g_rep.notes.push_back("redis-server at " + g_cfg.redis_socket +
                            " not reachable; Redis figures skipped");
    }
  } else {
    g_rep.notes.push_back("no --redis-socket: Redis figures skipped");
  }
#else
  g_rep.notes.push_back("built without hiredis: Redis figures skipped");
#endif
  // Finds a path by the start of its name, or gives -1 if it was left out. The prefixes used below
  // must follow the names pushed above.
  auto idx = [&](const char *prefix) -> int {
    for (size_t i = 0; i < paths.size(); ++i)
      if (paths[i].name.rfind(prefix, 0) == 0) return int(i);
    return -1;
  };
  for (auto &p : paths) p.fig = &g_rep.fig("RT " + p.name, "us", true);

  // A full round takes 4 blocks of 300 calls, 1200 samples per path. The p99 is then rank 1188, so
  // 12 samples lie above it. A quick round has 3 * 150 = 450 samples.
  const int rounds = rounds_or(5, 21);
  const int blocks = g_cfg.quick ? 3 : 4;
  const int block = g_cfg.quick ? 150 : 300;
  for (auto &p : paths)
    for (int i = 0; i < (g_cfg.quick ? 300 : 2000); ++i) p.call();  // warm-up

  for (int r = 0; r < rounds; ++r) {
    for (auto &p : paths) p.samples.clear();
    for (int b = 0; b < blocks; ++b) {
      for (size_t k = 0; k < paths.size(); ++k) {
        // Rotates the starting path with block and round, so no path always runs first or always
        // at the same moment of a drift. With three paths, round 0 runs 0,1,2, then 1,2,0, then
        // 2,0,1.
        LatPath &p = paths[(k + size_t(b) + size_t(r)) % paths.size()];
        for (int i = 0; i < block; ++i) {
          int64_t t0 = now_ns();
          bool ok = p.call();
          int64_t t1 = now_ns();
          // The time of a failed call stays among the samples; the flag only adds a note to the
          // figure.
          if (!ok) p.failed = true;
          if (t1 - t0 > 1000000000) {
            ++p.stalls;
            fprintf(stderr, "tqbench: %s: one call took %.1f s (%s)\n", p.name.c_str(),
                    double(t1 - t0) / 1e9, ok ? "ok" : "failed");
          }
          p.samples.push_back(double(t1 - t0));
        }
      }
    }
    for (auto &p : paths) {
      p.p50 = quantile(p.samples, 0.5);
      p.p99 = quantile(p.samples, 0.99);
      double s = 0;
      for (double x : p.samples) s += x;
      // The mean serves the calls/s figure of the raw path: 1e6 / mean converts ns per call to
      // thousands per second, so 10000 ns gives 100 k/s.
      p.mean = s / double(p.samples.size());
      // Samples are in ns and the figures in us.
      p.fig->med.push_back(p.p50 / 1000);
      p.fig->p99.push_back(p.p99 / 1000);
    }
    const LatPath &rw = paths[0];
    // Adds this round's value of one ratio. A negative index means that path is absent, and the
    // ratio is then not created at all.
    auto add = [&](const char *key, const char *name, const char *goal, double lim, int a, int b,
                   bool p99) {
      if (a < 0 || b < 0) return;
      double v = p99 ? paths[size_t(a)].p99 / paths[size_t(b)].p99
                     : paths[size_t(a)].p50 / paths[size_t(b)].p50;
      g_rep.ratio(key, name, goal, lim, true).rounds.push_back(v);
    };
    (void)rw;
    int g = idx("tq_get_int, minimal"), s = idx("tq_set_int, minimal");
    int tg = idx("tq_get_int, tqd"), ts = idx("tq_set_int, tqd");
    int rg = idx("hiredis GET"), rs = idx("hiredis SET");
    add("rt_p50_vs_raw", "tq_get_int p50 / raw p50 (responder)", "<= 3.0", 3.0, g, 0, false);
    add("rt_p99_vs_raw", "tq_get_int p99 / raw p99 (responder)", "<= 3.0", 3.0, g, 0, true);
    add("rt_set_p50_vs_raw", "tq_set_int p50 / raw p50 (responder)", "", NAN, s, 0, false);
    add("rt_tqd_p50_vs_raw", "tq_get_int p50 / raw p50 (tqd)", "", NAN, tg, 0, false);
    add("rt_tqd_p99_vs_raw", "tq_get_int p99 / raw p99 (tqd)", "", NAN, tg, 0, true);
    add("rt_tqd_set_p50_vs_raw", "tq_set_int p50 / raw p50 (tqd)", "", NAN, ts, 0, false);
    add("rt_p50_vs_redis_get", "tq_get_int p50 (responder) / hiredis GET p50", "<= 0.8", 0.8, g, rg,
        false);
    add("rt_tqd_p50_vs_redis_get", "tq_get_int p50 (tqd) / hiredis GET p50", "", NAN, tg, rg,
        false);
    add("rt_set_p50_vs_redis_set", "tq_set_int p50 (responder) / hiredis SET p50", "", NAN, s, rs,
        false);
    add("redis_get_p50_vs_raw", "hiredis GET p50 / raw p50", "", NAN, rg, 0, false);
    // calls per second of one thread doing nothing but this path
    g_rep.fig("calls/s " + paths[0].name, "k/s", false).med.push_back(1e6 / paths[0].mean);
  }
  for (auto &p : paths) {
    if (p.failed) p.fig->note = "some calls FAILED";
    if (p.stalls)
      p.fig->note +=
          (p.fig->note.empty() ? "" : "; ") + std::to_string(p.stalls) + " calls took over 1 s";
  }
  // pinned_pass reads raw_p50_us and get_p50_us by name from the JSON of its child run, so the
  // names must match there.
  g_rep.key("raw_p50_us", median(paths[0].fig->med));
  g_rep.key("raw_p99_us", median(paths[0].fig->p99));
  int g = idx("tq_get_int, minimal");
  if (g >= 0) {
    g_rep.key("get_p50_us", median(paths[size_t(g)].fig->med));
    g_rep.key("get_p99_us", median(paths[size_t(g)].fig->p99));
  }
}

// --------------------------------------------------------------------------
// 3, 6b: calls per second with many threads, paired

struct alignas(64) PaddedCount {
  // The alignment gives each counter its own 64-byte block, so threads updating their own counts
  // do not slow one another down by sharing a cache line.
  std::atomic<uint64_t> n{0};
};

// Runs nthreads threads, each calling make(i)() in a loop, and returns calls
// per second over the measured window.
double run_rate(int nthreads, const std::function<std::function<bool()>(int)> &make,
                int64_t window_ns, bool *failed) {
  // Sized once and never grown, because the atomics inside can be neither copied nor moved.
  std::vector<PaddedCount> counts(static_cast<size_t>(nthreads));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, stop{false}, bad{false};
  std::vector<std::thread> ts;
  ts.reserve(size_t(nthreads));
  for (int i = 0; i < nthreads; ++i) {
    ts.emplace_back([&, i] {
      // The callable is made inside the worker and before ready is raised, so opening a connection
      // falls outside the measured window. It is also destroyed in the worker, which closes a
      // connection it owns.
      std::function<bool()> call = make(i);
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // A worker stops at its first failed call. Its count then stands still, so the rate of
        // that round covers only the work done by the others after that.
        if (!call()) {
          bad.store(true);
          break;
        }
        // Each counter has a single writer, so a plain store is enough and an atomic add is not
        // needed.
        counts[size_t(i)].n.store(++n, std::memory_order_relaxed);
      }
    });
  }
  while (ready.load() < nthreads) std::this_thread::yield();
  go.store(true, std::memory_order_release);
  // A fifth of the window: 200 ms of measurement is preceded by 40 ms that do not count.
  sleep_ns(window_ns / 5);  // let every thread get going
  auto sum = [&] {
    uint64_t s = 0;
    for (auto &c : counts) s += c.n.load(std::memory_order_relaxed);
    return s;
  };
  // The rate comes from two snapshots of running counters divided by the elapsed time actually
  // measured, since a sleep may overshoot. 20000 calls in 200 ms give 20000 * 1e9 / 2e8 = 100000
  // calls per second.
  uint64_t c0 = sum();
  int64_t t0 = now_ns();
  sleep_ns(window_ns);
  uint64_t c1 = sum();
  int64_t t1 = now_ns();
  stop.store(true);
  // The workers refer to locals of this function, so they must all be joined before it returns.
  for (auto &t : ts) t.join();
  // The flag is only ever raised, never cleared; the caller has to initialise it.
  if (bad.load() && failed) *failed = true;
  return double(c1 - c0) * 1e9 / double(t1 - t0);
}

// Describes each setup as a thread count plus a factory for its calls, and measures all setups
// once per round through run_rate. Ratios are taken between rates of the same round. Setups whose
// peer is unavailable are left out of the list, and their ratios disappear with them.
void suite_mt() {
  const std::string resp = g_dir + "/resp", rawp = g_dir + "/raw";
  Handle one(resp);
  std::vector<std::unique_ptr<Handle>> four;
  for (int i = 0; i < 4; ++i) four.push_back(std::make_unique<Handle>(resp));
  const bool lib_ok = one.h && four[0]->h && four[1]->h && four[2]->h && four[3]->h && one.get();
  if (!lib_ok) g_rep.notes.push_back("threads: cannot open handles or call; libtq skipped");
  struct Cfg {
    std::string key, name;
    int threads;
    // Called once in each worker with the worker's index; it returns the function that the worker
    // repeats.
    std::function<std::function<bool()>(int)> make;
    // per-thread resources owned by the closure's caller
  };
  std::vector<Cfg> cfgs;
  // raw limit: one thread, own connection
  cfgs.push_back({"raw1", "raw ping-pong, 1 thread (limit)", 1, [&](int) {
                    // std::function needs a copyable target, so the connection is held through a
                    // shared_ptr. It closes when the worker's callable goes away, so every round
                    // uses a fresh connection.
                    auto c = std::make_shared<RawClient>(rawp);
                    return std::function<bool()>([c] { return c->call(); });
                  }});
  // In these setups all the threads call through the one handle, so the thread count is the only
  // thing that varies.
  for (int n : {1, 4, 16, 64})
    if (lib_ok)
      cfgs.push_back(
          {"mt" + std::to_string(n),
           "tq_get_int, " + std::to_string(n) + " thread" + (n > 1 ? "s" : "") + ", 1 handle", n,
           [&](int) { return std::function<bool()>([&] { return one.get(); }); }});
  if (lib_ok)
    cfgs.push_back({"mt64x4", "tq_get_int, 64 threads, 4 handles (16 each)", 64, [&](int i) {
                      // Spreads the workers by index: i % 4 puts threads 0, 4, 8 and so on, 16 in
                      // total, on handle 0.
                      Handle *h = four[size_t(i % 4)].get();
                      return std::function<bool()>([h] { return h->get(); });
                    }});
#ifdef TQBENCH_HAVE_HIREDIS
  bool redis_ok = false;
  if (!g_cfg.redis_socket.empty()) {
    RedisClient probe(g_cfg.redis_socket);
    // Besides testing the connection, this sets the key that the GET setups read.
    redis_ok = probe.c && probe.set();
  }
  if (redis_ok) {
    for (int n : {1, 4, 16, 64})
      cfgs.push_back({"redis" + std::to_string(n),
                      "hiredis GET, " + std::to_string(n) + " thread" + (n > 1 ? "s" : "") +
                          ", own connection each",
                      n, [&](int) {
                        auto c = std::make_shared<RedisClient>(g_cfg.redis_socket);
                        // A failed connect shows up as a failed call, which marks the setup in the
                        // report.
                        return std::function<bool()>([c] { return c->c && c->get(); });
                      }});
  }
#endif
  const int rounds = rounds_or(5, 9);
  const int64_t window = g_cfg.quick ? 15000000 : 200000000;
  // Holds the rates of the current round only; at() reads them by key and gives NAN for a setup
  // that is not in the list.
  std::vector<double> rate(cfgs.size());
  std::vector<bool> failed(cfgs.size());
  // Creates the figures in list order before measuring, because the rounds below visit the setups
  // in rotated order and would otherwise decide the order of the report.
  for (auto &c : cfgs) g_rep.fig("calls/s " + c.name, "k/s", false);
  auto at = [&](const char *key) -> double {
    for (size_t i = 0; i < cfgs.size(); ++i)
      if (cfgs[i].key == key) return rate[i];
    return NAN;
  };
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < cfgs.size(); ++k) {
      // Each round starts one setup further on, so that slow drift of the machine does not always
      // hit the same one.
      size_t i = (k + size_t(r)) % cfgs.size();
      bool f = false;
      rate[i] = run_rate(cfgs[i].threads, cfgs[i].make, window, &f);
      if (f) failed[i] = true;
      g_rep.fig("calls/s " + cfgs[i].name, "k/s", false).med.push_back(rate[i] / 1000);
    }
    auto add = [&](const char *key, const std::string &name, const char *goal, double lim, double a,
                   double b) {
      if (std::isnan(a) || std::isnan(b)) return;
      // The false marks these as ratios where larger is better.
      g_rep.ratio(key, name, goal, lim, false).rounds.push_back(a / b);
    };
    add("mt64_vs_mt1", "64 threads / 1 thread, 1 handle", ">= 3", 3, at("mt64"), at("mt1"));
    add("mt64_vs_mt4", "64 threads / 4 threads, 1 handle", ">= 1", 1, at("mt64"), at("mt4"));
    add("mt4_vs_mt1", "4 threads / 1 thread, 1 handle", "", NAN, at("mt4"), at("mt1"));
    add("mt16_vs_mt1", "16 threads / 1 thread, 1 handle", "", NAN, at("mt16"), at("mt1"));
    add("mt64x4_vs_mt1", "64 threads on 4 handles / 1 thread", "", NAN, at("mt64x4"), at("mt1"));
    add("mt64x4_vs_redis64", "64 threads on 4 handles / Redis 64 connections", ">= 1.2", 1.2,
        at("mt64x4"), at("redis64"));
    for (const char *k : {"mt1", "mt4", "mt16", "mt64", "mt64x4", "redis1", "redis64"})
      add((std::string(k) + "_vs_raw1").c_str(), std::string(k) + " / raw 1-thread calls/s", "",
          NAN, at(k), at("raw1"));
  }
  for (size_t i = 0; i < cfgs.size(); ++i)
    if (failed[i]) g_rep.fig("calls/s " + cfgs[i].name, "k/s", false).note = "some calls FAILED";
}

// --------------------------------------------------------------------------
// 4: notifications

// Redirects fd 2 into a pipe and counts the lost-notification lines; other
// lines go on to the original standard error.
class StderrTap {
 public:
  // Swaps fd 2 for the write end of a pipe and starts the reader thread. The server child was
  // forked earlier and keeps the original standard error, so only output of this process is
  // caught.
  bool start() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    // Asks for a 1 MiB pipe so that a burst of messages is less likely to block the thread that
    // writes them. The result is not checked, as the tap also works with the default size.
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    fflush(stderr);
    // The copy gets a number of at least 3, clear of the standard descriptors. It is needed both
    // to forward lines and to restore fd 2.
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0 || dup2(p[1], 2) < 0) {
      close(p[0]);
      close(p[1]);
      return false;
    }
    // From here on fd 2 is the only write end, which stop() relies on to give the reader its end
    // of file.
    close(p[1]);
    rd_ = p[0];
    thr_ = std::thread([this] { loop(); });
    return true;
  }
  // Does nothing when the tap is not running. The order matters: restoring fd 2 ends the reader,
  // the join waits for it, and only then may the descriptors that it uses be closed.
  void stop() {
    if (rd_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);  // the pipe's last write end goes away: the reader sees EOF
    thr_.join();
    close(rd_);
    close(saved_);
    rd_ = saved_ = -1;
  }
  // Counts what the reader has parsed so far, which can lag behind what was written; quiesce
  // therefore polls it.
  uint64_t lost() const { return lost_.load(); }
  uint64_t other_lines() const { return other_.load(); }

 private:
  void loop() {
    // Matched as a literal prefix of the library's message. If that wording changed, the lines
    // would be passed through instead, lost() would stay at 0 and quiesce would time out on any
    // real loss.
    static const char kLost[] = "TQAPI - Lost notification ";
    std::string line;
    std::vector<char> buf(1 << 16);
    for (;;) {
      // A read can end in the middle of a line. The piece is kept in line and joined with the next
      // read, so "TQAPI - Lo" followed by "st notification ..." still matches. Only lines
      // completed by a newline are counted or forwarded.
      ssize_t n = read(rd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const char *p = buf.data(), *e = p + n;
      while (p < e) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(e - p)));
        if (!nl) {
          line.append(p, e);
          break;
        }
        line.append(p, nl);
        if (line.compare(0, sizeof kLost - 1, kLost) == 0) {
          lost_.fetch_add(1, std::memory_order_relaxed);
        } else {
          other_.fetch_add(1, std::memory_order_relaxed);
          line += '\n';
          ssize_t w = write(saved_, line.data(), line.size());
          (void)w;
        }
        line.clear();
        p = nl + 1;
      }
    }
  }
  int rd_ = -1, saved_ = -1;
  std::thread thr_;
  std::atomic<uint64_t> lost_{0}, other_{0};
};

// Argument of on_ntf. The fields are atomic because the suite polls them while callbacks are still
// arriving.
struct NtfCounter {
  std::atomic<uint64_t> delivered{0};
  std::atomic<int64_t> last_ns{0};
  // Time the callback spends sleeping, in ns; 0 makes it the trivial callback.
  int64_t sleep_ns = 0;
};

// Sleeps first if asked to, then records the time and the count. suite_ntf uses the time of the
// last delivery as the end of its measurement.
void on_ntf(const char *, uint32_t, const char *, void *arg) {
  auto *c = static_cast<NtfCounter *>(arg);
  if (c->sleep_ns) sleep_ns(c->sleep_ns);
  c->last_ns.store(now_ns(), std::memory_order_relaxed);
  c->delivered.fetch_add(1, std::memory_order_relaxed);
}

// Sent by the responder's flood of the last trigger, once it has ended.
int64_t wait_flood_end(int ms) {
  // Polls about once per millisecond, at most ms times. If the flood has not ended by then, the
  // result is the 0 stored by trigger_flood.
  for (int i = 0; i < ms && g_shared->flood_active.load(std::memory_order_acquire); ++i)
    sleep_ns(1000000);
  return g_shared->flood_sent.load(std::memory_order_acquire);
}

// Waits until delivered + lost == sent (or the bound passes).
bool quiesce(const NtfCounter &c, const StderrTap &tap, uint64_t lost0, uint64_t deliv0,
             int64_t sent, int ms) {
  // The counters run on across rounds, so the caller passes their earlier values as baselines.
  // With 1000 sent, 990 delivered and 10 lost give true. A sum above sent gives false at once, and
  // a sum that stays short gives false after the bound.
  for (int i = 0; i < ms; ++i) {
    uint64_t d = c.delivered.load() - deliv0, l = tap.lost() - lost0;
    if (int64_t(d + l) >= sent) return int64_t(d + l) == sent;
    sleep_ns(1000000);
  }
  return false;
}

// Resets the shared fields before sending the request, because the responder may start and even
// finish the flood before tq_set_int returns. A refused request clears flood_active again so that
// nobody waits for a flood that never began.
bool trigger_flood(tq_handle *h, int32_t count) {
  g_shared->flood_sent.store(0);
  g_shared->flood_stop.store(0);
  g_shared->flood_active.store(1);
  if (tq_set_int(h, "__bench", 0, "flood", count) != TQ_ERR_NONE) {
    g_shared->flood_active.store(0);
    return false;
  }
  return true;
}

// First compares the delivery rate of a trivial callback with a bare receive loop over the same
// number of packets, then measures round trips on a handle whose callback takes 1 ms. The
// responder floods only the connection that sent the trigger, so the two handles do not disturb
// each other. Every flood is checked for delivered + lost == sent.
void suite_ntf() {
  const std::string resp = g_dir + "/resp", rawp = g_dir + "/raw";
  // Declared before the handles, so the handles are destroyed first and a callback never sees a
  // dead counter.
  NtfCounter fast, slow;
  slow.sleep_ns = 1000000;
  Handle hf(resp), hs(resp);
  if (!hf.h || !hs.h || tq_subscribe_cb(hf.h, on_ntf, &fast) != TQ_ERR_NONE ||
      tq_subscribe(hf.h, "net", 1) != TQ_ERR_NONE ||
      tq_subscribe_cb(hs.h, on_ntf, &slow) != TQ_ERR_NONE ||
      tq_subscribe(hs.h, "net", 1) != TQ_ERR_NONE) {
    g_rep.notes.push_back("notifications: cannot open or subscribe handles; skipped");
    return;
  }
  StderrTap tap;
  if (!tap.start()) {
    g_rep.notes.push_back("notifications: cannot redirect stderr; skipped");
    return;
  }
  const int rounds = rounds_or(5, 9);
  const int64_t n = g_cfg.quick ? 20000 : 200000;
  uint64_t total_lost = 0, total_sent = 0, total_deliv = 0;
  bool balanced = true;
  Figure &fraw = g_rep.fig("ntf raw receive, 1 thread, plain socket", "k/s", false);
  Figure &flib = g_rep.fig("ntf delivered, trivial callback", "k/s", false);
  Figure &flost = g_rep.fig("ntf lost, trivial callback", "% of sent", false);
  for (int r = 0; r < rounds; ++r) {
    // plain receive of the same flood
    double raw_rate = NAN;
    {
      // A fresh connection in each round, so no packets of an earlier flood can be left in its
      // queue.
      RawClient rc(rawp);
      uint8_t req[9] = {'Z'};
      uint64_t cnt = uint64_t(n);
      memcpy(req + 1, &cnt, 8);
      uint8_t buf[512];
      int64_t t0 = now_ns();
      if (rc.fd >= 0 && send(rc.fd, req, sizeof req, MSG_NOSIGNAL) == ssize_t(sizeof req)) {
        int64_t got = 0;
        while (got < n && recv(rc.fd, buf, sizeof buf, 0) > 0) ++got;
        // Stays NAN unless all n packets arrived, so a broken flood gives no rate.
        if (got == n) raw_rate = double(n) * 1e9 / double(now_ns() - t0);
      }
    }
    // the library's delivery
    uint64_t lost0 = tap.lost(), deliv0 = fast.delivered.load();
    // The clock starts before the trigger, so the library's time includes the request, just as the
    // raw side includes its 'Z' packet.
    int64_t t0 = now_ns();
    if (!trigger_flood(hf.h, int32_t(n))) {
      g_rep.notes.push_back("notifications: flood trigger refused");
      break;
    }
    int64_t sent = wait_flood_end(60000);
    bool ok = quiesce(fast, tap, lost0, deliv0, sent, 10000);
    uint64_t d = fast.delivered.load() - deliv0, l = tap.lost() - lost0;
    int64_t tend = fast.last_ns.load();
    // Ends at the last callback and not at the return of quiesce, whose polling would otherwise
    // add to the time. 200000 deliveries in 0.5 s give 400000 per second.
    double lib_rate = d ? double(d) * 1e9 / double(tend - t0) : 0;
    if (!ok) balanced = false;
    total_lost += l;
    total_sent += uint64_t(sent);
    total_deliv += d;
    fraw.med.push_back(raw_rate / 1000);
    flib.med.push_back(lib_rate / 1000);
    // Guards the division: a flood that reported no packets has no loss percentage.
    flost.med.push_back(sent ? 100.0 * double(l) / double(sent) : NAN);
    g_rep.ratio("ntf_vs_raw_recv", "ntf delivered/s / raw receive/s", ">= 0.5", 0.5, false)
        .rounds.push_back(lib_rate / raw_rate);
  }
  if (!balanced)
    flib.note = "delivered + lost != sent in some round";
  else
    flib.note = "delivered + lost == sent in every round";
  flost.note = std::to_string(total_lost) + " of " + std::to_string(total_sent) + " lost";
  g_rep.key("ntf_lost", double(total_lost));
  g_rep.key("ntf_sent", double(total_sent));
  g_rep.key("ntf_delivered", double(total_deliv));
  g_rep.key("ntf_balanced", balanced ? 1 : 0);

  // 1 ms callback: round trips on the same handle while a flood runs.
  Figure &fb = g_rep.fig("RT tq_get_int, 1 ms-callback handle, idle", "us", true);
  Figure &ff = g_rep.fig("RT tq_get_int, 1 ms-callback handle, during flood", "us", true);
  Figure &fs = g_rep.fig("ntf delivered, 1 ms callback, during flood", "k/s", false);
  const int calls = g_cfg.quick ? 150 : 600;
  uint64_t slow_lost = 0, slow_sent = 0;
  bool slow_bal = true;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> base, fl;
    Handle &h = hs;
    // The idle reference is taken on the same handle just before the flood, so that both sides of
    // the ratio belong to the same round.
    for (int i = 0; i < calls; ++i) {
      int64_t t0 = now_ns();
      h.get();
      base.push_back(double(now_ns() - t0));
    }
    uint64_t lost0 = tap.lost(), deliv0 = slow.delivered.load();
    // Count 0 keeps the flood going for as long as the calls below take; flood_stop ends it.
    if (!trigger_flood(h.h, 0)) break;
    sleep_ns(20000000);  // let the pipe fill
    int64_t tf0 = now_ns();
    for (int i = 0; i < calls; ++i) {
      int64_t t0 = now_ns();
      h.get();
      fl.push_back(double(now_ns() - t0));
    }
    int64_t tf1 = now_ns();
    // Read before the flood is stopped, so it covers the timed calls and the 20 ms sleep before
    // them. The rate further down adds 20000000 ns for that reason.
    uint64_t dmid = slow.delivered.load() - deliv0;
    g_shared->flood_stop.store(1);
    int64_t sent = wait_flood_end(10000);
    // What is still queued keeps arriving after the flood stops. At 1 ms per callback, the bound
    // leaves time for roughly 10000 of them if they run one by one.
    if (!quiesce(slow, tap, lost0, deliv0, sent, 10000)) slow_bal = false;
    slow_lost += tap.lost() - lost0;
    slow_sent += uint64_t(sent);
    fb.med.push_back(quantile(base, 0.5) / 1000);
    fb.p99.push_back(quantile(base, 0.99) / 1000);
    ff.med.push_back(quantile(fl, 0.5) / 1000);
    ff.p99.push_back(quantile(fl, 0.99) / 1000);
    // Count times 1e6 over ns gives thousands per second: 100 deliveries in 1e8 ns are 1 k/s.
    fs.med.push_back(double(dmid) * 1e6 / double(tf1 - tf0 + 20000000));
    g_rep.ratio("ntf_slow_rt_p50_vs_idle", "RT p50 during 1 ms-callback flood / idle", "", NAN)
        .rounds.push_back(quantile(fl, 0.5) / quantile(base, 0.5));
    g_rep.ratio("ntf_slow_rt_p99_vs_idle", "RT p99 during 1 ms-callback flood / idle", "", NAN)
        .rounds.push_back(quantile(fl, 0.99) / quantile(base, 0.99));
    sleep_ns(5000000);
  }
  fs.note = std::to_string(slow_lost) + " of " + std::to_string(slow_sent) + " lost" +
            (slow_bal ? ", all counted" : ", NOT all counted");
  g_rep.key("ntf_slow_lost", double(slow_lost));
  g_rep.key("ntf_slow_sent", double(slow_sent));
  // The subscriptions are dropped before the tap stops, so messages about lost notifications do
  // not reach the terminal in the meantime.
  tq_subscribe(hf.h, "net", 0);
  tq_subscribe(hs.h, "net", 0);
  tap.stop();
}

// --------------------------------------------------------------------------
// 5: handle cost

long count_dir(const char *path) {
  // Leaves out names that begin with a dot. For /proc/self/fd the count includes the descriptor
  // opened here; it is present in every reading and cancels out in a difference.
  DIR *d = opendir(path);
  if (!d) return -1;
  long n = 0;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}
long rss_kib() {
  FILE *f = fopen("/proc/self/statm", "re");
  if (!f) return -1;
  long size = 0, res = 0;
  // The second number of statm is the resident size in pages. With 4096-byte pages, 500 pages are
  // 500 * 4 = 2000 KiB.
  if (fscanf(f, "%ld %ld", &size, &res) != 2) res = -1;
  fclose(f);
  return res * (sysconf(_SC_PAGESIZE) / 1024);
}
// Polls until the thread count has fallen to the wanted value or about ms milliseconds have
// passed, and returns the last count either way.
long tasks_settled(long want_at_most, int ms) {
  long n = count_dir("/proc/self/task");
  for (int i = 0; i < ms && n > want_at_most; ++i) {
    sleep_ns(1000000);
    n = count_dir("/proc/self/task");
  }
  return n;
}

// Measures the open and close rate first, then the descriptors, threads and memory of 100 handles
// held open together. Using 100 makes the per-handle share of page-sized memory steps small.
void suite_handle() {
  const std::string resp = g_dir + "/resp";
  const int rounds = rounds_or(5, 5);
  const int64_t window = g_cfg.quick ? 100000000 : 500000000;
  const long base_tasks = count_dir("/proc/self/task");
  Figure &fr = g_rep.fig("tq_init_ex + tq_destroy", "k/s", false);
  for (int r = 0; r < rounds; ++r) {
    int64_t t0 = now_ns(), t1;
    long n = 0;
    bool bad = false;
    // The body runs at least once, so t1 is set whenever it is read below; on a failed open the
    // loop is left and the round gives no value.
    do {
      tq_handle *h = tq_init_ex(resp.c_str());
      if (!h) {
        bad = true;
        break;
      }
      tq_destroy(h);
      ++n;
      t1 = now_ns();
    } while (t1 - t0 < window);
    if (bad) {
      fr.note = "tq_init_ex FAILED";
      break;
    }
    // Pairs per ns times 1e6 are thousands per second.
    fr.med.push_back(double(n) * 1e6 / double(t1 - t0));
    tasks_settled(base_tasks, 2000);
  }
  Figure &ffd = g_rep.fig("descriptors per open handle", "fds", false);
  Figure &fth = g_rep.fig("threads per open handle", "threads", false);
  Figure &frs = g_rep.fig("RSS per open handle (100 open, 1 call each)", "KiB", false);
  Figure &fri = g_rep.fig("RSS per open handle (100 open, idle)", "KiB", false);
  const int k = 100;
  {  // warm the allocator and the thread stack cache
    std::vector<std::unique_ptr<Handle>> w;
    for (int i = 0; i < k; ++i) w.push_back(std::make_unique<Handle>(resp));
    for (auto &h : w)
      if (h->h) h->get();
  }
  // Threads of the warm-up handles must be gone before the baselines below are read, or they would
  // be subtracted from the per-handle counts.
  tasks_settled(base_tasks, 2000);
  for (int r = 0; r < rounds; ++r) {
    sleep_ns(20000000);
    long fd0 = count_dir("/proc/self/fd"), th0 = count_dir("/proc/self/task"), rs0 = rss_kib();
    std::vector<tq_handle *> hs;
    for (int i = 0; i < k; ++i) hs.push_back(tq_init_ex(resp.c_str()));
    if (std::count(hs.begin(), hs.end(), nullptr)) frs.note = "some tq_init_ex FAILED";
    sleep_ns(5000000);
    // Taken before any call is made, so rs1 describes idle handles; rs2 follows after one call on
    // each. The two figures therefore differ by what the first call adds.
    long fd1 = count_dir("/proc/self/fd"), th1 = count_dir("/proc/self/task"), rs1 = rss_kib();
    for (tq_handle *h : hs) {
      int32_t v;
      if (h) tq_get_int(h, "net", 1, "mtu", &v);
    }
    long rs2 = rss_kib();
    for (tq_handle *h : hs)
      if (h) tq_destroy(h);
    tasks_settled(th0, 2000);
    // Differences over k handles: 200 more descriptors for 100 handles are reported as 2.
    ffd.med.push_back(double(fd1 - fd0) / k);
    fth.med.push_back(double(th1 - th0) / k);
    fri.med.push_back(double(rs1 - rs0) / k);
    frs.med.push_back(double(rs2 - rs0) / k);
  }
  g_rep.key("rss_per_handle_kib", median(frs.med));
  g_rep.key("rss_per_idle_handle_kib", median(fri.med));
  g_rep.key("fds_per_handle", median(ffd.med));
  g_rep.key("threads_per_handle", median(fth.med));
  // The figure is in thousands per second, the key in plain operations per second.
  g_rep.key("init_destroy_per_s", median(fr.med) * 1000);
}

// --------------------------------------------------------------------------
// 7: the codec, from the Google Benchmark program

// Value of "key": in a flat JSON object text, or NAN.
double json_num(const std::string &obj, const std::string &key) {
  // A plain text search that takes the first occurrence of the quoted key, so the caller must pass
  // a single object or a key that first appears where it is wanted. strtod stops at the first
  // character that is not part of the number, and a value that is not numeric reads as 0.
  size_t p = obj.find("\"" + key + "\"");
  if (p == std::string::npos) return NAN;
  p = obj.find(':', p);
  if (p == std::string::npos) return NAN;
  return strtod(obj.c_str() + p + 1, nullptr);
}
// Returns the text up to the next quote, so it suits values without escaped quotes. A missing key
// gives an empty string; searches started from npos simply fail again.
std::string json_str(const std::string &obj, const std::string &key) {
  size_t p = obj.find("\"" + key + "\"");
  if (p == std::string::npos) return "";
  p = obj.find(':', p);
  p = obj.find('"', p);
  size_t e = obj.find('"', p + 1);
  if (p == std::string::npos || e == std::string::npos) return "";
  return obj.substr(p + 1, e - p - 1);
}

// Runs the external benchmark program, reads its JSON from a pipe and picks the objects apart by
// text search. Each repetition becomes one round of a figure named after its benchmark.
void suite_codec() {
  if (g_cfg.muxdx_bench.empty() || access(g_cfg.muxdx_bench.c_str(), X_OK) != 0) {
    g_rep.notes.push_back("muxdx_bench not built (needs libbenchmark-dev): codec figures skipped");
    return;
  }
  std::string cmd = "'" + g_cfg.muxdx_bench + "' --benchmark_format=json --benchmark_repetitions=5";
  if (g_cfg.quick) cmd += " --benchmark_min_time=0.02";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) return;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the program and gives its status; output of a run that failed is not used.
  int st = pclose(p);
  size_t b = out.find("\"benchmarks\"");
  if (st != 0 || b == std::string::npos) {
    g_rep.notes.push_back("muxdx_bench failed; codec figures skipped");
    return;
  }
  auto lower = [](std::string t) {
    for (auto &c : t) c = char(tolower(c));
    return t;
  };
  double allocs = 0;
  bool any_alloc = false;
  std::vector<Figure *> figs;
  // One object per repetition (run_type "iteration"); the aggregates are skipped.
  for (size_t s = out.find('{', b); s != std::string::npos; s = out.find('{', s + 1)) {
    // Relies on the benchmark objects being flat: the first closing brace is taken as the end of
    // the object.
    size_t e = out.find('}', s);
    if (e == std::string::npos) break;
    std::string obj = out.substr(s, e - s + 1);
    s = e;
    // Aggregates such as the mean are derived from the repetitions and would otherwise count as
    // extra rounds.
    if (json_str(obj, "run_type") == "aggregate") continue;
    // Repetitions of one benchmark share the run_name, which is what brings them together in one
    // figure.
    std::string name = json_str(obj, "run_name");
    if (name.empty()) name = json_str(obj, "name");
    double t = json_num(obj, "cpu_time");
    std::string unit = json_str(obj, "time_unit");
    // Converts to ns: 0.05 us becomes 50.
    if (unit == "us") t *= 1e3;
    if (unit == "ms") t *= 1e6;
    Figure &f = g_rep.fig("codec " + name, "ns", false);
    if (std::find(figs.begin(), figs.end(), &f) == figs.end()) figs.push_back(&f);
    f.med.push_back(t);
    // every counter whose name mentions allocations
    for (size_t k = obj.find('"'); k != std::string::npos; k = obj.find('"', k + 1)) {
      // Steps through every quoted string, keys and string values alike. Only one directly
      // followed by a colon is a key, which is what the test below checks.
      size_t ke = obj.find('"', k + 1);
      if (ke == std::string::npos) break;
      std::string key = obj.substr(k + 1, ke - k - 1);
      if (lower(key).find("alloc") != std::string::npos && obj[ke + 1] == ':') {
        double a = json_num(obj, key);
        if (!std::isnan(a)) {
          any_alloc = true;
          allocs = std::max(allocs, a);
          f.note = key + " = " + fmt(a);
        }
      }
      // Continues behind the closing quote, so opening and closing quotes stay paired.
      k = ke;
    }
  }
  double enc = NAN, par = NAN;
  for (Figure *f : figs) {
    std::string low = lower(f->name);
    double m = median(f->med);
    // Keeps the slowest matching benchmark. NAN marks that none has been seen yet, as a comparison
    // with NAN would never be true.
    if (low.find("encode") != std::string::npos) enc = std::isnan(enc) ? m : std::max(enc, m);
    if (low.find("parse") != std::string::npos) par = std::isnan(par) ? m : std::max(par, m);
  }
  g_rep.key("encode_ns", enc);
  g_rep.key("parse_ns", par);
  // Without any allocation counter the value is NAN and not 0, so the report leaves the goal out
  // instead of showing it as met.
  g_rep.key("codec_allocs", any_alloc ? allocs : NAN);
  g_rep.notes.push_back(
      "codec: 5 repetitions of muxdx_bench (cpu time per PDU); encode_ns/parse_ns are the "
      "slowest of their benchmarks");
}

// --------------------------------------------------------------------------
// The same latency figures pinned to two CPUs, in a child run of this
// program (affinity set before its server child and threads exist).

void pinned_pass(const char *self) {
  // The child run needs CPUs 0 and 1. Its results come back through a JSON file in g_dir; if it
  // cannot be started or leaves no file, the pinned figures are simply absent.
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) return;
  std::string out = g_dir + "/pinned.json";
  std::vector<std::string> args = {self,     "--pin", "0,1",     "--suite",         "latency",
                                   "--json", out,     "--quiet", "--no-pinned-pass"};
  if (g_cfg.quick) args.push_back("--quick");
  std::vector<char *> argv;
  // argv points into the strings of args, so args must not be changed after this loop.
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  // Starts the running binary through /proc/self/exe, so the path in argv[0] need not lead to it.
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) return;
  int st = 0;
  waitpid(pid, &st, 0);
  FILE *f = fopen(out.c_str(), "re");
  if (!f) return;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  fclose(f);
  // main removes g_dir with rmdir, which works only on an empty directory.
  unlink(out.c_str());
  // write_json writes the ratio keys twice: first as flat medians, later under "ratio_rounds" as
  // arrays. json_num finds the flat value; this position makes the search below find the array.
  size_t at = text.find("\"ratio_rounds\"");
  for (const char *k : {"rt_p50_vs_raw", "rt_p99_vs_raw", "raw_p50_us", "get_p50_us"}) {
    double v = json_num(text, k);
    g_rep.key(std::string("pin01_") + k, v);
  }
  // the per-round values of the pinned p50 ratio, for the table
  if (at != std::string::npos) {
    size_t p = text.find("\"rt_p50_vs_raw\"", at);
    if (p != std::string::npos) {
      size_t s = text.find('[', p), e = text.find(']', s);
      Ratio &r = g_rep.ratio("pin01_rt_p50_vs_raw", "tq_get_int p50 / raw p50, taskset -c 0,1",
                             "<= 1.4", 1.4, true);
      const char *c = text.c_str() + s + 1;
      // Reads an array such as "1.21, 1.3": strtod takes a number and the inner loop skips the
      // comma and the space. The loop ends at the bracket, or where no number can be read.
      while (c < text.c_str() + e) {
        char *end;
        double v = strtod(c, &end);
        if (end == c) break;
        r.rounds.push_back(v);
        c = end;
        while (*c == ',' || *c == ' ') ++c;
      }
    }
  }
}

// --------------------------------------------------------------------------
// Output

std::string fmt(double v) {
  // Drops decimals as the value grows, to keep the columns narrow: 0.1234 prints as 0.123, 12.346
  // as 12.35, 123.46 as 123.5 and 1234.6 as 1235. NAN prints as "-".
  if (std::isnan(v)) return "-";
  char b[64];
  double a = std::fabs(v);
  snprintf(b, sizeof b, a >= 1000 ? "%.0f" : a >= 100 ? "%.1f" : a >= 10 ? "%.2f" : "%.3f", v);
  return b;
}

// Prints figures, ratios, the remaining goals and the notes from g_rep. Entries without any round
// are left out, so a skipped suite shows up only through its note.
void print_report() {
  printf("\nlibtq benchmark: %ld online CPUs%s%s, %s run\n", sysconf(_SC_NPROCESSORS_ONLN),
         g_cfg.pin.empty() ? "" : ", pinned to ", g_cfg.pin.c_str(),
         g_cfg.quick ? "quick" : "full");
  printf("\n%-62s %-9s %10s %10s %21s %6s  %s\n", "figure", "unit", "median", "p99",
         "min-max of medians", "rounds", "note");
  for (auto &f : g_rep.figures) {
    if (f.med.empty()) continue;
    std::string mm = fmt(vmin(f.med)) + " - " + fmt(vmax(f.med));
    printf("%-62s %-9s %10s %10s %21s %6zu  %s\n", f.name.c_str(), f.unit.c_str(),
           fmt(median(f.med)).c_str(), f.has_p99 ? fmt(median(f.p99)).c_str() : "-", mm.c_str(),
           f.med.size(), f.note.c_str());
  }
  printf("\n%-62s %10s %21s %8s %6s\n", "ratio (paired, per round)", "median", "min-max", "goal",
         "met");
  for (auto &r : g_rep.ratios) {
    if (r.rounds.empty()) continue;
    double m = median(r.rounds);
    std::string mm = fmt(vmin(r.rounds)) + " - " + fmt(vmax(r.rounds));
    const char *met = "";
    // The verdict is based on the median over the rounds; the spread in the min-max column does
    // not affect it.
    if (!std::isnan(r.limit)) met = (r.upper ? m <= r.limit : m >= r.limit) ? "yes" : "NO";
    printf("%-62s %10s %21s %8s %6s\n", r.name.c_str(), fmt(m).c_str(), mm.c_str(), r.goal.c_str(),
           met);
  }
  auto k = [](const char *name) -> double {
    for (auto &p : g_rep.keys)
      if (p.first == name) return p.second;
    return NAN;
  };
  printf("\n%-62s %10s %8s %6s\n", "other goals", "value", "goal", "met");
  // A value that was not measured gets no row. Without this test it would read as missed, since
  // comparisons with NAN are false.
  auto goal = [&](const char *label, double v, const char *gtext, bool ok) {
    if (std::isnan(v)) return;
    printf("%-62s %10s %8s %6s\n", label, fmt(v).c_str(), gtext, ok ? "yes" : "NO");
  };
  goal("codec encode, ns per PDU (slowest benchmark)", k("encode_ns"), "< 50", k("encode_ns") < 50);
  goal("codec parse, ns per PDU (slowest benchmark)", k("parse_ns"), "< 50", k("parse_ns") < 50);
  goal("codec allocations per operation", k("codec_allocs"), "0", k("codec_allocs") == 0);
  goal("RSS per open handle, KiB", k("rss_per_handle_kib"), "<= 64", k("rss_per_handle_kib") <= 64);
  // Turns the flag round for display: 0 when every flood added up, 1 when at least one did not, no
  // row when the suite did not run.
  goal("notifications lost and not counted (delivered+lost==sent)",
       k("ntf_balanced") == 1 ? 0 : (std::isnan(k("ntf_balanced")) ? NAN : 1), "0",
       k("ntf_balanced") == 1);
  if (!g_rep.notes.empty()) {
    printf("\nnotes:\n");
    for (auto &n : g_rep.notes) printf("  - %s\n", n.c_str());
  }
  fflush(stdout);
}

std::string jstr(const std::string &s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o += '\\';
    // Control characters are dropped, not escaped. The cast matters where char is signed: bytes
    // from 0x80 up, as in UTF-8, would be negative and be dropped as well.
    if (uint8_t(c) < 0x20) continue;
    o += c;
  }
  return o + "\"";
}
std::string jnum(double v) {
  // JSON has no notation for NaN or infinity, so both are written as -1; "not_measured" names the
  // required keys this applies to.
  if (std::isnan(v) || std::isinf(v)) return "-1";
  char b[64];
  snprintf(b, sizeof b, "%.6g", v);
  return b;
}
std::string jarr(const std::vector<double> &v) {
  std::string o = "[";
  for (size_t i = 0; i < v.size(); ++i) o += (i ? ", " : "") + jnum(v[i]);
  return o + "]";
}

// Adds the ratio medians to the flat keys, fills in the required keys that are missing and writes
// the file. Returns false if the file cannot be opened or closed.
bool write_json(const std::string &path) {
  static const char *required[] = {"rt_p50_vs_raw",   "rt_p99_vs_raw",     "rt_p50_vs_redis_get",
                                   "mt64_vs_mt1",     "mt64_vs_mt4",       "mt64x4_vs_redis64",
                                   "ntf_vs_raw_recv", "ntf_lost",          "encode_ns",
                                   "parse_ns",        "rss_per_handle_kib"};
  for (auto &r : g_rep.ratios) g_rep.key(r.key, median(r.rounds));
  std::vector<std::string> skipped;
  for (const char *k : required) {
    bool have = false;
    for (auto &p : g_rep.keys)
      if (p.first == k && !std::isnan(p.second)) have = true;
    if (!have) {
      skipped.push_back(k);
      g_rep.key(k, NAN);
    }
  }
  FILE *f = fopen(path.c_str(), "we");
  if (!f) return false;
  fprintf(f, "{\n  \"cpus\": %ld,\n  \"quick\": %d,\n  \"pinned\": %s,\n",
          sysconf(_SC_NPROCESSORS_ONLN), g_cfg.quick ? 1 : 0, jstr(g_cfg.pin).c_str());
  // Each line can end in a comma because "not_measured" always follows.
  for (auto &p : g_rep.keys)
    fprintf(f, "  %s: %s,\n", jstr(p.first).c_str(), jnum(p.second).c_str());
  fprintf(f, "  \"not_measured\": [");
  for (size_t i = 0; i < skipped.size(); ++i)
    fprintf(f, "%s%s", i ? ", " : "", jstr(skipped[i]).c_str());
  fprintf(f, "],\n  \"figures\": [\n");
  for (size_t i = 0; i < g_rep.figures.size(); ++i) {
    auto &x = g_rep.figures[i];
    fprintf(f,
            "    {\"name\": %s, \"unit\": %s, \"median\": %s, \"p99\": %s, \"min\": %s, "
            "\"max\": %s, \"rounds\": %s, \"note\": %s}%s\n",
            jstr(x.name).c_str(), jstr(x.unit).c_str(), jnum(median(x.med)).c_str(),
            x.has_p99 ? jnum(median(x.p99)).c_str() : "-1", jnum(vmin(x.med)).c_str(),
            jnum(vmax(x.med)).c_str(), jarr(x.med).c_str(), jstr(x.note).c_str(),
            i + 1 < g_rep.figures.size() ? "," : "");
  }
  fprintf(f, "  ],\n  \"ratio_rounds\": {\n");
  for (size_t i = 0; i < g_rep.ratios.size(); ++i)
    fprintf(f, "    %s: %s%s\n", jstr(g_rep.ratios[i].key).c_str(),
            jarr(g_rep.ratios[i].rounds).c_str(), i + 1 < g_rep.ratios.size() ? "," : "");
  fprintf(f, "  },\n  \"notes\": [");
  for (size_t i = 0; i < g_rep.notes.size(); ++i)
    fprintf(f, "%s%s", i ? ", " : "", jstr(g_rep.notes[i]).c_str());
  fprintf(f, "]\n}\n");
  // fclose flushes what is still buffered, so an error such as a full disk can surface here.
  return fclose(f) == 0;
}

// Cleanup on SIGINT and SIGTERM: only async-signal-safe calls.
pid_t g_child = -1;
// Plain character buffers, since the signal handler must not build strings. Slots 0 to 2 hold
// files and slot 3 the directory, which has to be removed last.
char g_cleanup[4][160];

// Ends the server child, removes the temporary files and exits with 128 plus the signal number, so
// SIGINT (2) gives 130.
void on_signal(int sig) {
  if (g_child > 0) kill(g_child, SIGTERM);
  for (int i = 0; i < 3; ++i)
    if (g_cleanup[i][0]) unlink(g_cleanup[i]);
  if (g_cleanup[3][0]) rmdir(g_cleanup[3]);
  _exit(128 + sig);
}

void usage() {
  printf(
      "usage: tqbench [--quick] [--json FILE] [--tqd-socket PATH] [--redis-socket PATH]\n"
      "               [--muxdx-bench PATH] [--suite latency,mt,ntf,handle,codec]\n"
      "               [--rounds N] [--pin CPUS] [--no-pinned-pass] [--quiet]\n"
      "Prefer bench/run.sh, which builds everything in Release and starts the peers.\n");
}

}  // namespace

// Sets up the shared block, the child and the cleanup, runs the suites and tears everything down
// before reporting. It returns 0 on success, 1 on a runtime failure and 2 on wrong usage.
int main(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the option's value, so the loop does not take that value for an option. A
    // missing value ends the program with status 2.
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--quick")
      g_cfg.quick = true;
    else if (a == "--quiet")
      g_cfg.quiet = true;
    else if (a == "--json")
      g_cfg.json = val();
    else if (a == "--tqd-socket")
      g_cfg.tqd_socket = val();
    else if (a == "--redis-socket")
      g_cfg.redis_socket = val();
    else if (a == "--muxdx-bench")
      g_cfg.muxdx_bench = val();
    else if (a == "--suite")
      g_cfg.suites = val();
    else if (a == "--rounds")
      g_cfg.rounds = atoi(val().c_str());
    else if (a == "--pin")
      g_cfg.pin = val();
    else if (a == "--no-pinned-pass")
      g_cfg.pinned_pass = false;
    else if (a == "--help" || a == "-h") {
      usage();
      return 0;
    } else {
      usage();
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  if (!g_cfg.pin.empty()) {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Reads numbers split by a single character: "0,1" sets CPUs 0 and 1. It is a list and not a
    // range syntax, so "0-3" sets just 0 and 3. Text that is not a number ends the parsing.
    for (char *s = g_cfg.pin.data(); *s;) {
      char *e;
      long c = strtol(s, &e, 10);
      if (e == s) break;
      CPU_SET(int(c), &set);
      s = *e ? e + 1 : e;
    }
    if (sched_setaffinity(0, sizeof set, &set) != 0) perror("tqbench: sched_setaffinity");
  }

  char tmpl[] = "/tmp/tqbench.XXXXXX";
  if (!mkdtemp(tmpl)) {
    perror("tqbench: mkdtemp");
    return 1;
  }
  g_dir = tmpl;
  void *m =
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) {
    perror("tqbench: mmap");
    return 1;
  }
  g_shared = new (m) Shared{};
  int life[2];
  // The write end stays open in this process alone; O_CLOEXEC keeps it out of the programs started
  // later by popen and posix_spawn, which would otherwise delay the child's end of file.
  if (pipe2(life, O_CLOEXEC) != 0) {
    perror("tqbench: pipe2");
    return 1;
  }
  // Empties the stdio buffers so that pending output is not held, and possibly printed, by both
  // processes after the fork.
  fflush(nullptr);
  pid_t child = fork();
  if (child < 0) {
    perror("tqbench: fork");
    return 1;
  }
  if (child == 0) {
    // If the child kept its own copy of the write end, it would never see end of file.
    close(life[1]);
    serve_child(g_dir, life[0]);
  }
  close(life[0]);
  g_child = child;
  {
    // The empty name yields the directory itself in the last slot. The buffers are filled before
    // the handlers are installed, so the handler never sees half-written paths.
    const char *names[] = {"/raw", "/resp", "/resp.lock", ""};
    for (int i = 0; i < 4; ++i)
      snprintf(g_cleanup[i], sizeof g_cleanup[i], "%s%s", g_dir.c_str(), names[i]);
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
  }
  int rc = 0;
  if (!wait_connectable(g_dir + "/raw", 5000) || !wait_connectable(g_dir + "/resp", 5000)) {
    fprintf(stderr, "tqbench: the server child did not come up\n");
    rc = 1;
  } else {
    if (suite_on("latency")) suite_latency();
    if (suite_on("mt")) suite_mt();
    if (suite_on("ntf")) suite_ntf();
    if (suite_on("handle")) suite_handle();
    if (suite_on("codec")) suite_codec();
    // Skipped when --pin was given, which also keeps the pinned child run from starting another
    // one.
    if (g_cfg.pinned_pass && g_cfg.pin.empty() && suite_on("latency")) pinned_pass(argv[0]);
  }
  close(life[1]);
  // The handlers were installed after the fork, so the child still has the default action and ends
  // on SIGTERM. It is reaped before its socket files are removed.
  kill(child, SIGTERM);
  waitpid(child, nullptr, 0);
  for (const char *f : {"/raw", "/resp", "/resp.lock"}) unlink((g_dir + f).c_str());
  rmdir(g_dir.c_str());
  if (rc) return rc;
  if (!g_cfg.json.empty() && !write_json(g_cfg.json)) {
    perror("tqbench: writing the JSON file");
    rc = 1;
  } else if (g_cfg.json.empty()) {
    // write_json copies the ratio medians into the keys itself; this branch does the same when no
    // file is wanted.
    for (auto &r : g_rep.ratios) g_rep.key(r.key, median(r.rounds));
  }
  if (!g_cfg.quiet) print_report();
  return rc;
}
