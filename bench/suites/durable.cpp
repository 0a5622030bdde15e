// The durable store: tqd with --data against tqd in memory, both started by
// this suite with --stats, their files in the run's private directory.
//   64 threads on 4 handles setting net[0..3].mtu, --sync full against
//   memory (sets per second), and one caller's set round trip, --sync
//   normal (and full) against memory. At the end every tqd is stopped with
//   SIGTERM and its "tqd: commits=N sets=M" line gives the commits per
//   second (over the time the suite drove it) and the sets per commit.
// Every set stores a value the field does not hold yet, so that none is
// answered without a write.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tq_async.h>

#include "common/clients.h"
#include "common/context.h"
#include "common/peers.h"
#include "common/stats.h"

namespace tqbench {
namespace {

// A tqd started for this suite, with the time the suite spent driving it.
struct Daemon {
  std::string name, socket, out, err;
  std::vector<std::string> files;  // to remove at the end
  Spawned proc;
  double busy_s = 0;
  uint64_t commits = 0, sets = 0;
  bool stats = false;  // the --stats line was read
};

bool start_daemon(Context &ctx, Daemon &d, const std::string &name, const std::string &sync) {
  const std::string base = ctx.dir + "/durable-" + name;
  d.name = name;
  d.socket = base + ".sock";
  d.out = base + ".out";
  d.err = base + ".err";
  d.files = {d.socket, d.socket + ".lock", d.out, d.err};
  std::vector<std::string> argv = {ctx.cfg.tqd_bin, "--socket", d.socket, "--stats"};
  if (!sync.empty()) {
    const std::string db = base + ".db";
    argv.insert(argv.end(), {"--data", db, "--sync", sync});
    for (const char *s : {"", "-wal", "-shm", "-journal"}) d.files.push_back(db + s);
  }
  if (!d.proc.start(argv, d.out, d.err)) return false;
  for (int i = 0; i < 500; ++i) {
    if (wait_connectable(d.socket, 10)) {
      Handle h(d.socket);
      return h.h && h.set(1000);
    }
    if (!d.proc.alive()) break;
  }
  return false;
}

// Stops the daemon with SIGTERM and reads its commit count.
void stop_daemon(Daemon &d) {
  if (!d.proc.running()) return;
  d.proc.stop(SIGTERM, 10000);
  std::string text = read_file(d.out);
  size_t p = text.find("tqd: commits=");
  unsigned long long c = 0, s = 0;
  if (p != std::string::npos &&
      sscanf(text.c_str() + p, "tqd: commits=%llu sets=%llu", &c, &s) == 2) {
    d.commits = c;
    d.sets = s;
    d.stats = true;
  }
  for (auto &f : d.files) unlink(f.c_str());
}

std::string first_line(const std::string &path) {
  std::string t = read_file(path);
  size_t nl = t.find('\n');
  return t.substr(0, std::min<size_t>(nl, 300));
}

// A value that no earlier set of this caller stored: caller in the high
// bits, a count in the low ones.
int32_t next_value(int caller, uint32_t *count) {
  return int32_t((uint32_t(caller) << 20) | (++*count & 0xfffff));
}

// Sets per second of 64 threads on 4 handles (16 each), rows 0 to 3.
double set_rate(const std::string &socket, int64_t window_ns, bool *failed, double *busy_s) {
  std::vector<std::unique_ptr<Handle>> hs;
  hs.reserve(4);
  for (int i = 0; i < 4; ++i) hs.push_back(std::make_unique<Handle>(socket));
  for (auto &h : hs)
    if (!h->h) {
      *failed = true;
      return NAN;
    }
  const int64_t t0 = now_ns();
  double r = run_rate(
      64,
      [&](int i) {
        Handle *h = hs[size_t(i % 4)].get();
        auto count = std::make_shared<uint32_t>(0);
        uint32_t row = uint32_t(i % 4);
        return std::function<bool()>(
            [h, i, row, count] { return h->set(next_value(i, count.get()), row); });
      },
      window_ns, failed);
  *busy_s += double(now_ns() - t0) / 1e9;
  return r;
}

// Sets kept in flight on one event-loop handle: every answer queues the
// next set while refill is on.
struct SetPipe {
  tq_async *a = nullptr;
  int in_flight = 0;
  uint64_t done = 0;
  uint32_t count = 0;
  bool refill = true;
  bool bad = false;
};

bool queue_set(SetPipe *p);

void on_set(tq_async *, const tq_async_reply *r, void *arg) {
  auto *p = static_cast<SetPipe *>(arg);
  --p->in_flight;
  ++p->done;
  if (r->status != TQ_ERR_NONE) p->bad = true;
  if (p->refill && !p->bad && !queue_set(p)) p->bad = true;
}

bool queue_set(SetPipe *p) {
  tq_async_value v;
  tq_async_value_int(&v, next_value(1, &p->count));
  if (tq_async_set(p->a, "net", p->count % 4, "mtu", &v, on_set, p, nullptr) != TQ_ERR_NONE)
    return false;
  ++p->in_flight;
  return true;
}

// Sets per second of one event-loop handle keeping depth sets in flight,
// counted over window_ns once the pipeline is full; NAN on a failure.
double pipe_set_rate(const std::string &socket, int depth, int64_t window_ns, double *busy_s) {
  tq_async_options o;
  tq_async_options_init(&o);
  o.path = socket.c_str();
  o.max_in_flight = uint32_t(depth);
  tq_error e = TQ_ERR_NONE;
  SetPipe p;
  p.a = tq_async_open(&o, &e);
  if (p.a == nullptr) return NAN;
  const int64_t t0 = now_ns();
  for (int i = 0; i < depth && !p.bad; ++i) p.bad = !queue_set(&p);
  auto turn = [&p] {
    pollfd pf{tq_async_fd(p.a), POLLIN, 0};
    return !((poll(&pf, 1, 1000) < 0 && errno != EINTR) || tq_async_process(p.a) < 0);
  };
  bool ok = !p.bad;
  const int64_t start = now_ns();
  int64_t t1 = start;
  while (ok && !p.bad && t1 - start < window_ns) {
    ok = turn();
    t1 = now_ns();
  }
  const uint64_t n = p.done;
  p.refill = false;
  while (ok && p.in_flight > 0) ok = turn();
  tq_async_close(p.a);
  *busy_s += double(now_ns() - t0) / 1e9;
  return ok && !p.bad ? double(n) * 1e9 / double(t1 - start) : NAN;
}

void report_commits(Context &ctx, const Daemon &d, const std::string &key,
                    const std::string &label) {
  if (!d.stats) {
    ctx.rep.note("durable: tqd " + d.name + " printed no \"tqd: commits=N sets=M\" line");
    return;
  }
  double per_s = d.busy_s > 0 ? double(d.commits) / d.busy_s : NAN;
  double per_commit = d.commits ? double(d.sets) / double(d.commits) : NAN;
  Figure &fc = ctx.rep.fig("commits/s " + label, "1/s", false);
  fc.med.push_back(per_s);
  fc.note = std::to_string(d.commits) + " commits in " + fmt(d.busy_s) + " s of load";
  Figure &fs = ctx.rep.fig("sets per commit " + label, "sets", false);
  fs.med.push_back(per_commit);
  fs.note = std::to_string(d.sets) + " sets";
  ctx.rep.key(key + "_commits_per_s", per_s);
  ctx.rep.key(key + "_sets_per_commit", per_commit);
}

// The kind of file system the databases live on: a flush on tmpfs costs
// nothing, so the figures mean little there.
std::string fs_kind(const std::string &dir) {
  struct statfs s;
  if (statfs(dir.c_str(), &s) != 0) return "an unknown file system";
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0xEF53:
      return "ext2/3/4";
    case 0x01021994:
      return "tmpfs (flushes cost nothing)";
    case 0x58465342:
      return "xfs";
    case 0x9123683E:
      return "btrfs";
    case 0x794C7630:
      return "overlayfs";
    default: {
      char b[64];
      snprintf(b, sizeof b, "file system type 0x%lx", static_cast<unsigned long>(s.f_type));
      return b;
    }
  }
}

}  // namespace

void suite_durable(Context &ctx) {
  for (const char *k :
       {"durable_set_mt64_vs_mem", "durable_set_rt_vs_mem", "durable_pipe256_vs_mem"})
    ctx.rep.require(k);
  if (ctx.cfg.tqd_bin.empty() || access(ctx.cfg.tqd_bin.c_str(), X_OK) != 0) {
    ctx.rep.note("durable: no --tqd program; durable figures skipped");
    return;
  }
  // mem serves both parts; each durable part has its own tqd so that its
  // commit count is its own.
  Daemon mem, full_mt, normal_rt, full_rt, full_pipe;
  struct Want {
    Daemon *d;
    const char *name, *sync;
  };
  for (const Want &w : {Want{&mem, "mem", ""}, Want{&full_mt, "full-mt64", "full"},
                        Want{&normal_rt, "normal-rt", "normal"}, Want{&full_rt, "full-rt", "full"},
                        Want{&full_pipe, "full-pipe256", "full"}})
    if (!start_daemon(ctx, *w.d, w.name, w.sync)) {
      ctx.rep.note(std::string("durable: tqd ") + w.name + " did not start or refused a set (" +
                   first_line(w.d->err) + "); durable figures skipped");
      for (Daemon *d : {&mem, &full_mt, &normal_rt, &full_rt, &full_pipe}) stop_daemon(*d);
      return;
    }

  // 64 threads on 4 handles, --sync full against memory.
  const int rounds = ctx.rounds_or(5, 9);
  const int64_t window = ctx.quick() ? 50000000 : 300000000;
  Figure &fm = ctx.rep.fig("sets/s tq_set_int, 64 threads, 4 handles, tqd in memory", "k/s", false);
  Figure &ff =
      ctx.rep.fig("sets/s tq_set_int, 64 threads, 4 handles, tqd --sync full", "k/s", false);
  bool failed_m = false, failed_f = false;
  double busy_mem = 0;
  for (int r = 0; r < rounds; ++r) {
    double a, b;
    if (r % 2) {
      b = set_rate(full_mt.socket, window, &failed_f, &full_mt.busy_s);
      a = set_rate(mem.socket, window, &failed_m, &busy_mem);
    } else {
      a = set_rate(mem.socket, window, &failed_m, &busy_mem);
      b = set_rate(full_mt.socket, window, &failed_f, &full_mt.busy_s);
    }
    fm.med.push_back(a / 1000);
    ff.med.push_back(b / 1000);
    ctx.rep
        .ratio("durable_set_mt64_vs_mem", "sets/s 64 threads on 4 handles: --sync full / memory",
               ">= 0.5", 0.5, false)
        .rounds.push_back(b / a);
  }
  if (failed_m) fm.note = "some sets FAILED";
  if (failed_f) ff.note = "some sets FAILED";

  // One event-loop handle with 256 sets in flight, --sync full against
  // memory: how full a group commit gets from one pipelining client.
  Figure &pm = ctx.rep.fig("sets/s tq_async_set, 256 in flight, tqd in memory", "k/s", false);
  Figure &pf = ctx.rep.fig("sets/s tq_async_set, 256 in flight, tqd --sync full", "k/s", false);
  double busy_pipe_mem = 0;
  for (int r = 0; r < rounds; ++r) {
    double a, b;
    if (r % 2) {
      b = pipe_set_rate(full_pipe.socket, 256, window, &full_pipe.busy_s);
      a = pipe_set_rate(mem.socket, 256, window, &busy_pipe_mem);
    } else {
      a = pipe_set_rate(mem.socket, 256, window, &busy_pipe_mem);
      b = pipe_set_rate(full_pipe.socket, 256, window, &full_pipe.busy_s);
    }
    pm.med.push_back(a / 1000);
    pf.med.push_back(b / 1000);
    ctx.rep
        .ratio("durable_pipe256_vs_mem",
               "sets/s one event-loop handle, 256 in flight: --sync full / memory", ">= 0.6", 0.6,
               false)
        .rounds.push_back(b / a);
  }

  // One caller: set round trip, --sync normal (and full) against memory.
  struct Path {
    Daemon *d;
    std::string name;
    std::unique_ptr<Handle> h;
    Figure *fig = nullptr;
    std::vector<double> samples;
    uint32_t count = 0;
    bool failed = false;
  };
  std::vector<Path> paths;
  paths.reserve(3);
  for (Daemon *d : {&mem, &normal_rt, &full_rt}) {
    std::string label = d == &mem         ? "tqd in memory"
                        : d == &normal_rt ? "tqd --sync normal"
                                          : "tqd --sync full";
    Path p;
    p.d = d;
    p.name = label;
    p.h = std::make_unique<Handle>(d->socket);
    p.fig = &ctx.rep.fig("RT tq_set_int, " + label, "us", true);
    paths.push_back(std::move(p));
  }
  const int rt_rounds = ctx.rounds_or(5, 11);
  const int blocks = 3, block = ctx.quick() ? 60 : 200;
  for (auto &p : paths)
    for (int i = 0; i < block; ++i) p.h->set(next_value(0, &p.count));  // warm-up
  for (int r = 0; r < rt_rounds; ++r) {
    for (auto &p : paths) p.samples.clear();
    for (int b = 0; b < blocks; ++b)
      for (size_t k = 0; k < paths.size(); ++k) {
        Path &p = paths[(k + size_t(b) + size_t(r)) % paths.size()];
        const int64_t tb = now_ns();
        for (int i = 0; i < block; ++i) {
          int64_t t0 = now_ns();
          if (!p.h->set(next_value(0, &p.count))) p.failed = true;
          p.samples.push_back(double(now_ns() - t0));
        }
        p.d->busy_s += double(now_ns() - tb) / 1e9;
      }
    for (auto &p : paths) {
      p.fig->med.push_back(quantile(p.samples, 0.5) / 1000);
      p.fig->p99.push_back(quantile(p.samples, 0.99) / 1000);
    }
    const double m = quantile(paths[0].samples, 0.5);
    ctx.rep
        .ratio("durable_set_rt_vs_mem", "tq_set_int p50: --sync normal / memory", "<= 1.5", 1.5,
               true)
        .rounds.push_back(quantile(paths[1].samples, 0.5) / m);
    ctx.rep.ratio("durable_set_rt_full_vs_mem", "tq_set_int p50: --sync full / memory")
        .rounds.push_back(quantile(paths[2].samples, 0.5) / m);
  }
  for (auto &p : paths)
    if (p.failed) p.fig->note = "some sets FAILED";
  paths.clear();  // the handles close before their daemons stop

  for (Daemon *d : {&mem, &full_mt, &normal_rt, &full_rt, &full_pipe}) stop_daemon(*d);
  report_commits(ctx, full_mt, "durable_mt64", "tqd --sync full, 64 threads on 4 handles");
  report_commits(ctx, full_pipe, "durable_pipe256", "tqd --sync full, 256 in flight on one handle");
  report_commits(ctx, normal_rt, "durable_rt", "tqd --sync normal, one caller");
  report_commits(ctx, full_rt, "durable_rt_full", "tqd --sync full, one caller");
  ctx.rep.note(
      "durable: commits/s counts the commits of a tqd over the time the suite drove it; "
      "sets per commit is its sets over its commits (both from tqd --stats); the databases "
      "were on " +
      fs_kind(ctx.dir));
}

}  // namespace tqbench
