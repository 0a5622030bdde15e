// Round-trip latency of one caller, paired against the bare ping-pong to the
// same peer (the minimal responder, tqd) and against the raw peer's echo
// and redis-server, in alternating blocks.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tq.h>

#include "common/clients.h"
#include "common/context.h"
#include "common/stats.h"

namespace tqbench {
namespace {

// One way of making a round trip, with what the current round measured for it. samples is emptied
// at the start of every round, while failed and stalls add up over the whole run.
struct LatPath {
  std::string name;
  // Returns false when the call failed. The lambdas stored here capture locals of suite_latency by
  // reference, so a path is usable only while that function runs.
  std::function<bool()> call;
  std::vector<double> samples;  // one round, ns
  // Set once the list of paths is complete and kept across later fig() calls, so it relies on
  // figures staying in place while others are added.
  Figure *fig = nullptr;
  double p50 = NAN, p99 = NAN, mean = NAN;
  bool failed = false;
  int stalls = 0;  // calls that took over a second
};

}  // namespace

void suite_latency(Context &ctx) {
  for (const char *k : {"rt_p50_vs_raw", "rt_p99_vs_raw", "rt_p50_vs_redis_get"})
    ctx.rep.require(k);
  const std::string resp = ctx.resp();
  RawClient raw(ctx.raw());
  Handle lib(resp);
  // Without the raw echo there is no paths[0], which the code below uses unconditionally, so the
  // whole suite ends here instead of dropping one path.
  if (raw.fd < 0) {
    ctx.rep.note("latency: cannot connect to the raw echo; skipped");
    return;
  }
  std::vector<LatPath> paths;
  // Must stay the first entry: index 0 is the divisor of the echo ratios and the source of calls/s
  // and the raw_* keys.
  paths.push_back({"raw SEQPACKET ping-pong (limit)", [&] { return raw.call(); }, {}});
  // The bare client to the responder: a ratio against it differs only in
  // the client.
  RawClient raw_resp(resp);
  // A path joins the list only after a trial call succeeds. One left out makes idx() return -1,
  // and the ratios that need it are then not recorded.
  if (raw_resp.fd >= 0 && raw_resp.call())
    paths.push_back(
        {"raw ping-pong to the minimal responder", [&] { return raw_resp.call(); }, {}});
  if (lib.h && lib.get()) {
    paths.push_back({"tq_get_int, minimal responder", [&] { return lib.get(); }, {}});
    paths.push_back({"tq_set_int, minimal responder", [&] { return lib.set(); }, {}});
  } else {
    ctx.rep.note("latency: tq_get_int against the responder failed; libtq skipped");
  }
  // Declared outside the if because the lambdas refer to these pointers and run long after that
  // block has ended.
  std::unique_ptr<Handle> tqd;
  std::unique_ptr<RawClient> raw_tqd;
  if (!ctx.cfg.tqd_socket.empty()) {
    tqd = std::make_unique<Handle>(ctx.cfg.tqd_socket);
    raw_tqd = std::make_unique<RawClient>(ctx.cfg.tqd_socket);
    if (raw_tqd->fd >= 0 && raw_tqd->call())
      paths.push_back({"raw ping-pong to tqd", [&] { return raw_tqd->call(); }, {}});
    if (tqd->h && tqd->get() && tqd->set()) {
      paths.push_back({"tq_get_int, tqd", [&] { return tqd->get(); }, {}});
      paths.push_back({"tq_set_int, tqd", [&] { return tqd->set(); }, {}});
    } else {
      ctx.rep.note("tqd at " + ctx.cfg.tqd_socket +
                   " did not serve net[1].mtu as an int; tqd figures skipped");
    }
  } else {
    ctx.rep.note("no --tqd-socket: tqd figures skipped");
  }
#ifdef TQBENCH_HAVE_HIREDIS
  std::unique_ptr<RedisClient> rc;
  if (!ctx.cfg.redis_socket.empty()) {
    rc = std::make_unique<RedisClient>(ctx.cfg.redis_socket);
    if (rc->c && rc->set() && rc->get()) {
      paths.push_back({"hiredis GET, redis-server", [&] { return rc->get(); }, {}});
      paths.push_back({"hiredis SET, redis-server", [&] { return rc->set(); }, {}});
    } else {
      ctx.rep.note("redis-server at " + ctx.cfg.redis_socket +
                   " not reachable; Redis figures skipped");
    }
  } else {
    ctx.rep.note("no --redis-socket: Redis figures skipped");
  }
#else
  ctx.rep.note("built without hiredis: Redis figures skipped");
#endif
  // Finds a path by the start of its name, or gives -1. The first match wins, so a prefix must be
  // long enough to tell peers apart: "tq_get_int, " alone would fit both the responder and tqd.
  auto idx = [&](const char *prefix) -> int {
    for (size_t i = 0; i < paths.size(); ++i)
      if (paths[i].name.rfind(prefix, 0) == 0) return int(i);
    return -1;
  };
  for (auto &p : paths) p.fig = &ctx.rep.fig("RT " + p.name, "us", true);

  const int rounds = ctx.rounds_or(5, 21);
  // A round takes blocks * block samples per path: 4 * 300 = 1200, or 3 * 150 = 450 when quick.
  // The p99 thus rests on roughly the 12 or 5 slowest calls.
  const int blocks = ctx.quick() ? 3 : 4;
  const int block = ctx.quick() ? 150 : 300;
  for (auto &p : paths)
    for (int i = 0; i < (ctx.quick() ? 300 : 2000); ++i) p.call();  // warm-up

  for (int r = 0; r < rounds; ++r) {
    for (auto &p : paths) p.samples.clear();
    for (int b = 0; b < blocks; ++b) {
      for (size_t k = 0; k < paths.size(); ++k) {
        // The starting path moves on by one with each block and each round, so no path always runs
        // first or after a pause. With 4 paths, round 1, block 2 runs 3, 0, 1, 2. Each path still
        // gets one turn per block.
        LatPath &p = paths[(k + size_t(b) + size_t(r)) % paths.size()];
        for (int i = 0; i < block; ++i) {
          int64_t t0 = now_ns();
          bool ok = p.call();
          int64_t t1 = now_ns();
          // A failed call is still timed and kept as a sample; the figure's note is what tells the
          // reader.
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
      // samples is in nanoseconds and never empty here. The mean feeds calls/s below: 5000 ns
      // gives 1e6 / 5000 = 200 k/s.
      p.mean = s / double(p.samples.size());
      p.fig->med.push_back(p.p50 / 1000);
      p.fig->p99.push_back(p.p99 / 1000);
    }
    // Adds this round's ratio of path a to path b under key. Both sides come from the same
    // interleaved blocks, so a slow spell of the machine tends to hit both: 12 us against 6 us
    // records 2.0. Ratios without a goal pass an empty text and NAN as the limit.
    auto add = [&](const char *key, const char *name, const char *goal, double lim, int a, int b,
                   bool p99) {
      if (a < 0 || b < 0) return;
      double v = p99 ? paths[size_t(a)].p99 / paths[size_t(b)].p99
                     : paths[size_t(a)].p50 / paths[size_t(b)].p50;
      ctx.rep.ratio(key, name, goal, lim, true).rounds.push_back(v);
    };
    int g = idx("tq_get_int, minimal"), s = idx("tq_set_int, minimal");
    int tg = idx("tq_get_int, tqd"), ts = idx("tq_set_int, tqd");
    // Both are -1 in a build without hiredis or when redis-server was not reached, which drops the
    // Redis ratios.
    int rg = idx("hiredis GET"), rs = idx("hiredis SET");
    int rr = idx("raw ping-pong to the minimal"), rt = idx("raw ping-pong to tqd");
    // Each against the bare client to the same peer.
    add("rt_p50_vs_raw", "tq_get_int p50 / raw p50, both to the minimal responder", "<= 2.5", 2.5,
        g, rr, false);
    add("rt_p99_vs_raw", "tq_get_int p99 / raw p99, both to the minimal responder", "<= 3.0", 3.0,
        g, rr, true);
    add("rt_set_p50_vs_raw", "tq_set_int p50 / raw p50, both to the minimal responder", "", NAN, s,
        rr, false);
    add("rt_tqd_p50_vs_raw", "tq_get_int p50 / raw p50, both to tqd", "", NAN, tg, rt, false);
    add("rt_tqd_p99_vs_raw", "tq_get_int p99 / raw p99, both to tqd", "", NAN, tg, rt, true);
    add("rt_tqd_set_p50_vs_raw", "tq_set_int p50 / raw get p50, both to tqd", "", NAN, ts, rt,
        false);
    // Two peers: the responder's answer against the raw peer's echo.
    add("rt_p50_vs_raw_echo", "tq_get_int p50 (responder) / raw p50 (raw peer)", "", NAN, g, 0,
        false);
    add("rt_p50_vs_redis_get", "tq_get_int p50 (responder) / hiredis GET p50", "", NAN, g, rg,
        false);
    add("rt_tqd_p50_vs_redis_get", "tq_get_int p50 (tqd) / hiredis GET p50", "", NAN, tg, rg,
        false);
    add("rt_set_p50_vs_redis_set", "tq_set_int p50 (responder) / hiredis SET p50", "", NAN, s, rs,
        false);
    add("redis_get_p50_vs_raw", "hiredis GET p50 / raw p50", "", NAN, rg, 0, false);
    // calls per second of one thread doing nothing but this path
    ctx.rep.fig("calls/s " + paths[0].name, "k/s", false).med.push_back(1e6 / paths[0].mean);
  }
  for (auto &p : paths) {
    if (p.failed) p.fig->note = "some calls FAILED";
    // Appended after a failure note if there is one, as in "some calls FAILED; 2 calls took over 1
    // s".
    if (p.stalls)
      p.fig->note +=
          (p.fig->note.empty() ? "" : "; ") + std::to_string(p.stalls) + " calls took over 1 s";
  }
  // The median over the rounds of each round's p50, already in microseconds.
  ctx.rep.key("raw_p50_us", median(paths[0].fig->med));
  ctx.rep.key("raw_p99_us", median(paths[0].fig->p99));
  int g = idx("tq_get_int, minimal");
  if (g >= 0) {
    ctx.rep.key("get_p50_us", median(paths[size_t(g)].fig->med));
    ctx.rep.key("get_p99_us", median(paths[size_t(g)].fig->p99));
  }
}

}  // namespace tqbench
