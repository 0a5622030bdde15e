// Notifications: delivery rate and losses under a flood with a trivial
// callback, and round trips on a handle whose callback takes 1 ms.

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <tq.h>

#include "common/clients.h"
#include "common/context.h"
#include "common/stats.h"

namespace tqbench {
namespace {

// Redirects fd 2 into a pipe and counts the lost-notification lines; other
// lines go on to the original standard error.
class StderrTap {
 public:
  // Puts the pipe in place of descriptor 2 and starts the reader. False means the tap is not
  // running and stop() will do nothing.
  bool start() {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return false;
    // Asks for 1 MiB so a burst of lines has room, since a full pipe blocks whoever writes to
    // stderr. The result is ignored: the pipe still works at its old size.
    fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
    fflush(stderr);
    // Starting the search at 3 keeps the copy clear of the standard descriptors 0 to 2.
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0 || dup2(p[1], 2) < 0) {
      close(p[0]);
      close(p[1]);
      return false;
    }
    // Descriptor 2 is now the write end to keep; with this second one left open, the reader would
    // not see the end of the pipe in stop() and the join would hang.
    close(p[1]);
    rd_ = p[0];
    // The thread uses rd_ and saved_ without a lock, so both must be set before it starts.
    thr_ = std::thread([this] { loop(); });
    return true;
  }
  // Must run after a successful start() and before the object goes away, because destroying a
  // joinable std::thread terminates the program. The descriptors are closed after the join, as
  // loop() uses both until it sees the end of the pipe. A second call returns at once.
  void stop() {
    if (rd_ < 0) return;
    fflush(stderr);
    dup2(saved_, 2);  // the pipe's last write end goes away: the reader sees EOF
    thr_.join();
    close(rd_);
    close(saved_);
    rd_ = saved_ = -1;
  }
  uint64_t lost() const { return lost_.load(); }
  uint64_t other_lines() const { return other_.load(); }

 private:
  // Cuts the byte stream into lines. A read can end in the middle of a line, so the tail waits in
  // line until a later read brings its newline.
  void loop() {
    static const char kLost[] = "TQAPI - Lost notification ";
    std::string line;
    std::vector<char> buf(1 << 16);
    for (;;) {
      ssize_t n = read(rd_, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      const char *p = buf.data(), *e = p + n;
      while (p < e) {
        const char *nl = static_cast<const char *>(memchr(p, '\n', size_t(e - p)));
        if (!nl) {
          line.append(p, e);
          break;
        }
        line.append(p, nl);
        if (line.compare(0, sizeof kLost - 1, kLost) == 0) {
          lost_.fetch_add(1, std::memory_order_relaxed);
        } else {
          other_.fetch_add(1, std::memory_order_relaxed);
          line += '\n';
          // Goes to the saved descriptor; writing to stderr here would feed the line back into the
          // pipe.
          ssize_t w = write(saved_, line.data(), line.size());
          (void)w;
        }
        line.clear();
        p = nl + 1;
      }
    }
  }
  int rd_ = -1, saved_ = -1;
  std::thread thr_;
  std::atomic<uint64_t> lost_{0}, other_{0};
};

// Filled by the callback and polled by the suite, hence the atomics. sleep_ns is plain and has to
// be set before the callback is registered.
struct NtfCounter {
  std::atomic<uint64_t> delivered{0};
  std::atomic<int64_t> last_ns{0};
  int64_t sleep_ns = 0;
};

// Counts a notification after the sleep, so one still being handled is not yet delivered.
void on_ntf(const char *, uint32_t, const char *, void *arg) {
  auto *c = static_cast<NtfCounter *>(arg);
  if (c->sleep_ns) sleep_ns(c->sleep_ns);
  c->last_ns.store(now_ns(), std::memory_order_relaxed);
  c->delivered.fetch_add(1, std::memory_order_relaxed);
}

// Waits until delivered + lost == sent (or the bound passes).
bool quiesce(const NtfCounter &c, const StderrTap &tap, uint64_t lost0, uint64_t deliv0,
             int64_t sent, int ms) {
  for (int i = 0; i < ms; ++i) {
    uint64_t d = c.delivered.load() - deliv0, l = tap.lost() - lost0;
    // Going past sent is a mismatch too and ends the wait at once. With 200000 sent, 199990
    // delivered and 10 lost gives true, 199990 and 11 gives false.
    if (int64_t(d + l) >= sent) return int64_t(d + l) == sent;
    sleep_ns(1000000);
  }
  return false;
}

bool trigger_flood(FloodControl *fc, tq_handle *h, int32_t count) {
  // Armed before the request, because the flood may already be running when tq_set_int returns. A
  // refused request clears active again.
  flood_arm(fc);
  if (tq_set_int(h, "__bench", 0, "flood", count) != TQ_ERR_NONE) {
    fc->active.store(0);
    return false;
  }
  return true;
}

}  // namespace

void suite_ntf(Context &ctx) {
  for (const char *k : {"ntf_vs_raw_recv", "ntf_lost"}) ctx.rep.require(k);
  const std::string resp = ctx.resp(), rawp = ctx.raw();
  // Declared before the handles and so destroyed after them, as the callbacks hold pointers to
  // these counters.
  NtfCounter fast, slow;
  slow.sleep_ns = 1000000;
  Handle hf(resp), hs(resp);
  if (!hf.h || !hs.h || tq_subscribe_cb(hf.h, on_ntf, &fast) != TQ_ERR_NONE ||
      tq_subscribe(hf.h, "net", 1) != TQ_ERR_NONE ||
      tq_subscribe_cb(hs.h, on_ntf, &slow) != TQ_ERR_NONE ||
      tq_subscribe(hs.h, "net", 1) != TQ_ERR_NONE) {
    ctx.rep.note("notifications: cannot open or subscribe handles; skipped");
    return;
  }
  StderrTap tap;
  if (!tap.start()) {
    ctx.rep.note("notifications: cannot redirect stderr; skipped");
    return;
  }
  const int rounds = ctx.rounds_or(5, 9);
  const int64_t n = ctx.quick() ? 20000 : 200000;
  uint64_t total_lost = 0, total_sent = 0, total_deliv = 0;
  bool balanced = true;
  Figure &fraw = ctx.rep.fig("ntf raw receive, 1 thread, plain socket", "k/s", false);
  Figure &flib = ctx.rep.fig("ntf delivered, trivial callback", "k/s", false);
  Figure &flost = ctx.rep.fig("ntf lost, trivial callback", "% of sent", false);
  for (int r = 0; r < rounds; ++r) {
    // plain receive of the same flood
    double raw_rate = raw_recv_rate(rawp, n);
    // the library's delivery
    uint64_t lost0 = tap.lost(), deliv0 = fast.delivered.load();
    int64_t t0 = now_ns();
    if (!trigger_flood(ctx.flood, hf.h, int32_t(n))) {
      ctx.rep.note("notifications: flood trigger refused");
      break;
    }
    int64_t sent = wait_flood_end(ctx.flood, 60000);
    bool ok = quiesce(fast, tap, lost0, deliv0, sent, 10000);
    uint64_t d = fast.delivered.load() - deliv0, l = tap.lost() - lost0;
    // The rate ends at the last callback, which keeps the 1 ms polling in quiesce out of it:
    // 200000 delivered in 0.5 s is 400000 per second, shown as 400 k/s.
    int64_t tend = fast.last_ns.load();
    double lib_rate = d ? double(d) * 1e9 / double(tend - t0) : 0;
    if (!ok) balanced = false;
    total_lost += l;
    total_sent += uint64_t(sent);
    total_deliv += d;
    fraw.med.push_back(raw_rate / 1000);
    flib.med.push_back(lib_rate / 1000);
    flost.med.push_back(sent ? 100.0 * double(l) / double(sent) : NAN);
    ctx.rep.ratio("ntf_vs_raw_recv", "ntf delivered/s / raw receive/s", ">= 0.5", 0.5, false)
        .rounds.push_back(lib_rate / raw_rate);
  }
  if (!balanced)
    flib.note = "delivered + lost != sent in some round";
  else
    flib.note = "delivered + lost == sent in every round";
  flost.note = std::to_string(total_lost) + " of " + std::to_string(total_sent) + " lost";
  ctx.rep.key("ntf_lost", double(total_lost));
  ctx.rep.key("ntf_sent", double(total_sent));
  ctx.rep.key("ntf_delivered", double(total_deliv));
  ctx.rep.key("ntf_balanced", balanced ? 1 : 0);
  // Losses themselves are allowed here; the goal is that deliveries and reported losses add up to
  // what was sent.
  ctx.rep.goal("notifications lost and not counted (delivered+lost==sent)", balanced ? 0 : 1, "0",
               balanced);

  // 1 ms callback: round trips on the same handle while a flood runs.
  Figure &fb = ctx.rep.fig("RT tq_get_int, 1 ms-callback handle, idle", "us", true);
  Figure &ff = ctx.rep.fig("RT tq_get_int, 1 ms-callback handle, during flood", "us", true);
  Figure &fs = ctx.rep.fig("ntf delivered, 1 ms callback, during flood", "k/s", false);
  const int calls = ctx.quick() ? 150 : 600;
  uint64_t slow_lost = 0, slow_sent = 0;
  bool slow_bal = true;
  for (int r = 0; r < rounds; ++r) {
    std::vector<double> base, fl;
    Handle &h = hs;
    for (int i = 0; i < calls; ++i) {
      int64_t t0 = now_ns();
      h.get();
      base.push_back(double(now_ns() - t0));
    }
    uint64_t lost0 = tap.lost(), deliv0 = slow.delivered.load();
    // The count of 0 gives this flood no length of its own here: it is ended through the stop flag
    // after the timed calls.
    if (!trigger_flood(ctx.flood, h.h, 0)) break;
    sleep_ns(20000000);  // let the pipe fill
    int64_t tf0 = now_ns();
    for (int i = 0; i < calls; ++i) {
      int64_t t0 = now_ns();
      h.get();
      fl.push_back(double(now_ns() - t0));
    }
    int64_t tf1 = now_ns();
    // Taken before the flood is stopped, so the backlog that drains later stays out of the rate.
    // The divisor below adds the 20 ms sleep, since deliveries were counted from the trigger on:
    // 95 with 80 ms of calls gives 95e6 / 1e8 = 0.95 k/s.
    uint64_t dmid = slow.delivered.load() - deliv0;
    ctx.flood->stop.store(1);
    int64_t sent = wait_flood_end(ctx.flood, 10000);
    if (!quiesce(slow, tap, lost0, deliv0, sent, 10000)) slow_bal = false;
    slow_lost += tap.lost() - lost0;
    slow_sent += uint64_t(sent);
    fb.med.push_back(quantile(base, 0.5) / 1000);
    fb.p99.push_back(quantile(base, 0.99) / 1000);
    ff.med.push_back(quantile(fl, 0.5) / 1000);
    ff.p99.push_back(quantile(fl, 0.99) / 1000);
    fs.med.push_back(double(dmid) * 1e6 / double(tf1 - tf0 + 20000000));
    ctx.rep.ratio("ntf_slow_rt_p50_vs_idle", "RT p50 during 1 ms-callback flood / idle", "", NAN)
        .rounds.push_back(quantile(fl, 0.5) / quantile(base, 0.5));
    ctx.rep.ratio("ntf_slow_rt_p99_vs_idle", "RT p99 during 1 ms-callback flood / idle", "", NAN)
        .rounds.push_back(quantile(fl, 0.99) / quantile(base, 0.99));
    sleep_ns(5000000);
  }
  fs.note = std::to_string(slow_lost) + " of " + std::to_string(slow_sent) + " lost" +
            (slow_bal ? ", all counted" : ", NOT all counted");
  ctx.rep.key("ntf_slow_lost", double(slow_lost));
  ctx.rep.key("ntf_slow_sent", double(slow_sent));
  tq_subscribe(hf.h, "net", 0);
  tq_subscribe(hs.h, "net", 0);
  tap.stop();
}

}  // namespace tqbench
