// What an open handle costs: open and close per second, and each in a
// fresh process, its address space, resident memory, threads and
// descriptors.

#include <cmath>
#include <string>

#include <tq.h>

#include "common/clients.h"
#include "common/context.h"
#include "common/fresh.h"
#include "common/proc.h"
#include "common/stats.h"

namespace tqbench {

void suite_handle(Context &ctx) {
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
  // What a handle costs, each figure in a fresh process of its own
  // (common/fresh.h): 50 handles, each connected and answered a call, with
  // glibc's default malloc arenas unless the figure says otherwise.
  ctx.rep.require("vm_per_blocking_handle_kib");
  ctx.rep.require("rss_per_blocking_handle_kib");
  const int k = 50;
  struct Row {
    HandleKind kind;
    bool one_arena;
    const char *label;
    const char *prefix;  // of the JSON keys
  };
  const Row rows[] = {
      {HandleKind::kBlocking, false, "blocking handle", "blocking"},
      {HandleKind::kBlockingCb, false, "blocking handle, callback + subscription", "blocking_cb"},
      {HandleKind::kBlockingCb, true,
       "blocking handle, callback + subscription, MALLOC_ARENA_MAX=1", "blocking_cb_1arena"},
      {HandleKind::kBlocking, true, "blocking handle, MALLOC_ARENA_MAX=1", "blocking_1arena"},
  };
  for (const Row &row : rows) {
    Figure &fv =
        ctx.rep.fig(std::string("VmSize per ") + row.label + ", fresh process", "KiB", false);
    Figure &frs =
        ctx.rep.fig(std::string("RSS per ") + row.label + ", fresh process", "KiB", false);
    Figure &fth = ctx.rep.fig(std::string("threads per ") + row.label, "threads", false);
    Figure &ffd = ctx.rep.fig(std::string("descriptors per ") + row.label, "fds", false);
    bool failed = false;
    for (int r = 0; r < rounds; ++r) {
      const Footprint fp = fresh_footprint(row.kind, resp, k, row.one_arena, ctx.dir);
      if (std::isnan(fp.vm_kib)) {
        failed = true;
        continue;
      }
      fv.med.push_back(fp.vm_kib);
      frs.med.push_back(fp.rss_kib);
      fth.med.push_back(fp.threads);
      ffd.med.push_back(fp.fds);
    }
    if (failed) fv.note = "some runs FAILED";
    const std::string p = row.prefix;
    ctx.rep.key("vm_per_" + p + "_handle_kib", median(fv.med));
    ctx.rep.key("rss_per_" + p + "_handle_kib", median(frs.med));
    ctx.rep.key("threads_per_" + p + "_handle", median(fth.med));
    ctx.rep.key("fds_per_" + p + "_handle", median(ffd.med));
  }
  // The address space of a blocking handle in use: the larger of the two,
  // the one with a callback (the one without stays under its own name).
  ctx.rep.key("vm_per_blocking_nocb_handle_kib", ctx.rep.value("vm_per_blocking_handle_kib"));
  const double vm = ctx.rep.value("vm_per_blocking_cb_handle_kib");
  ctx.rep.key("vm_per_blocking_handle_kib", vm);
  ctx.rep.goal("VmSize per blocking handle with a callback, fresh process, glibc arenas, KiB", vm,
               "<= 1024", vm <= 1024);
  const double rss = ctx.rep.value("rss_per_blocking_handle_kib");
  ctx.rep.goal("RSS per blocking handle, fresh process, KiB", rss, "<= 64", rss <= 64);
  ctx.rep.key("init_destroy_per_s", median(fr.med) * 1000);
}

}  // namespace tqbench
