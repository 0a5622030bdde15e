// Clients of the peers, and the thread harness that measures calls per
// second.
//
// For a suite that pairs a client of its own against a bare limit, the
// pipelined peers are:
//   RawPipeline    keeps `depth` kGetReq requests in flight on one socket to
//                  a raw peer (raw_socket or raw_mmsg_socket of the run's
//                  directory): the "raw pipe64" limit with depth 64. With
//                  batch set it reads every answer that is queued in one
//                  recvmmsg and sends as many new requests in one sendmmsg.
//   RedisPipeline  hiredis GETs pipelined `depth` deep on one connection to
//                  redis-server (only when built with hiredis:
//                  TQBENCH_HAVE_HIREDIS).
// Both have rate(window_ns): answers per second over the window, NAN when a
// call failed; call it in alternating blocks with the other side of a ratio.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <tq.h>

#include "common/context.h"

#ifdef TQBENCH_HAVE_HIREDIS
struct redisContext;
#endif

namespace tqbench {

// A connected SOCK_SEQPACKET descriptor to path, or -1.
int connect_seqpacket(const std::string &path);
// Waits until path accepts a connection (at most ms).
bool wait_connectable(const std::string &path, int ms);

// One blocking kGetReq / kGetRsp exchange at a time on its own connection.
class RawClient {
 public:
  explicit RawClient(const std::string &path) : fd(connect_seqpacket(path)) {}
  ~RawClient();
  RawClient(const RawClient &) = delete;
  RawClient &operator=(const RawClient &) = delete;
  bool call();
  int fd = -1;
};

// The bare receive loop: on a connection of its own, asks the raw peer for
// a flood of n notification packets and reads them with one blocking recv
// each. Packets per second from the request to the last packet; NAN on a
// failure.
double raw_recv_rate(const std::string &path, int64_t n);

// Keeps depth requests in flight on one connection to a raw peer.
class RawPipeline {
 public:
  RawPipeline(const std::string &path, int depth, bool batch = false);
  ~RawPipeline();
  RawPipeline(const RawPipeline &) = delete;
  RawPipeline &operator=(const RawPipeline &) = delete;
  bool ok() const { return fd_ >= 0; }
  // Answers per second over window_ns (after the pipeline is full); every
  // request in flight is read back before it returns. NAN on a failure.
  double rate(int64_t window_ns);

 private:
  double rate_batched(int64_t window_ns);
  int fd_ = -1;
  int depth_;
  bool batch_;
};

// A libtq handle calling net[row].mtu.
class Handle {
 public:
  explicit Handle(const std::string &path) : h(tq_init_ex(path.c_str())) {}
  ~Handle() {
    if (h) tq_destroy(h);
  }
  Handle(const Handle &) = delete;
  Handle &operator=(const Handle &) = delete;
  bool get(uint32_t row = 1) {
    int32_t v = 0;
    return tq_get_int(h, "net", row, "mtu", &v) == TQ_ERR_NONE;
  }
  bool set(int32_t value = 1500, uint32_t row = 1) {
    return tq_set_int(h, "net", row, "mtu", value) == TQ_ERR_NONE;
  }
  tq_handle *h = nullptr;
};

#ifdef TQBENCH_HAVE_HIREDIS
// hiredis GET/SET of net:1:mtu, one command at a time.
class RedisClient {
 public:
  explicit RedisClient(const std::string &path);
  ~RedisClient();
  RedisClient(const RedisClient &) = delete;
  RedisClient &operator=(const RedisClient &) = delete;
  bool get();
  bool set();
  redisContext *c = nullptr;  // nullptr when the connection failed
};

// hiredis GETs of net:1:mtu, depth in flight on one connection.
class RedisPipeline {
 public:
  RedisPipeline(const std::string &path, int depth) : client_(path), depth_(depth) {}
  bool ok() const { return client_.c != nullptr; }
  // Replies per second over window_ns (after the pipeline is full); every
  // command in flight is read back before it returns. NAN on a failure.
  double rate(int64_t window_ns);

 private:
  RedisClient client_;
  int depth_;
};
#endif

// hiredis GETs pipelined depth deep on one connection to the Redis peer at
// socket ("" when there is none) as a rate path: calls per second over a
// window, NAN on a failure. An empty function when the peer is missing or
// does not answer GET net:1:mtu, with *why saying so ("" in a build without
// hiredis, where there is nothing to say).
std::function<double(int64_t)> redis_pipeline_path(const std::string &socket, int depth,
                                                   std::string *why);

// Runs nthreads threads, each calling make(i)() in a loop, and returns calls
// per second over a window of window_ns (after a fifth of it to get going).
// A call that returns false stops its thread and sets *failed.
double run_rate(int nthreads, const std::function<std::function<bool()>(int)> &make,
                int64_t window_ns, bool *failed);

// One side of a paired rate figure.
struct RatePath {
  std::string key, name;
  std::function<double(int64_t)> rate;  // calls per second over a window, NAN on failure
  bool failed = false;
};

// The rate of a path in the round just run, by key; NAN when the path is
// missing or failed in that round.
using RateOf = std::function<double(const char *key)>;

// Warms every path up for a tenth of a window, then runs ctx.rounds_or(5, 9)
// rounds of one window per path (200 ms, 15 ms quick) in an order that
// rotates each round, so that both sides of a ratio run alternately. Each
// rate goes to the figure "calls/s NAME"; on_round(rate_of) is called after
// every round to take the paired ratios. Figures of paths that failed in
// some round get a note.
void run_rate_rounds(Context &ctx, std::vector<RatePath> &paths,
                     const std::function<void(const RateOf &)> &on_round);

}  // namespace tqbench
