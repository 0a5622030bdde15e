#include "common/clients.h"

#include <errno.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#ifdef TQBENCH_HAVE_HIREDIS
#include <hiredis/hiredis.h>
#endif

#include "common/stats.h"
#include "common/wire.h"

namespace tqbench {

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
  return recv(fd, buf, sizeof buf, 0) == ssize_t(sizeof kGetRsp);
}

#ifdef TQBENCH_HAVE_HIREDIS
RedisClient::RedisClient(const std::string &path) {
  c = redisConnectUnix(path.c_str());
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
#endif

namespace {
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
  uint64_t c0 = sum();
  int64_t t0 = now_ns();
  sleep_ns(window_ns);
  uint64_t c1 = sum();
  int64_t t1 = now_ns();
  stop.store(true);
  for (auto &t : ts) t.join();
  if (bad.load() && failed) *failed = true;
  return double(c1 - c0) * 1e9 / double(t1 - t0);
}

}  // namespace tqbench
