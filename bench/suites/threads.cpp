// Calls per second with 1 to 64 threads on one handle and 64 threads on four
// handles, paired against the raw ping-pong and redis-server.

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tq.h>

#include "common/clients.h"
#include "common/context.h"
#include "common/stats.h"

namespace tqbench {

// Measures calls per second as threads are added: on one shared library handle, on four handles,
// over Redis connections, and beside a raw single-threaded ping-pong. A Cfg holds a thread count
// and a factory that run_rate uses to get the call for a thread. The rounds run the configurations
// in rotated order, keep the newest rate of each in one array, and then divide rates of the same
// round. Configurations whose probe failed are not in the list, and their ratios drop out as NAN.
void suite_mt(Context &ctx) {
  for (const char *k : {"mt64_vs_mt1", "mt64_vs_mt4", "mt64x4_vs_redis64"}) ctx.rep.require(k);
  const std::string resp = ctx.resp(), rawp = ctx.raw();
  Handle one(resp);
  std::vector<std::unique_ptr<Handle>> four;
  four.reserve(4);
  for (int i = 0; i < 4; ++i) four.push_back(std::make_unique<Handle>(resp));
  // One failed open drops the library configurations altogether, including those on the single
  // handle. The trial call is made on one alone.
  const bool lib_ok = one.h && four[0]->h && four[1]->h && four[2]->h && four[3]->h && one.get();
  if (!lib_ok) ctx.rep.note("threads: cannot open handles or call; libtq skipped");
  struct Cfg {
    std::string key, name;
    int threads;
    std::function<std::function<bool()>(int)> make;
    // per-thread resources owned by the closure's caller
  };
  std::vector<Cfg> cfgs;
  // raw limit: one thread, own connection
  cfgs.push_back({"raw1", "raw ping-pong, 1 thread (limit)", 1, [&](int) {
                    auto c = std::make_shared<RawClient>(rawp);
                    return std::function<bool()>([c] { return c->call(); });
                  }});
  for (int n : {1, 4, 16, 64})
    if (lib_ok)
      cfgs.push_back(
          {"mt" + std::to_string(n),
           "tq_get_int, " + std::to_string(n) + " thread" + (n > 1 ? "s" : "") + ", 1 handle", n,
           [&](int) { return std::function<bool()>([&] { return one.get(); }); }});
  if (lib_ok)
    cfgs.push_back({"mt64x4", "tq_get_int, 64 threads, 4 handles (16 each)", 64, [&](int i) {
                      Handle *h = four[size_t(i % 4)].get();
                      return std::function<bool()>([h] { return h->get(); });
                    }});
#ifdef TQBENCH_HAVE_HIREDIS
  bool redis_ok = false;
  if (!ctx.cfg.redis_socket.empty()) {
    RedisClient probe(ctx.cfg.redis_socket);
    redis_ok = probe.c && probe.set();
  }
  if (redis_ok) {
    for (int n : {1, 4, 16, 64})
      cfgs.push_back({"redis" + std::to_string(n),
                      "hiredis GET, " + std::to_string(n) + " thread" + (n > 1 ? "s" : "") +
                          ", own connection each",
                      n, [&](int) {
                        auto c = std::make_shared<RedisClient>(ctx.cfg.redis_socket);
                        // A client that did not connect makes the call fail instead of being used.
                        return std::function<bool()>([c] { return c->c && c->get(); });
                      }});
  }
#endif
  const int rounds = ctx.rounds_or(5, 9);
  const int64_t window = ctx.quick() ? 15000000 : 200000000;
  std::vector<double> rate(cfgs.size());
  std::vector<bool> failed(cfgs.size());
  for (auto &c : cfgs) ctx.rep.fig("calls/s " + c.name, "k/s", false);
  // Gives the newest rate, so it is called after the inner loop, when the values belong to the
  // current round. NAN stands for a configuration that was left out.
  auto at = [&](const char *key) -> double {
    for (size_t i = 0; i < cfgs.size(); ++i)
      if (cfgs[i].key == key) return rate[i];
    return NAN;
  };
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < cfgs.size(); ++k) {
      // Rotates the start: with six configurations, round 2 runs 2, 3, 4, 5, 0, 1.
      size_t i = (k + size_t(r)) % cfgs.size();
      bool f = false;
      rate[i] = run_rate(cfgs[i].threads, cfgs[i].make, window, &f);
      // Stays set over the rounds. The rate still enters the figures and ratios; the note at the
      // end tells of the failure.
      if (f) failed[i] = true;
      ctx.rep.fig("calls/s " + cfgs[i].name, "k/s", false).med.push_back(rate[i] / 1000);
    }
    auto add = [&](const char *key, const std::string &name, const char *goal, double lim, double a,
                   double b) {
      // A left-out configuration adds no round. Otherwise 350 k/s at 64 threads over 100 k/s at
      // one gives 3.5, just on the goal.
      if (std::isnan(a) || std::isnan(b)) return;
      ctx.rep.ratio(key, name, goal, lim, false).rounds.push_back(a / b);
    };
    add("mt64_vs_mt1", "64 threads / 1 thread, 1 handle", ">= 3.5", 3.5, at("mt64"), at("mt1"));
    add("mt64_vs_mt4", "64 threads / 4 threads, 1 handle", ">= 1.1", 1.1, at("mt64"), at("mt4"));
    add("mt4_vs_mt1", "4 threads / 1 thread, 1 handle", "", NAN, at("mt4"), at("mt1"));
    add("mt16_vs_mt1", "16 threads / 1 thread, 1 handle", "", NAN, at("mt16"), at("mt1"));
    add("mt64x4_vs_mt1", "64 threads on 4 handles / 1 thread", "", NAN, at("mt64x4"), at("mt1"));
    add("mt64x4_vs_redis64", "64 threads on 4 handles / Redis 64 connections", ">= 1.2", 1.2,
        at("mt64x4"), at("redis64"));
    // The key string is a temporary that dies once add has returned, so ratio must not keep the
    // pointer. redis4 and redis16 are not compared here and appear as figures alone.
    for (const char *k : {"mt1", "mt4", "mt16", "mt64", "mt64x4", "redis1", "redis64"})
      add((std::string(k) + "_vs_raw1").c_str(), std::string(k) + " / raw 1-thread calls/s", "",
          NAN, at(k), at("raw1"));
  }
  for (size_t i = 0; i < cfgs.size(); ++i)
    if (failed[i]) ctx.rep.fig("calls/s " + cfgs[i].name, "k/s", false).note = "some calls FAILED";
}

}  // namespace tqbench
