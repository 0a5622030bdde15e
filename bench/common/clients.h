// Clients of the peers, and the thread harness that measures calls per
// second.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <tq.h>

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
#endif

// Runs nthreads threads, each calling make(i)() in a loop, and returns calls
// per second over a window of window_ns (after a fifth of it to get going).
// A call that returns false stops its thread and sets *failed.
double run_rate(int nthreads, const std::function<std::function<bool()>(int)> &make,
                int64_t window_ns, bool *failed);

}  // namespace tqbench
