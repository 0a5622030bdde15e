// tqbench - end-to-end figures of libtq on this machine.
//
// A server child process (forked before any thread exists) serves the raw
// peer and the minimal responder in a private temporary directory (see
// common/peers.h). Optional peers: a running tqd (--tqd-socket), a tqd
// program the durable suite starts itself (--tqd), redis-server
// (--redis-socket, needs hiredis at build time) and the codec's Google
// Benchmark program (--muxdx-bench).
//
// Every ratio is paired: both sides run in alternating blocks inside one
// process, the ratio is taken per round, and the table shows the median and
// the min-max over the rounds.

#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/fresh.h"
#include "common/peers.h"
#include "common/stats.h"

extern char **environ;

namespace tqbench {

// The suites, in the order they run: the name --suite takes and the function
// that runs it. A new suite is a file in bench/suites/ that defines
// `void suite_NAME(tqbench::Context &)`, one line here and one line in
// bench/CMakeLists.txt.
#define TQBENCH_SUITES(X) \
  X(latency)              \
  X(mt)                   \
  X(ntf)                  \
  X(handle)               \
  X(codec)                \
  X(pipe)                 \
  X(batch)                \
  X(durable)              \
  X(async)                \
  X(crowd)                \
  /* one line per suite, above this one */

#define TQBENCH_DECLARE(name) void suite_##name(Context &ctx);
TQBENCH_SUITES(TQBENCH_DECLARE)
#undef TQBENCH_DECLARE

namespace {

struct Suite {
  const char *name;
  void (*run)(Context &);
};

#define TQBENCH_ENTRY(name) {#name, suite_##name},
const Suite kSuites[] = {TQBENCH_SUITES(TQBENCH_ENTRY)};
#undef TQBENCH_ENTRY

bool selected(const Config &cfg, const char *name) {
  if (cfg.suites.empty()) return true;
  std::string s = "," + cfg.suites + ",";
  return s.find(std::string(",") + name + ",") != std::string::npos;
}

// A child run of this program pinned to cpus (affinity set before its
// server child and threads exist) running suites; its JSON, or a discarded
// document.
nlohmann::json pinned_run(Context &ctx, const std::string &cpus, const std::string &suites) {
  std::string out = ctx.dir + "/pinned.json";
  std::vector<std::string> args = {
      "tqbench", "--pin", cpus,      "--suite",          suites,
      "--json",  out,     "--quiet", "--no-pinned-pass", "--round-trips-only"};
  if (ctx.quick()) args.push_back("--quick");
  if (ctx.cfg.rounds > 0) {
    args.push_back("--rounds");
    args.push_back(std::to_string(ctx.cfg.rounds));
  }
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0)
    return nlohmann::json::value_t::discarded;
  int st = 0;
  waitpid(pid, &st, 0);
  auto doc = nlohmann::json::parse(read_file(out), nullptr, false);
  unlink(out.c_str());
  return doc;
}

// Runs the latency, notification and event-loop round-trip suites (those
// selected) again in children pinned to CPUs 0 and 1, as on a two-core
// device, and to CPU 0 alone, as on a one-core device, and takes over their
// figures under pin01_, ntf_2cpu_ and _1cpu_ names.
void pinned_pass(Context &ctx) {
  const bool latency = selected(ctx.cfg, "latency"), ntf = selected(ctx.cfg, "ntf"),
             async = selected(ctx.cfg, "async");
  if (!latency && !ntf && !async) return;
  auto take = [&ctx](const nlohmann::json &doc) {
    auto number = [&doc](const char *k) {
      double v = doc.contains(k) && doc[k].is_number() ? doc[k].get<double>() : NAN;
      return v == -1 ? NAN : v;  // -1: not measured
    };
    // the per-round values of a pinned ratio, for the table
    auto rounds_of = [&](const char *from, const std::string &key, const char *label,
                         const char *goal, double limit, bool lower) {
      const auto rounds = doc.value(
          nlohmann::json::json_pointer(std::string("/ratio_rounds/") + from), nlohmann::json());
      if (!rounds.is_array()) return;
      Ratio &r = ctx.rep.ratio(key, label, goal, limit, lower);
      for (const auto &v : rounds)
        if (v.is_number()) r.rounds.push_back(v.get<double>());
    };
    return std::make_pair(number, rounds_of);
  };
  std::vector<std::string> list;
  if (latency) list.push_back("latency");
  if (ntf) list.push_back("ntf");
  if (async) list.push_back("async");
  std::string suites;
  for (auto &s : list) suites += (suites.empty() ? "" : ",") + s;

  if (sysconf(_SC_NPROCESSORS_ONLN) >= 2) {
    auto doc = pinned_run(ctx, "0,1", suites);
    if (doc.is_discarded() || !doc.is_object()) {
      ctx.rep.note("the run pinned to CPUs 0 and 1 wrote no figures");
    } else {
      auto [number, rounds_of] = take(doc);
      if (latency) {
        for (const char *k : {"rt_p50_vs_raw", "rt_p99_vs_raw", "raw_p50_us", "get_p50_us"})
          ctx.rep.key(std::string("pin01_") + k, number(k));
        rounds_of("rt_p50_vs_raw", "pin01_rt_p50_vs_raw",
                  "tq_get_int p50 / raw p50, taskset -c 0,1", "<= 1.4", 1.4, true);
      }
      if (async) {
        ctx.rep.key("pin01_async_get_p50_us", number("async_get_p50_us"));
        rounds_of("async_rt_p50_vs_raw", "pin01_async_rt_p50_vs_raw",
                  "tq_async_get p50 / raw p50 (same peer), taskset -c 0,1", "", NAN, true);
      }
      if (ntf) {
        rounds_of("ntf_vs_raw_recv", "ntf_2cpu_vs_raw_recv",
                  "ntf delivered/s / raw receive/s, taskset -c 0,1", ">= 0.5", 0.5, false);
        const double sent = number("ntf_sent"), lost = number("ntf_lost");
        const double pct = sent > 0 ? 100.0 * lost / sent : NAN;
        ctx.rep.key("ntf_2cpu_lost_pct", pct);
        ctx.rep.goal("notifications lost on 2 CPUs, % of sent", pct, "< 1", pct < 1);
      }
    }
  }
  if (!latency && !async) return;
  std::string one;
  if (latency) one = "latency";
  if (async) one += one.empty() ? "async" : ",async";
  auto doc = pinned_run(ctx, "0", one);
  if (doc.is_discarded() || !doc.is_object()) {
    ctx.rep.note("the run pinned to CPU 0 wrote no figures");
    return;
  }
  auto [number, rounds_of] = take(doc);
  if (latency) {
    ctx.rep.key("raw_1cpu_p50_us", number("raw_p50_us"));
    ctx.rep.key("get_1cpu_p50_us", number("get_p50_us"));
    rounds_of("rt_p50_vs_raw", "rt_1cpu_vs_raw", "tq_get_int p50 / raw p50, taskset -c 0", "", NAN,
              true);
  }
  if (async) {
    ctx.rep.key("async_get_1cpu_p50_us", number("async_get_p50_us"));
    rounds_of("async_rt_p50_vs_raw", "async_rt_1cpu_vs_raw",
              "tq_async_get p50 / raw p50 (same peer), taskset -c 0", "<= 1.2", 1.2, true);
  }
}

// Cleanup on SIGINT and SIGTERM: only async-signal-safe calls.
char g_sockets[8][200];
char g_dir[200];

void on_signal(int sig) {
  kill_children_from_signal();
  for (auto &path : g_sockets)
    if (path[0]) unlink(path);
  if (g_dir[0]) rmdir(g_dir);
  _exit(128 + sig);
}

void catch_signals(const std::string &dir) {
  int i = 0;
  for (auto *path : {raw_socket, resp_socket, raw_mmsg_socket, resp_mmsg_socket}) {
    snprintf(g_sockets[i++], sizeof g_sockets[0], "%s", path(dir).c_str());
    snprintf(g_sockets[i++], sizeof g_sockets[0], "%s.lock", path(dir).c_str());
  }
  snprintf(g_dir, sizeof g_dir, "%s", dir.c_str());
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

void usage() {
  std::string names;
  for (const Suite &s : kSuites) {
    if (!names.empty()) names += ',';
    names += s.name;
  }
  printf(
      "usage: tqbench [--quick] [--json FILE] [--tqd-socket PATH] [--tqd PROGRAM]\n"
      "               [--redis-socket PATH] [--muxdx-bench PATH] [--suite %s]\n"
      "               [--rounds N] [--pin CPUS] [--no-pinned-pass] [--round-trips-only]\n"
      "               [--quiet]\n"
      "Prefer bench/run.sh, which builds everything in Release and starts the peers.\n",
      names.c_str());
}

bool parse_args(int argc, char **argv, Config &cfg, int *exit_code) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        exit(2);
      }
      return argv[++i];
    };
    if (a == "--quick")
      cfg.quick = true;
    else if (a == "--quiet")
      cfg.quiet = true;
    else if (a == "--json")
      cfg.json = val();
    else if (a == "--tqd-socket")
      cfg.tqd_socket = val();
    else if (a == "--tqd")
      cfg.tqd_bin = val();
    else if (a == "--redis-socket")
      cfg.redis_socket = val();
    else if (a == "--muxdx-bench")
      cfg.muxdx_bench = val();
    else if (a == "--suite")
      cfg.suites = val();
    else if (a == "--rounds")
      cfg.rounds = atoi(val().c_str());
    else if (a == "--pin")
      cfg.pin = val();
    else if (a == "--no-pinned-pass")
      cfg.pinned_pass = false;
    else if (a == "--round-trips-only")
      cfg.round_trips_only = true;
    else {
      usage();
      *exit_code = a == "--help" || a == "-h" ? 0 : 2;
      return false;
    }
  }
  return true;
}

void pin_to(const std::string &cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const char *s = cpus.c_str(); *s;) {
    char *e;
    long c = strtol(s, &e, 10);
    if (e == s) break;
    CPU_SET(int(c), &set);
    s = *e ? e + 1 : e;
  }
  if (sched_setaffinity(0, sizeof set, &set) != 0) perror("tqbench: sched_setaffinity");
}

int run(int argc, char **argv) {
  Context ctx;
  int code = 0;
  if (!parse_args(argc, argv, ctx.cfg, &code)) return code;
  signal(SIGPIPE, SIG_IGN);
  if (!ctx.cfg.pin.empty()) pin_to(ctx.cfg.pin);

  const char *tmp = getenv("TMPDIR");
  std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/tqbench.XXXXXX";
  if (!mkdtemp(tmpl.data())) {
    perror("tqbench: mkdtemp");
    return 1;
  }
  ctx.dir = tmpl;
  ServerChild server;
  if (!server.start(ctx.dir)) return 1;
  ctx.flood = server.flood();
  catch_signals(ctx.dir);
  int rc = 0;
  if (!server.wait_ready(5000)) {
    fprintf(stderr, "tqbench: the server child did not come up\n");
    rc = 1;
  } else {
    for (const Suite &s : kSuites)
      if (selected(ctx.cfg, s.name)) s.run(ctx);
    if (ctx.cfg.pinned_pass && ctx.cfg.pin.empty()) pinned_pass(ctx);
  }
  server.stop();
  std::error_code ec;
  std::filesystem::remove_all(ctx.dir, ec);
  if (rc) return rc;
  cpu_set_t mask;
  CPU_ZERO(&mask);
  const long usable = sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask) : 0;
  const RunInfo info{sysconf(_SC_NPROCESSORS_ONLN), usable, ctx.cfg.quick, ctx.cfg.pin};
  if (!ctx.cfg.json.empty() && !ctx.rep.write_json(ctx.cfg.json, info)) {
    perror("tqbench: writing the JSON file");
    rc = 1;
  }
  if (!ctx.cfg.quiet) ctx.rep.print(info);
  return rc;
}

}  // namespace
}  // namespace tqbench

int main(int argc, char **argv) {
  // A run of its own for one footprint figure (common/fresh.h).
  if (argc > 1 && strcmp(argv[1], "--footprint") == 0) return tqbench::footprint_main(argc, argv);
  try {
    return tqbench::run(argc, argv);
  } catch (const std::exception &e) {
    fprintf(stderr, "tqbench: %s\n", e.what());
    return 1;
  }
}
