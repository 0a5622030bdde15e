// What an open handle costs: open and close per second, descriptors,
// threads and resident memory.

#include <malloc.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <tq.h>

#include "common/clients.h"
#include "common/context.h"
#include "common/proc.h"
#include "common/stats.h"

namespace tqbench {
namespace {

// The process's address space (VmSize), KiB.
long vm_kib() {
  FILE *f = fopen("/proc/self/statm", "re");
  if (!f) return -1;
  long size = 0;
  if (fscanf(f, "%ld", &size) != 1) size = -1;
  fclose(f);
  return size * (sysconf(_SC_PAGESIZE) / 1024);
}

void on_ntf(const char *, uint32_t, const char *, void *) {}

// VmSize growth per blocking handle with a subscriber callback and a
// subscription (so its pool thread runs) and one call made, over k handles
// opened in a child process: a fresh process has no cache of ended
// threads' stacks that the handles could take without growing. arenas_max
// is glibc's M_ARENA_MAX for the child (0: its default). NAN on a failure.
double vm_per_handle(const std::string &resp, int k, int arenas_max) {
  int fds[2];
  if (pipe(fds) != 0) return NAN;
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return NAN;
  }
  if (pid == 0) {
    close(fds[0]);
    if (arenas_max != 0) mallopt(M_ARENA_MAX, arenas_max);
    const long v0 = vm_kib();
    bool failed = false;
    std::vector<tq_handle *> hs;
    hs.reserve(size_t(k));
    for (int i = 0; i < k; ++i) {
      tq_handle *h = tq_init_ex(resp.c_str());
      int32_t v;
      if (!h || tq_subscribe_cb(h, on_ntf, nullptr) != TQ_ERR_NONE ||
          tq_subscribe(h, "net", 1) != TQ_ERR_NONE ||
          tq_get_int(h, "net", 1, "mtu", &v) != TQ_ERR_NONE)
        failed = true;
      hs.push_back(h);
    }
    sleep_ns(5000000);
    const double per = failed ? NAN : double(vm_kib() - v0) / k;
    if (write(fds[1], &per, sizeof per) != sizeof per) _exit(1);
    _exit(0);
  }
  close(fds[1]);
  double per = NAN;
  if (read(fds[0], &per, sizeof per) != sizeof per) per = NAN;
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return per;
}

}  // namespace

void suite_handle(Context &ctx) {
  ctx.rep.require("rss_per_handle_kib");
  const std::string resp = ctx.resp();
  const int rounds = ctx.rounds_or(5, 5);
  const int64_t window = ctx.quick() ? 100000000 : 500000000;
  const long base_tasks = count_entries("/proc/self/task");
  Figure &fr = ctx.rep.fig("tq_init_ex + tq_destroy", "k/s", false);
  for (int r = 0; r < rounds; ++r) {
    int64_t t0 = now_ns(), t1;
    long n = 0;
    bool bad = false;
    do {
      tq_handle *h = tq_init_ex(resp.c_str());
      if (!h) {
        bad = true;
        break;
      }
      tq_destroy(h);
      ++n;
      t1 = now_ns();
    } while (t1 - t0 < window);
    if (bad) {
      fr.note = "tq_init_ex FAILED";
      break;
    }
    fr.med.push_back(double(n) * 1e6 / double(t1 - t0));
    tasks_settled(base_tasks, 2000);
  }
  Figure &ffd = ctx.rep.fig("descriptors per open handle", "fds", false);
  Figure &fth = ctx.rep.fig("threads per open handle", "threads", false);
  Figure &frs = ctx.rep.fig("RSS per open handle (100 open, 1 call each)", "KiB", false);
  Figure &fri = ctx.rep.fig("RSS per open handle (100 open, idle)", "KiB", false);
  const int k = 100;
  {  // warm the allocator and the thread stack cache
    std::vector<std::unique_ptr<Handle>> w;
    w.reserve(k);
    for (int i = 0; i < k; ++i) w.push_back(std::make_unique<Handle>(resp));
    for (auto &h : w)
      if (h->h) h->get();
  }
  tasks_settled(base_tasks, 2000);
  for (int r = 0; r < rounds; ++r) {
    sleep_ns(20000000);
    long fd0 = count_entries("/proc/self/fd"), th0 = count_entries("/proc/self/task"),
         rs0 = rss_kib();
    std::vector<tq_handle *> hs;
    hs.reserve(k);
    for (int i = 0; i < k; ++i) hs.push_back(tq_init_ex(resp.c_str()));
    if (std::count(hs.begin(), hs.end(), nullptr)) frs.note = "some tq_init_ex FAILED";
    sleep_ns(5000000);
    long fd1 = count_entries("/proc/self/fd"), th1 = count_entries("/proc/self/task"),
         rs1 = rss_kib();
    for (tq_handle *h : hs) {
      int32_t v;
      if (h) tq_get_int(h, "net", 1, "mtu", &v);
    }
    long rs2 = rss_kib();
    for (tq_handle *h : hs)
      if (h) tq_destroy(h);
    tasks_settled(th0, 2000);
    ffd.med.push_back(double(fd1 - fd0) / k);
    fth.med.push_back(double(th1 - th0) / k);
    fri.med.push_back(double(rs1 - rs0) / k);
    frs.med.push_back(double(rs2 - rs0) / k);
  }
  // Address space per handle with a callback and a subscription: with one
  // malloc arena (glibc's per-thread arenas are its own policy), and with
  // glibc's default as a figure, each in a child process of its own.
  ctx.rep.require("vm_per_blocking_handle_kib");
  Figure &fv =
      ctx.rep.fig("VmSize per blocking handle, callback + subscription, 1 arena", "KiB", false);
  Figure &fva = ctx.rep.fig("VmSize per blocking handle, callback + subscription, glibc arenas",
                            "KiB", false);
  for (int r = 0; r < rounds; ++r) {
    fv.med.push_back(vm_per_handle(resp, 50, 1));
    fva.med.push_back(vm_per_handle(resp, 50, 0));
  }
  for (Figure *f : {&fv, &fva})
    for (double v : f->med)
      if (std::isnan(v)) f->note = "some opens or calls FAILED";
  ctx.rep.key("vm_per_blocking_handle_kib", median(fv.med));
  ctx.rep.goal("VmSize per blocking handle (1 arena), KiB", median(fv.med), "<= 1024",
               median(fv.med) <= 1024);
  ctx.rep.key("vm_per_blocking_handle_arenas_kib", median(fva.med));
  ctx.rep.key("rss_per_handle_kib", median(frs.med));
  ctx.rep.goal("RSS per open handle, KiB", median(frs.med), "<= 64", median(frs.med) <= 64);
  ctx.rep.key("rss_per_idle_handle_kib", median(fri.med));
  ctx.rep.key("fds_per_handle", median(ffd.med));
  ctx.rep.key("threads_per_handle", median(fth.med));
  ctx.rep.key("init_destroy_per_s", median(fr.med) * 1000);
}

}  // namespace tqbench
