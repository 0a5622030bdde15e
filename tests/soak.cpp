// soak.cpp - tqsoak: long-running load with faults against tqd.
//
// 64 threads (--threads) share 4 handles (--handles) and make a mix of
// gets, sets, field-information queries and table locks on tqd's sample
// schema for --seconds. tqd runs with --drop-every and --close-after, so
// some answers never come (those calls end with TQ_ERR_TIMEOUT, or with
// TQ_ERR_SHUTDOWN when the connection goes first) and every connection is
// cut after a number of requests; a thread that sees TQ_ERR_SHUTDOWN
// destroys and reopens its handle (once per lost connection, with no call
// in progress on it). Every handle subscribes to both tables, so sets keep
// notifications flowing.
//
// Printed: calls made, results by code, reopened handles, error callbacks,
// notifications delivered and reported lost (the library's "TQAPI - Lost
// notification" lines on standard error, counted through a pipe), and the
// process's resident memory, heap in use, descriptors and threads at start
// and end. Exit status 1 when:
//   - descriptors or threads after the run (all handles destroyed, worker
//     and pool threads wound down) exceed those before it;
//   - resident memory at the end of the run exceeds that after the warm-up
//     by more than --rss-bound-kb (default 8192 KiB; not checked in
//     sanitizer builds), or heap in use after the run exceeds that before it
//     by more than 256 KiB;
//   - any call returned TQ_ERR_INVALID or TQ_ERR_UNKNOWN, or none succeeded.
//
// tqd is started from --tqd (default: the one built with this program) on a
// socket in a fresh temporary directory, unless --socket names a running
// daemon.

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "tq.h"
#include "tqd_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  int seconds = 60;
  int threads = 64;
  int handles = 4;
  std::string tqd =
#ifdef TQD_BIN
      TQD_BIN;
#else
      "tqd";
#endif
  std::string socket;  // empty: start tqd
  unsigned drop_every = 101;
  unsigned close_after = 1000;
  long rss_bound_kb = 8192;
};

constexpr size_t kHeapBound = 256 * 1024;

// ---- process figures ------------------------------------------------------

int count_dir(const char *path) {
  int n = 0;
  DIR *d = opendir(path);
  if (d == nullptr) return -1;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') ++n;
  closedir(d);
  return n;
}
int fd_count() {
  return count_dir("/proc/self/fd") - 1;
}
int thread_count() {
  return count_dir("/proc/self/task");
}
long rss_kb() {
  long pages = 0, resident = 0;
  FILE *f = fopen("/proc/self/statm", "r");
  if (f == nullptr) return -1;
  if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
  fclose(f);
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}
size_t heap_in_use() {
  return mallinfo2().uordblks;
}

struct Figures {
  long rss;
  size_t heap;
  int fds, threads;
};
Figures figures() {
  return {rss_kb(), heap_in_use(), fd_count(), thread_count()};
}

// ---- counters -------------------------------------------------------------

std::atomic<long> g_calls{0};
std::atomic<long> g_by_code[TQ_ERR_UNKNOWN + 1];
std::atomic<long> g_reopens{0};
std::atomic<long> g_open_failures{0};
std::atomic<long> g_error_cbs{0};
std::atomic<long> g_delivered{0};
std::atomic<long> g_lost{0};
std::atomic<long> g_other_stderr{0};

void on_error(void *) {
  g_error_cbs.fetch_add(1, std::memory_order_relaxed);
}
void on_notify(const char *, uint32_t, const char *, void *) {
  g_delivered.fetch_add(1, std::memory_order_relaxed);
}

// ---- standard error through a counting pipe --------------------------------

class StderrCounter {
 public:
  void start() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return;
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
    dup2(p[1], 2);
    close(p[1]);
    rd_ = p[0];
    thread_ = std::thread([this] { run(); });
  }
  void stop() {
    if (rd_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);  // the pipe's last write end goes: the reader sees its end
    thread_.join();
    close(rd_);
    close(saved_);
    rd_ = -1;
  }

 private:
  void run() {
    std::string line;
    char buf[8192];
    ssize_t n;
    while ((n = read(rd_, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
          line += buf[i];
          continue;
        }
        if (line.rfind("TQAPI - Lost notification", 0) == 0) {
          g_lost.fetch_add(1, std::memory_order_relaxed);
        } else if (g_other_stderr.fetch_add(1) < 20) {
          line += '\n';
          (void)!write(saved_, line.data(), line.size());
        }
        line.clear();
      }
    }
  }
  int rd_ = -1, saved_ = -1;
  std::thread thread_;
};

// ---- handles --------------------------------------------------------------

// One shared handle. Calls hold `mu` shared; the reopen holds it
// exclusive, so tq_destroy never runs while a call on the handle is in
// progress. Threads that saw the same lost connection queue on `reopen_mu`,
// not on `mu`, so that only one of them waits for the calls in progress.
struct Slot {
  std::shared_mutex mu;
  std::mutex reopen_mu;
  tq_handle *h = nullptr;
  std::atomic<unsigned long> gen{0};
};

tq_handle *open_handle(const std::string &path) {
  tq_handle *h = tq_init_ex(path.c_str());
  if (h == nullptr) {
    g_open_failures.fetch_add(1);
    return nullptr;
  }
  tq_error_cb(h, on_error, nullptr);
  tq_subscribe_cb(h, on_notify, nullptr);
  tq_subscribe(h, "net", 1);
  tq_subscribe(h, "sys", 1);
  return h;
}

// Replaces the handle of generation `gen`, unless another thread already did.
void reopen(Slot &s, unsigned long gen, const std::string &path) {
  std::lock_guard<std::mutex> r(s.reopen_mu);
  if (s.gen.load() != gen) return;
  std::unique_lock<std::shared_mutex> g(s.mu);
  if (s.h != nullptr) tq_destroy(s.h);
  s.h = open_handle(path);
  s.gen.fetch_add(1);
  g_reopens.fetch_add(1);
  if (s.h == nullptr) std::this_thread::sleep_for(10ms);
}

tq_error one_call(tq_handle *h, std::mt19937 &rng) {
  const uint32_t row = rng() % 5;  // row 4 does not exist: TQ_ERR_NOT_FOUND
  switch (rng() % 10) {
    case 0:
    case 1: {
      uint32_t v;
      return tq_get_uint(h, "net", row, "mtu", &v);
    }
    case 2:
      return tq_set_uint(h, "net", row, "mtu", 576 + rng() % 9000);
    case 3: {
      char buf[40];
      return tq_get_ascii(h, "net", row, "hostname", buf, sizeof buf);
    }
    case 4:
      return tq_set_ascii(h, "net", row, "hostname", rng() % 2 ? "eth-soak" : "wlan-soak");
    case 5: {
      int32_t type;
      uint32_t len;
      char values[64];
      return tq_get_fieldinfo(h, "net", row, "mode", &type, &len, values, sizeof values);
    }
    case 6: {
      int32_t type;
      uint32_t len;
      char name[16];
      return tq_get_fieldinfo_byindex(h, "net", row, static_cast<int>(rng() % 12), &type, &len,
                                      name, sizeof name, nullptr, 0);
    }
    case 7: {
      uint8_t mac[6];
      return tq_get_mac(h, "net", row, "mac", mac);
    }
    case 8:
      return tq_set_uint(h, "sys", 0, "counter", rng());
    default: {
      tq_error r = tq_lock_table(h, "sys");
      if (r == TQ_ERR_NONE) r = tq_unlock_table(h, "sys");
      return r;
    }
  }
}

void worker(Slot &s, const std::string &path, Clock::time_point end, unsigned seed) {
  std::mt19937 rng(seed);
  while (Clock::now() < end) {
    unsigned long gen;
    tq_error r;
    {
      std::shared_lock<std::shared_mutex> g(s.mu);
      gen = s.gen.load();
      if (s.h == nullptr) {
        r = TQ_ERR_SHUTDOWN;
      } else {
        r = one_call(s.h, rng);
        g_calls.fetch_add(1, std::memory_order_relaxed);
        g_by_code[r].fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (r == TQ_ERR_SHUTDOWN) reopen(s, gen, path);
  }
}

void print_counts(const char *when, double secs) {
  printf("%s %.0f s: calls %ld", when, secs, g_calls.load());
  for (int c = 0; c <= TQ_ERR_UNKNOWN; ++c)
    if (g_by_code[c].load())
      printf(", %s %ld", tq_error_string(static_cast<tq_error>(c)), g_by_code[c].load());
  printf(
      "; reopened %ld (failed opens %ld), error callbacks %ld; notifications delivered %ld, "
      "lost %ld\n",
      g_reopens.load(), g_open_failures.load(), g_error_cbs.load(), g_delivered.load(),
      g_lost.load());
  fflush(stdout);
}

void print_figures(const char *label, const Figures &f) {
  printf("%-24s rss %ld KiB, heap in use %zu B, descriptors %d, threads %d\n", label, f.rss, f.heap,
         f.fds, f.threads);
}

bool parse_args(int argc, char **argv, Options &o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char *name) -> const char * {
      if (i + 1 >= argc) {
        fprintf(stderr, "tqsoak: %s needs a value\n", name);
        return nullptr;
      }
      return argv[++i];
    };
    const char *v = nullptr;
    if (a == "--seconds" && (v = value("--seconds"))) {
      o.seconds = atoi(v);
    } else if (a == "--threads" && (v = value("--threads"))) {
      o.threads = atoi(v);
    } else if (a == "--handles" && (v = value("--handles"))) {
      o.handles = atoi(v);
    } else if (a == "--tqd" && (v = value("--tqd"))) {
      o.tqd = v;
    } else if (a == "--socket" && (v = value("--socket"))) {
      o.socket = v;
    } else if (a == "--drop-every" && (v = value("--drop-every"))) {
      o.drop_every = static_cast<unsigned>(atoi(v));
    } else if (a == "--close-after" && (v = value("--close-after"))) {
      o.close_after = static_cast<unsigned>(atoi(v));
    } else if (a == "--rss-bound-kb" && (v = value("--rss-bound-kb"))) {
      o.rss_bound_kb = atol(v);
    } else {
      fprintf(stderr,
              "usage: tqsoak [--seconds N] [--threads N] [--handles N] [--tqd PATH | --socket "
              "PATH]\n              [--drop-every N] [--close-after N] [--rss-bound-kb N]\n");
      return false;
    }
  }
  return o.seconds > 0 && o.threads > 0 && o.handles > 0;
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (!parse_args(argc, argv, o)) return 2;
  signal(SIGPIPE, SIG_DFL);  // the library must never raise it

  std::unique_ptr<tqtest::TqdProcess> d;
  std::string path = o.socket;
  if (path.empty()) {
    std::vector<std::string> faults;
    if (o.drop_every) faults.insert(faults.end(), {"--drop-every", std::to_string(o.drop_every)});
    if (o.close_after)
      faults.insert(faults.end(), {"--close-after", std::to_string(o.close_after)});
    d = std::make_unique<tqtest::TqdProcess>(faults, o.tqd);
    if (!d->ready()) {
      fprintf(stderr, "tqsoak: could not start %s: %s\n", o.tqd.c_str(), d->errors().c_str());
      return 2;
    }
    path = d->path();
  }
  printf("tqsoak: %d threads on %d handles for %d s against %s (drop every %u, close after %u)\n",
         o.threads, o.handles, o.seconds, path.c_str(), o.drop_every, o.close_after);

  StderrCounter err;
  err.start();
  std::vector<Slot> slots(static_cast<size_t>(o.handles));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(o.threads));
  const Figures before = figures();

  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::seconds(o.seconds);
  for (auto &s : slots) s.h = open_handle(path);
  for (int i = 0; i < o.threads; ++i)
    threads.emplace_back(worker, std::ref(slots[static_cast<size_t>(i % o.handles)]),
                         std::cref(path), end, 1000u + static_cast<unsigned>(i));

  const auto warm_at = t0 + std::chrono::seconds(std::max(1, std::min(5, o.seconds / 10)));
  Figures warm{}, last{};
  bool have_warm = false;
  auto next_report = t0 + 10s;
  while (Clock::now() < end) {
    std::this_thread::sleep_for(100ms);
    const auto now = Clock::now();
    if (!have_warm && now >= warm_at) {
      warm = figures();
      have_warm = true;
    }
    if (now >= end - 500ms) last = figures();
    if (now >= next_report) {
      print_counts("after", std::chrono::duration<double>(now - t0).count());
      next_report += 10s;
    }
  }
  if (!have_warm) warm = figures();
  if (last.rss == 0) last = figures();
  for (auto &t : threads) t.join();
  for (auto &s : slots)
    if (s.h != nullptr) tq_destroy(s.h);

  // Worker and pool threads wind down on their own after tq_destroy.
  Figures after = figures();
  for (int i = 0; i < 200 && (after.threads > before.threads || after.fds > before.fds); ++i) {
    std::this_thread::sleep_for(50ms);
    after = figures();
  }
  err.stop();
  d.reset();

  print_counts("end", std::chrono::duration<double>(Clock::now() - t0).count());
  if (g_other_stderr.load() > 0)
    printf("other lines on standard error: %ld (first 20 shown)\n", g_other_stderr.load());
  print_figures("start:", before);
  print_figures("after warm-up:", warm);
  print_figures("end of run:", last);
  print_figures("after teardown:", after);

  int failed = 0;
  auto check = [&](bool ok, const char *what) {
    if (!ok) {
      printf("FAIL: %s\n", what);
      failed = 1;
    }
  };
  check(after.fds <= before.fds, "descriptors grew");
  check(after.threads <= before.threads, "threads grew");
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The sanitizer's own quarantine and shadow memory grow with the run.
  printf("resident memory not checked in a sanitizer build\n");
#else
  check(last.rss - warm.rss <= o.rss_bound_kb, "resident memory grew beyond the bound");
#endif
  check(after.heap <= before.heap + kHeapBound, "heap in use grew beyond 256 KiB");
  check(g_by_code[TQ_ERR_INVALID].load() == 0, "calls returned TQ_ERR_INVALID");
  check(g_by_code[TQ_ERR_UNKNOWN].load() == 0, "calls returned TQ_ERR_UNKNOWN");
  check(g_by_code[TQ_ERR_NONE].load() > 0, "no call succeeded");
  printf("tqsoak: %s (resident growth bound %ld KiB after warm-up)\n", failed ? "FAILED" : "ok",
         o.rss_bound_kb);
  return failed;
}
