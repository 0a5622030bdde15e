// What an open handle costs: open and close per second, descriptors,
// threads and resident memory.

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
  ctx.rep.key("rss_per_handle_kib", median(frs.med));
  ctx.rep.goal("RSS per open handle, KiB", median(frs.med), "<= 64", median(frs.med) <= 64);
  ctx.rep.key("rss_per_idle_handle_kib", median(fri.med));
  ctx.rep.key("fds_per_handle", median(ffd.med));
  ctx.rep.key("threads_per_handle", median(fth.med));
  ctx.rep.key("init_destroy_per_s", median(fr.med) * 1000);
}

}  // namespace tqbench
