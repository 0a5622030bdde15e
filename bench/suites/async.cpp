// The event-loop client (tq_async), driven as an application's loop drives
// it: poll its descriptor, then tq_async_process. One get at a time against
// the raw ping-pong and hiredis GET; 64 gets in flight on one handle against
// the raw ping-pong and the bare client with 64 in flight on one socket;
// notifications delivered on the loop thread against the bare receive loop;
// and what an open handle costs. Every ratio is paired in alternating blocks.

#include <errno.h>
#include <poll.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tq.h>
#include <tq_async.h>

#include "common/clients.h"
#include "common/context.h"
#include "common/fresh.h"
#include "common/proc.h"
#include "common/stats.h"

namespace tqbench {
namespace {

// What a request's callback left behind.
struct Reply {
  bool done = false;
  tq_error status = TQ_ERR_UNKNOWN;
  int32_t value = 0;
};

void on_reply(tq_async *, const tq_async_reply *r, void *arg) {
  auto *out = static_cast<Reply *>(arg);
  out->done = true;
  out->status = r->status;
  if (r->value.type == TQ_TYPE_INT)
    tq_async_value_read(&r->value, TQ_TYPE_INT, &out->value, sizeof out->value);
}

// Gets kept `depth` in flight: every callback queues the next get while
// `refill` is set.
struct Pipe {
  int in_flight = 0;
  uint64_t done = 0;
  bool refill = false;
  bool bad = false;
};

void on_pipe(tq_async *a, const tq_async_reply *r, void *arg) {
  auto *p = static_cast<Pipe *>(arg);
  --p->in_flight;
  ++p->done;
  if (r->status != TQ_ERR_NONE) p->bad = true;
  if (!p->refill || p->bad) return;
  if (tq_async_get(a, "net", 1, "mtu", on_pipe, p, nullptr) == TQ_ERR_NONE)
    ++p->in_flight;
  else
    p->bad = true;
}

// Notifications seen by the loop.
struct NtfCount {
  uint64_t n = 0;
  int64_t last_ns = 0;
};

void on_ntf(tq_async *, const char *, uint32_t, const char *, void *arg) {
  auto *c = static_cast<NtfCount *>(arg);
  ++c->n;
  c->last_ns = now_ns();
}

// One handle and its loop. A failed turn closes the handle at once, so
// that no callback is left pending on a caller's stack.
class Loop {
 public:
  explicit Loop(const std::string &path) {
    tq_async_options o;
    tq_async_options_init(&o);
    o.path = path.c_str();
    // The responder accepts one connection at a time and starts a thread
    // for each: a burst of opens (non-blocking connects) can find its
    // listen queue full, which the open reports as no daemon.
    tq_error e = TQ_ERR_SHUTDOWN;
    for (int i = 0; i < 2000 && e == TQ_ERR_SHUTDOWN; ++i) {
      if (i) sleep_ns(1000000);
      a_ = tq_async_open(&o, &e);
    }
  }
  ~Loop() { tq_async_close(a_); }
  Loop(const Loop &) = delete;
  Loop &operator=(const Loop &) = delete;
  tq_async *get_handle() const { return a_; }
  bool ok() const { return a_ != nullptr; }

  // Waits up to timeout_ms (-1: no bound) for the descriptor, then runs
  // tq_async_process. false once the handle is down (it is then closed).
  bool turn(int timeout_ms = -1) {
    if (!a_) return false;
    pollfd p{tq_async_fd(a_), POLLIN, 0};
    if ((poll(&p, 1, timeout_ms) < 0 && errno != EINTR) || tq_async_process(a_) < 0) {
      tq_async_close(a_);
      a_ = nullptr;
      return false;
    }
    return true;
  }
  // Turns the loop until r's callback has run.
  bool wait(const Reply &r) {
    while (!r.done)
      if (!turn()) return false;
    return true;
  }
  // One tq_async_get of net[1].mtu, waited for.
  bool get() {
    Reply r;
    if (!a_ || tq_async_get(a_, "net", 1, "mtu", on_reply, &r, nullptr) != TQ_ERR_NONE)
      return false;
    return wait(r) && r.status == TQ_ERR_NONE && r.value == 1500;
  }
  // Gets per second with depth in flight over window_ns (counted from the
  // moment the pipeline is full); every get is answered before it returns.
  // NAN on a failure.
  double pipe_rate(int depth, int64_t window_ns) {
    Pipe p;
    p.refill = true;
    for (int i = 0; i < depth && a_; ++i) {
      if (tq_async_get(a_, "net", 1, "mtu", on_pipe, &p, nullptr) != TQ_ERR_NONE) {
        tq_async_close(a_);  // runs the callbacks of the gets already queued, while p lives
        a_ = nullptr;
        return NAN;
      }
      ++p.in_flight;
    }
    bool ok = a_ != nullptr;
    const int64_t t0 = now_ns();
    int64_t t1 = t0;
    while (ok && !p.bad && t1 - t0 < window_ns) {
      ok = turn();
      t1 = now_ns();
    }
    const uint64_t n = p.done;
    p.refill = false;
    while (ok && p.in_flight > 0) ok = turn();
    return ok && !p.bad ? double(n) * 1e9 / double(t1 - t0) : NAN;
  }

 private:
  tq_async *a_ = nullptr;
};

// Calls per second of one caller doing raw ping-pong on the main thread.
double raw1_rate(RawClient &c, int64_t window_ns) {
  uint64_t n = 0;
  const int64_t t0 = now_ns();
  int64_t t1 = t0;
  while (t1 - t0 < window_ns) {
    if (!c.call()) return NAN;
    ++n;
    t1 = now_ns();
  }
  return double(n) * 1e9 / double(t1 - t0);
}

struct LatPath {
  std::string name;
  std::function<bool()> call;
  std::vector<double> samples;  // one round, ns
  Figure *fig = nullptr;
  double p50 = NAN, p99 = NAN;
  bool failed = false;
};

void round_trips(Context &ctx) {
  for (const char *k : {"async_rt_p50_vs_raw", "async_rt_p99_vs_raw", "async_rt_p50_vs_redis_get"})
    ctx.rep.require(k);
  RawClient raw(ctx.raw());
  Loop loop(ctx.resp());
  Handle lib(ctx.resp());
  if (raw.fd < 0 || !loop.ok() || !loop.get()) {
    ctx.rep.note(
        "async: the raw peer or tq_async_get against the responder failed; round trips "
        "skipped");
    return;
  }
  std::vector<LatPath> paths;
  paths.push_back({"raw SEQPACKET ping-pong, beside async", [&] { return raw.call(); }, {}});
  // The same bare client against the minimal responder: only the client
  // differs from the tq_async path.
  RawClient raw_resp(ctx.resp());
  if (raw_resp.fd >= 0 && raw_resp.call())
    paths.push_back(
        {"raw ping-pong to the minimal responder", [&] { return raw_resp.call(); }, {}});
  paths.push_back(
      {"tq_async_get, poll + process, minimal responder", [&] { return loop.get(); }, {}});
  if (lib.h && lib.get())
    paths.push_back({"tq_get_int, minimal responder, beside async", [&] { return lib.get(); }, {}});
#ifdef TQBENCH_HAVE_HIREDIS
  std::unique_ptr<RedisClient> rc;
  if (!ctx.cfg.redis_socket.empty()) {
    rc = std::make_unique<RedisClient>(ctx.cfg.redis_socket);
    if (rc->c && rc->set() && rc->get())
      paths.push_back({"hiredis GET, redis-server, beside async", [&] { return rc->get(); }, {}});
    else
      ctx.rep.note("async: redis-server at " + ctx.cfg.redis_socket +
                   " not reachable; Redis round trips skipped");
  } else {
    ctx.rep.note("async: no --redis-socket: Redis round trips skipped");
  }
#else
  ctx.rep.note("async: built without hiredis: Redis figures skipped");
#endif
  auto idx = [&](const char *prefix) -> int {
    for (size_t i = 0; i < paths.size(); ++i)
      if (paths[i].name.rfind(prefix, 0) == 0) return int(i);
    return -1;
  };
  for (auto &p : paths) p.fig = &ctx.rep.fig("RT " + p.name, "us", true);

  const int rounds = ctx.rounds_or(5, 21);
  const int blocks = ctx.quick() ? 3 : 4;
  const int block = ctx.quick() ? 150 : 300;
  for (auto &p : paths)
    for (int i = 0; i < (ctx.quick() ? 300 : 2000); ++i) p.call();  // warm-up
  const int ga = idx("tq_async_get"), gl = idx("tq_get_int"), rg = idx("hiredis GET"),
            rr = idx("raw ping-pong to the minimal");
  for (int r = 0; r < rounds; ++r) {
    for (auto &p : paths) p.samples.clear();
    for (int b = 0; b < blocks; ++b) {
      for (size_t k = 0; k < paths.size(); ++k) {
        LatPath &p = paths[(k + size_t(b) + size_t(r)) % paths.size()];
        for (int i = 0; i < block; ++i) {
          int64_t t0 = now_ns();
          bool ok = p.call();
          int64_t t1 = now_ns();
          if (!ok) p.failed = true;
          p.samples.push_back(double(t1 - t0));
        }
      }
    }
    for (auto &p : paths) {
      p.p50 = quantile(p.samples, 0.5);
      p.p99 = quantile(p.samples, 0.99);
      p.fig->med.push_back(p.p50 / 1000);
      p.fig->p99.push_back(p.p99 / 1000);
    }
    auto add = [&](const char *key, const char *name, const char *goal, double lim, int a, int b,
                   bool p99) {
      if (a < 0 || b < 0) return;
      double v = p99 ? paths[size_t(a)].p99 / paths[size_t(b)].p99
                     : paths[size_t(a)].p50 / paths[size_t(b)].p50;
      ctx.rep.ratio(key, name, goal, lim, true).rounds.push_back(v);
    };
    // Against the same peer: the bare client to the minimal responder.
    add("async_rt_p50_vs_raw", "tq_async_get p50 / raw p50, both to the minimal responder",
        "<= 1.3", 1.3, ga, rr, false);
    add("async_rt_p99_vs_raw", "tq_async_get p99 / raw p99, both to the minimal responder",
        "<= 1.5", 1.5, ga, rr, true);
    add("async_rt_p50_vs_redis_get", "tq_async_get p50 / hiredis GET p50", "<= 0.8", 0.8, ga, rg,
        false);
    // Two peers: the responder's answer against the raw peer's echo.
    add("async_rt_p50_vs_raw_echo", "tq_async_get p50 (responder) / raw p50 (raw peer)", "", NAN,
        ga, 0, false);
    add("async_rt_p50_vs_get_int", "tq_async_get p50 / tq_get_int p50", "", NAN, ga, gl, false);
  }
  for (auto &p : paths)
    if (p.failed) p.fig->note = "some calls FAILED";
  ctx.rep.key("async_get_p50_us", median(paths[size_t(ga)].fig->med));
  ctx.rep.key("async_get_p99_us", median(paths[size_t(ga)].fig->p99));
}

void pipelined(Context &ctx) {
  constexpr int kDepth = 64;
  for (const char *k : {"async_pipe64_vs_raw1", "async_pipe64_vs_raw_pipe64"}) ctx.rep.require(k);
  std::vector<RatePath> paths;
  auto raw1 = std::make_shared<RawClient>(ctx.raw());
  if (raw1->fd < 0) {
    ctx.rep.note("async: cannot connect to the raw peer; pipelined figures skipped");
    return;
  }
  paths.push_back({"raw1", "raw ping-pong, 1 caller, beside async",
                   [raw1](int64_t w) { return raw1_rate(*raw1, w); }});
  auto pipe = [&](const std::string &socket) {
    auto p = std::make_shared<RawPipeline>(socket, kDepth);
    return [p](int64_t w) { return p->ok() ? p->rate(w) : NAN; };
  };
  auto async = [&](const std::string &socket) {
    auto l = std::make_shared<Loop>(socket);
    return [l](int64_t w) { return l->pipe_rate(kDepth, w); };
  };
  paths.push_back({"raw_pipe64", "raw pipe64, beside async", pipe(ctx.raw())});
  paths.push_back({"raw_pipe64_resp", "raw pipe64 to the minimal responder", pipe(ctx.resp())});
  paths.push_back({"async_pipe64", "tq_async_get, 64 in flight, 1 handle", async(ctx.resp())});
  paths.push_back({"async_pipe64_mmsg", "tq_async_get, 64 in flight, batching responder",
                   async(ctx.resp_mmsg())});
  std::string why;
  if (auto redis = redis_pipeline_path(ctx.cfg.redis_socket, kDepth, &why))
    paths.push_back(
        {"redis_pipe64", "hiredis GET pipelined 64 deep, beside async", std::move(redis)});
  else if (!why.empty())
    ctx.rep.note("async: " + why);
  run_rate_rounds(ctx, paths, [&](const RateOf &at) {
    auto add = [&](const char *key, const std::string &name, const char *goal, double lim,
                   bool upper, const char *a, const char *b) {
      if (std::isnan(at(a)) || std::isnan(at(b))) return;
      ctx.rep.ratio(key, name, goal, lim, upper).rounds.push_back(at(a) / at(b));
    };
    add("async_pipe64_vs_raw1", "tq_async pipe64 / raw 1-caller ping-pong", ">= 4", 4, false,
        "async_pipe64", "raw1");
    add("async_pipe64_vs_raw_pipe64", "tq_async pipe64 / raw pipe64", ">= 0.8", 0.8, false,
        "async_pipe64", "raw_pipe64");
    add("async_pipe64_vs_redis_pipe64", "tq_async pipe64 / hiredis GET pipelined 64", "", NAN,
        false, "async_pipe64", "redis_pipe64");
    add("async_pipe64_vs_raw_pipe64_resp", "tq_async pipe64 / raw pipe64, both to the responder",
        "", NAN, false, "async_pipe64", "raw_pipe64_resp");
    add("async_pipe64_mmsg_vs_plain", "tq_async pipe64: batching / minimal responder", "", NAN,
        false, "async_pipe64_mmsg", "async_pipe64");
  });
  for (auto &p : paths) {
    const Figure &f = ctx.rep.fig("calls/s " + p.name, "k/s", false);
    if (p.key.rfind("async", 0) == 0) ctx.rep.key(p.key + "_per_s", median(f.med) * 1000);
  }
}

void notifications(Context &ctx) {
  ctx.rep.require("async_ntf_vs_raw_recv");
  Loop loop(ctx.resp());
  NtfCount seen;
  Reply sub;
  if (!loop.ok() || tq_async_on_notify(loop.get_handle(), on_ntf, &seen) != TQ_ERR_NONE ||
      tq_async_subscribe(loop.get_handle(), "net", 1, on_reply, &sub, nullptr) != TQ_ERR_NONE ||
      !loop.wait(sub) || sub.status != TQ_ERR_NONE) {
    ctx.rep.note("async: cannot open or subscribe a handle; notification figures skipped");
    return;
  }
  const int rounds = ctx.rounds_or(5, 9);
  const int64_t n = ctx.quick() ? 20000 : 200000;
  Figure &fraw = ctx.rep.fig("ntf raw receive, 1 thread, beside async", "k/s", false);
  Figure &fasync = ctx.rep.fig("ntf delivered on the tq_async loop thread", "k/s", false);
  uint64_t total_sent = 0, total_seen = 0;
  bool all = true;
  for (int r = 0; r < rounds; ++r) {
    const double raw_rate = raw_recv_rate(ctx.raw(), n);
    const uint64_t n0 = seen.n;
    tq_async_value v;
    tq_async_value_int(&v, int32_t(n));
    Reply set;
    flood_arm(ctx.flood);
    const int64_t t0 = now_ns();
    if (tq_async_set(loop.get_handle(), "__bench", 0, "flood", &v, on_reply, &set, nullptr) !=
        TQ_ERR_NONE) {
      ctx.flood->active.store(0);
      ctx.rep.note("async: flood trigger refused");
      break;
    }
    // Nothing is dropped by the handle: the round ends with the last
    // notification the flood sent (or when none came for a second after it
    // ended).
    int idle_ms = 0;
    while (seen.n - n0 < uint64_t(n) && idle_ms < 1000) {
      const uint64_t before = seen.n;
      if (!loop.turn(100)) break;
      if (seen.n == before && !ctx.flood->active.load()) idle_ms += 100;
    }
    const int64_t sent = wait_flood_end(ctx.flood, 10000);
    const uint64_t got = seen.n - n0;
    if (!set.done || set.status != TQ_ERR_NONE || int64_t(got) != sent) all = false;
    total_sent += uint64_t(sent);
    total_seen += got;
    const double rate = got ? double(got) * 1e9 / double(seen.last_ns - t0) : 0;
    fraw.med.push_back(raw_rate / 1000);
    fasync.med.push_back(rate / 1000);
    ctx.rep
        .ratio("async_ntf_vs_raw_recv", "tq_async ntf delivered/s / raw receive/s", ">= 0.8", 0.8,
               false)
        .rounds.push_back(rate / raw_rate);
  }
  fasync.note = std::to_string(total_seen) + " of " + std::to_string(total_sent) + " delivered" +
                (all ? "" : "; NOT all in some round");
  ctx.rep.key("async_ntf_sent", double(total_sent));
  ctx.rep.key("async_ntf_delivered", double(total_seen));
}

void handle_cost(Context &ctx) {
  ctx.rep.require("async_rss_per_handle_kib");
  const int rounds = ctx.rounds_or(5, 5);
  // In a fresh process each (common/fresh.h): 100 handles, every one
  // connected and answered a get before anything is counted.
  Figure &fv = ctx.rep.fig("VmSize per tq_async handle, fresh process", "KiB", false);
  Figure &frs = ctx.rep.fig("RSS per tq_async handle, fresh process", "KiB", false);
  Figure &fth = ctx.rep.fig("threads per tq_async handle", "threads", false);
  Figure &ffd = ctx.rep.fig("descriptors per tq_async handle", "fds", false);
  bool failed = false;
  for (int r = 0; r < rounds; ++r) {
    const Footprint fp = fresh_footprint(HandleKind::kAsync, ctx.resp(), 100, false, ctx.dir);
    if (std::isnan(fp.vm_kib)) {
      failed = true;
      continue;
    }
    fv.med.push_back(fp.vm_kib);
    frs.med.push_back(fp.rss_kib);
    fth.med.push_back(fp.threads);
    ffd.med.push_back(fp.fds);
  }
  if (failed) frs.note = "some runs FAILED";
  ctx.rep.key("async_vm_per_handle_kib", median(fv.med));
  ctx.rep.key("async_rss_per_handle_kib", median(frs.med));
  ctx.rep.key("async_fds_per_handle", median(ffd.med));
  ctx.rep.key("async_threads_per_handle", median(fth.med));
  ctx.rep.goal("RSS per tq_async handle, fresh process, KiB", median(frs.med), "<= 16",
               median(frs.med) <= 16);
  ctx.rep.goal("threads per tq_async handle", median(fth.med), "0", median(fth.med) == 0);
}

// Client system calls per tq_async_get with one in flight, the loop's poll
// included (send, wait, receive, timer), counted in a traced child on a
// handle of its own; and those of the bare ping-pong beside it.
void syscalls(Context &ctx) {
  ctx.rep.require("async_syscalls_per_request");
  const int n = ctx.quick() ? 200 : 2000;
  std::unique_ptr<Loop> loop;
  const double async = syscalls_per_call(
      [&] {
        loop = std::make_unique<Loop>(ctx.resp());
        for (int i = 0; i < 100; ++i)
          if (!loop->get()) return false;
        return true;
      },
      [&] { return loop->get(); }, n);
  std::unique_ptr<RawClient> raw;
  const double bare = syscalls_per_call(
      [&] {
        raw = std::make_unique<RawClient>(ctx.resp());
        return raw->fd >= 0 && raw->call();
      },
      [&] { return raw->call(); }, n);
  ctx.rep.key("async_syscalls_per_request", async);
  ctx.rep.key("raw_syscalls_per_request", bare);
  ctx.rep.goal("client system calls per tq_async_get, 1 in flight", async, "<= 3", async <= 3);
  if (std::isnan(async)) ctx.rep.note("async: the traced child failed; system calls not counted");
}

}  // namespace

void suite_async(Context &ctx) {
  round_trips(ctx);
  if (ctx.cfg.round_trips_only) return;
  syscalls(ctx);
  pipelined(ctx);
  notifications(ctx);
  handle_cost(ctx);
}

}  // namespace tqbench
