/*
 * Measures how many requests per second a peer answers, over raw sockets, hiredis or a callable
 * that a suite supplies. The pipelines fill up to their depth, then send one new request for each
 * answer taken while the clock runs, and read back the rest once the clock has stopped, which
 * leaves the connection ready for another window. run_rate instead loops blocking calls in several
 * threads and samples their counters. run_rate_rounds drives a list of such measurements and files
 * the results in the Context's report. A failure travels as NAN or a flag, not as an exception.
 */
#include "common/clients.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#ifdef TQBENCH_HAVE_HIREDIS
#include <hiredis/hiredis.h>
#endif

#include "common/stats.h"
#include "common/wire.h"

namespace tqbench {

namespace {
constexpr int kMaxDepth = 256;  // most requests a RawPipeline keeps in flight
}  // namespace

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

bool wait_connectable(const std::string &path, int ms) {
  // Tries once every 10 ms: ms = 2000 gives up to 200 tries, and an ms below 10 gives none and
  // returns false.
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

RawClient::~RawClient() {
  if (fd >= 0) close(fd);
}

bool RawClient::call() {
  uint8_t buf[512];
  if (send(fd, kGetReq, sizeof kGetReq, MSG_NOSIGNAL) != ssize_t(sizeof kGetReq)) return false;
  // SOCK_SEQPACKET keeps packet boundaries, so one recv yields one whole answer. Its length is the
  // whole check; the bytes are not compared.
  return recv(fd, buf, sizeof buf, 0) == ssize_t(sizeof kGetRsp);
}

double raw_recv_rate(const std::string &path, int64_t n) {
  RawClient rc(path);
  // Byte 0 is the request kind and bytes 1 to 8 are the count in host byte order, which fits
  // because both ends of a Unix socket are on one machine.
  uint8_t req[9] = {kFloodReq};
  uint64_t cnt = uint64_t(n);
  memcpy(req + 1, &cnt, 8);
  uint8_t buf[512];
  int64_t t0 = now_ns();
  if (rc.fd < 0 || send(rc.fd, req, sizeof req, MSG_NOSIGNAL) != ssize_t(sizeof req)) return NAN;
  int64_t got = 0;
  while (got < n && recv(rc.fd, buf, sizeof buf, 0) > 0) ++got;
  // A flood that ends early gives NAN, not a lower rate. For example, 100000 packets in 50 ms give
  // 100000 * 1e9 / 5e7 = 2000000 per second.
  return got == n ? double(n) * 1e9 / double(now_ns() - t0) : NAN;
}

// Clamps depth to 1..kMaxDepth: rate_batched sizes its stack arrays by kMaxDepth, and with nothing
// in flight the first receive would wait forever.
RawPipeline::RawPipeline(const std::string &path, int depth, bool batch)
    : fd_(connect_seqpacket(path)), depth_(std::clamp(depth, 1, kMaxDepth)), batch_(batch) {}

RawPipeline::~RawPipeline() {
  if (fd_ >= 0) close(fd_);
}

double RawPipeline::rate(int64_t window_ns) {
  if (fd_ < 0) return NAN;
  if (batch_) return rate_batched(window_ns);
  uint8_t buf[512];
  auto put = [&] {
    return send(fd_, kGetReq, sizeof kGetReq, MSG_NOSIGNAL) == ssize_t(sizeof kGetReq);
  };
  auto take = [&] { return recv(fd_, buf, sizeof buf, 0) == ssize_t(sizeof kGetRsp); };
  int in_flight = 0;
  bool ok = true;
  // Fills the pipeline before the clock starts, so the window sees a steady depth.
  for (; in_flight < depth_ && ok; ++in_flight) ok = put();
  uint64_t n = 0;
  const int64_t t0 = now_ns();
  int64_t t1 = t0;
  while (ok && t1 - t0 < window_ns) {
    ok = take() && put();
    ++n;
    // Reads the clock once per 16 answers to keep its cost out of the rate; the window can
    // therefore overrun by up to 15 exchanges.
    if ((n & 15) == 0) t1 = now_ns();
  }
  t1 = now_ns();
  // Drains after t1 is taken, so these answers count neither in n nor in the time. Left unread,
  // they would be taken for answers of the next window.
  for (; in_flight > 0 && ok; --in_flight) ok = take();
  return ok ? double(n) * 1e9 / double(t1 - t0) : NAN;
}

double RawPipeline::rate_batched(int64_t window_ns) {
  std::vector<uint8_t> in(size_t(depth_) * 512);  // the answers are counted, not read
  iovec in_iov[kMaxDepth], out_iov[kMaxDepth];
  mmsghdr in_msg[kMaxDepth], out_msg[kMaxDepth];
  memset(in_msg, 0, sizeof in_msg);
  memset(out_msg, 0, sizeof out_msg);
  for (int i = 0; i < depth_; ++i) {
    in_iov[i] = {in.data() + size_t(i) * 512, 512};
    in_msg[i].msg_hdr.msg_iov = &in_iov[i];
    in_msg[i].msg_hdr.msg_iovlen = 1;
    // The cast is needed because iovec has no const pointer; sending does not write to the buffer.
    // All the messages can share the one request.
    out_iov[i] = {const_cast<uint8_t *>(kGetReq), sizeof kGetReq};
    out_msg[i].msg_hdr.msg_iov = &out_iov[i];
    out_msg[i].msg_hdr.msg_iovlen = 1;
  }
  // sendmmsg may accept fewer messages than asked, so this goes on from the first unsent one until
  // all n are out.
  auto put = [&](int n) {
    for (int done = 0; done < n;) {
      int k = sendmmsg(fd_, out_msg + done, unsigned(n - done), MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      done += k;
    }
    return true;
  };
  // Answers read (> 0), or -1 on a failure or a wrong answer.
  auto take = [&](int n) {
    int k;
    while ((k = recvmmsg(fd_, in_msg, unsigned(n), MSG_WAITFORONE, nullptr)) < 0 &&
           errno == EINTR) {
    }
    if (k <= 0) return -1;
    for (int i = 0; i < k; ++i)
      if (in_msg[i].msg_len != sizeof kGetRsp) return -1;
    return k;
  };
  bool ok = put(depth_);
  uint64_t n = 0;
  const int64_t t0 = now_ns();
  int64_t t1 = t0;
  while (ok && t1 - t0 < window_ns) {
    // Takes whatever is queued and replaces exactly that many: with depth 64 and 10 answers
    // waiting, it reads 10 and sends 10, and 64 are in flight again.
    int k = take(depth_);
    ok = k > 0 && put(k);
    // After a failure k is -1 and n wraps, but ok is then false and the result is NAN.
    n += uint64_t(k);
    t1 = now_ns();
  }
  for (int left = depth_; left > 0 && ok;) {
    int k = take(left);
    ok = k > 0;
    left -= k;
  }
  return ok ? double(n) * 1e9 / double(t1 - t0) : NAN;
}

#ifdef TQBENCH_HAVE_HIREDIS
RedisClient::RedisClient(const std::string &path) {
  c = redisConnectUnix(path.c_str());
  // hiredis reports a failed connect through err in a context that still has to be freed; a null
  // context means it could not be allocated.
  if (c && c->err) {
    redisFree(c);
    c = nullptr;
  }
}

RedisClient::~RedisClient() {
  if (c) redisFree(c);
}

bool RedisClient::get() {
  auto *r = static_cast<redisReply *>(redisCommand(c, "GET net:1:mtu"));
  // A missing key answers with a nil reply, which counts as a failure here, so the key has to be
  // set first.
  bool ok = r && r->type == REDIS_REPLY_STRING;
  if (r) freeReplyObject(r);
  return ok;
}

bool RedisClient::set() {
  auto *r = static_cast<redisReply *>(redisCommand(c, "SET net:1:mtu 1500"));
  bool ok = r && r->type == REDIS_REPLY_STATUS;
  if (r) freeReplyObject(r);
  return ok;
}

double RedisPipeline::rate(int64_t window_ns) {
  redisContext *c = client_.c;
  if (!c) return NAN;
  auto take = [&] {
    void *reply = nullptr;
    if (redisGetReply(c, &reply) != REDIS_OK || !reply) return false;
    bool ok = static_cast<redisReply *>(reply)->type == REDIS_REPLY_STRING;
    freeReplyObject(reply);
    return ok;
  };
  // redisGetReply writes what is appended once no reply is left to read, so
  // the commands go out in bursts while depth stay in flight.
  auto put = [&] { return redisAppendCommand(c, "GET net:1:mtu") == REDIS_OK; };
  int in_flight = 0;
  bool ok = true;
  for (; in_flight < depth_ && ok; ++in_flight) ok = put();
  uint64_t n = 0;
  const int64_t t0 = now_ns();
  int64_t t1 = t0;
  while (ok && t1 - t0 < window_ns) {
    ok = take() && put();
    ++n;
    if ((n & 15) == 0) t1 = now_ns();
  }
  t1 = now_ns();
  for (; in_flight > 0 && ok; --in_flight) ok = take();
  return ok ? double(n) * 1e9 / double(t1 - t0) : NAN;
}
#endif

std::function<double(int64_t)> redis_pipeline_path(const std::string &socket, int depth,
                                                   std::string *why) {
  why->clear();
#ifdef TQBENCH_HAVE_HIREDIS
  if (socket.empty()) {
    *why = "no --redis-socket: Redis pipeline skipped";
    return {};
  }
  RedisClient probe(socket);  // the key must exist for GET to answer a string
  auto rp = std::make_shared<RedisPipeline>(socket, depth);
  // A trial window of 1 ms proves that the pipeline really gets string replies. The lambda shares
  // ownership of rp, so the connection lives as long as a copy of the returned function.
  if (probe.c && probe.set() && rp->ok() && !std::isnan(rp->rate(1000000)))
    return [rp](int64_t w) { return rp->rate(w); };
  *why = "redis-server at " + socket + " does not answer GET net:1:mtu; Redis pipeline skipped";
#else
  (void)socket;
  (void)depth;
#endif
  return {};
}

namespace {
// One cache line per counter, so that threads counting side by side do not slow each other down by
// writing to the same line.
struct alignas(64) PaddedCount {
  std::atomic<uint64_t> n{0};
};
}  // namespace

double run_rate(int nthreads, const std::function<std::function<bool()>(int)> &make,
                int64_t window_ns, bool *failed) {
  std::vector<PaddedCount> counts(static_cast<size_t>(nthreads));
  std::atomic<int> ready{0};
  std::atomic<bool> go{false}, stop{false}, bad{false};
  std::vector<std::thread> ts;
  ts.reserve(size_t(nthreads));
  for (int i = 0; i < nthreads; ++i) {
    ts.emplace_back([&, i] {
      // Each thread builds its own callable before it reports ready, which keeps connection setup
      // out of the measured time.
      std::function<bool()> call = make(i);
      ready.fetch_add(1);
      while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
      uint64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!call()) {
          bad.store(true);
          break;
        }
        counts[size_t(i)].n.store(++n, std::memory_order_relaxed);
      }
    });
  }
  while (ready.load() < nthreads) std::this_thread::yield();
  go.store(true, std::memory_order_release);
  sleep_ns(window_ns / 5);  // let every thread get going
  auto sum = [&] {
    uint64_t s = 0;
    for (auto &c : counts) s += c.n.load(std::memory_order_relaxed);
    return s;
  };
  // Only the difference of two sums is used, so calls made before the window drop out. A thread
  // that failed merely stops adding to it.
  uint64_t c0 = sum();
  int64_t t0 = now_ns();
  sleep_ns(window_ns);
  uint64_t c1 = sum();
  int64_t t1 = now_ns();
  stop.store(true);
  // The threads use this function's locals by reference, so all must be joined before it returns.
  // A call that blocks delays the join.
  for (auto &t : ts) t.join();
  if (bad.load() && failed) *failed = true;
  return double(c1 - c0) * 1e9 / double(t1 - t0);
}

void run_rate_rounds(Context &ctx, std::vector<RatePath> &paths,
                     const std::function<void(const RateOf &)> &on_round) {
  const int rounds = ctx.rounds_or(5, 9);
  const int64_t window = ctx.quick() ? 15000000 : 200000000;
  std::vector<double> rate(paths.size());
  for (auto &p : paths) p.rate(window / 10);  // warm-up
  // Captures rate by reference, so on_round sees the values of the round just finished.
  const RateOf at = [&](const char *key) -> double {
    for (size_t i = 0; i < paths.size(); ++i)
      if (paths[i].key == key) return rate[i];
    return NAN;
  };
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < paths.size(); ++k) {
      // Starts one path later each round: with three paths, round 0 runs 0, 1, 2 and round 1 runs
      // 1, 2, 0.
      const size_t i = (k + size_t(r)) % paths.size();
      rate[i] = paths[i].rate(window);
      if (std::isnan(rate[i])) paths[i].failed = true;
      ctx.rep.fig("calls/s " + paths[i].name, "k/s", false).med.push_back(rate[i] / 1000);
    }
    on_round(at);
  }
  for (auto &p : paths)
    if (p.failed) ctx.rep.fig("calls/s " + p.name, "k/s", false).note = "some rounds FAILED";
}

}  // namespace tqbench
