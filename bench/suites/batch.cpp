// One pipelined batch against the same gets made one by one: the time of
// tq_batch_exec with 100 gets against 100 single tq_get_int calls, one
// thread, in alternating blocks on one handle (minimal responder, and tqd
// when it runs).

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tq.h>
#include <tq_batch.h>

#include "common/clients.h"
#include "common/context.h"
#include "common/stats.h"

namespace tqbench {
namespace {

constexpr uint32_t kOps = 100;

// 100 gets of net[1].mtu, either as one batch or one call each.
class Hundred {
 public:
  explicit Hundred(tq_handle *h) : h_(h), ops_(kOps), vals_(kOps) {
    for (uint32_t i = 0; i < kOps; ++i) {
      tq_batch_op &op = ops_[i];
      op = tq_batch_op{};
      op.kind = TQ_BATCH_GET;
      op.table = "net";
      op.row = 1;
      op.field = "mtu";
      op.type = TQ_TYPE_INT;
      op.out = &vals_[i];
    }
  }
  bool batch() { return tq_batch_exec(h_, ops_.data(), kOps) == TQ_ERR_NONE; }
  bool singles() {
    for (uint32_t i = 0; i < kOps; ++i)
      if (tq_get_int(h_, "net", 1, "mtu", &vals_[i]) != TQ_ERR_NONE) return false;
    return true;
  }

 private:
  tq_handle *h_;
  std::vector<tq_batch_op> ops_;
  std::vector<int32_t> vals_;
};

struct Side {
  std::string name;
  std::function<bool()> run;
  std::vector<double> samples;  // one round, ns per 100 gets
  Figure *fig = nullptr;
  bool failed = false;
};

// Runs the two sides in alternating blocks on handle h, one ratio per
// round.
void measure(Context &ctx, const std::string &peer, tq_handle *h, const std::string &key,
             const std::string &goal, double limit) {
  Hundred hundred(h);
  if (!hundred.singles() || !hundred.batch()) {
    ctx.rep.note("batch: 100 gets against the " + peer + " failed; skipped");
    return;
  }
  Side sides[2] = {{"100 single tq_get_int, " + peer, [&] { return hundred.singles(); }, {}},
                   {"tq_batch_exec of 100 gets, " + peer, [&] { return hundred.batch(); }, {}}};
  for (Side &s : sides) s.fig = &ctx.rep.fig("time " + s.name, "us", true);
  const int rounds = ctx.rounds_or(5, 15);
  const int blocks = ctx.quick() ? 2 : 4;
  const int block = ctx.quick() ? 10 : 20;
  for (Side &s : sides)
    for (int i = 0; i < block; ++i) s.run();  // warm-up
  for (int r = 0; r < rounds; ++r) {
    for (Side &s : sides) s.samples.clear();
    for (int b = 0; b < blocks; ++b) {
      for (int k = 0; k < 2; ++k) {
        Side &s = sides[(k + b + r) % 2];
        for (int i = 0; i < block; ++i) {
          const int64_t t0 = now_ns();
          if (!s.run()) s.failed = true;
          s.samples.push_back(double(now_ns() - t0));
        }
      }
    }
    for (Side &s : sides) {
      s.fig->med.push_back(quantile(s.samples, 0.5) / 1000);
      s.fig->p99.push_back(quantile(s.samples, 0.99) / 1000);
    }
    ctx.rep.ratio(key, "batch of 100 gets / 100 single gets (" + peer + ")", goal, limit, true)
        .rounds.push_back(quantile(sides[1].samples, 0.5) / quantile(sides[0].samples, 0.5));
  }
  for (Side &s : sides)
    if (s.failed) s.fig->note = "some calls FAILED";
}

}  // namespace

void suite_batch(Context &ctx) {
  ctx.rep.require("batch100_vs_single100");
  Handle lib(ctx.resp());
  if (!lib.h) {
    ctx.rep.note("batch: cannot connect to the responder; skipped");
    return;
  }
  measure(ctx, "minimal responder", lib.h, "batch100_vs_single100", "<= 0.2", 0.2);
  if (ctx.cfg.tqd_socket.empty()) return;
  Handle tqd(ctx.cfg.tqd_socket);
  if (tqd.h) measure(ctx, "tqd", tqd.h, "batch100_tqd_vs_single100", "", NAN);
}

}  // namespace tqbench
