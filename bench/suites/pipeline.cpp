// Pipelined limits and the batching peers: one socket with 64 requests in
// flight against the raw peer (the limit of an asynchronous client), hiredis
// GETs pipelined 64 deep, and whether a peer that takes every queued packet
// in one recvmmsg and answers in one sendmmsg does better than one recv and
// one send per packet, paired.

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/clients.h"
#include "common/context.h"
#include "common/stats.h"

namespace tqbench {

// Measures how many calls per second a socket carries with 64 requests in flight, and what
// batching at either end changes. The closures built here take a window and return a rate, or NAN
// when a connection is missing; they own their clients through shared pointers, so connections
// stay open over the rounds. run_rate_rounds drives the paths and hands the rates to a callback
// that forms ratios by key. The final loop turns median rates into report keys.
void suite_pipe(Context &ctx) {
  constexpr int kDepth = 64;
  std::vector<RatePath> paths;
  auto pipe = [&](const std::string &socket, bool batch) {
    auto p = std::make_shared<RawPipeline>(socket, kDepth, batch);
    return [p](int64_t w) { return p->ok() ? p->rate(w) : NAN; };
  };
  auto threads = [&](int n, const std::string &socket) {
    // std::function needs a copyable closure and a vector of unique_ptr is not copyable, so the
    // vector sits behind a shared pointer.
    auto hs = std::make_shared<std::vector<std::unique_ptr<Handle>>>();
    for (int i = 0; i < 4; ++i) hs->push_back(std::make_unique<Handle>(socket));
    return [hs, n](int64_t w) {
      // One missing handle rules out the whole path, even with n = 1, where just the first handle
      // is called. NAN is a float, and the cast makes both returns of the lambda double.
      for (auto &h : *hs)
        if (!h->h) return double(NAN);
      bool failed = false;
      double r = run_rate(
          n,
          [&](int i) {
            // Thread i keeps handle i % 4, so 64 threads put 16 on each handle.
            Handle *h = (*hs)[size_t(i % 4)].get();
            return std::function<bool()>([h] { return h->get(); });
          },
          w, &failed);
      return failed ? NAN : r;
    };
  };
  auto raw1 = std::make_shared<RawClient>(ctx.raw());
  paths.push_back({"raw1", "raw ping-pong, 1 thread, beside pipe64", [raw1](int64_t w) {
                     bool failed = false;
                     double r = run_rate(
                         1,
                         [&](int) { return std::function<bool()>([&] { return raw1->call(); }); },
                         w, &failed);
                     return failed ? NAN : r;
                   }});
  paths.push_back(
      {"raw_pipe64", "raw pipe64: 64 in flight on 1 socket (limit)", pipe(ctx.raw(), false)});
  paths.push_back({"raw_pipe64_mmsg", "raw pipe64, batching peer (recvmmsg/sendmmsg)",
                   pipe(ctx.raw_mmsg(), false)});
  paths.push_back(
      {"raw_pipe64_mmsg2", "raw pipe64, batching client and peer", pipe(ctx.raw_mmsg(), true)});
  paths.push_back({"mt1_plain", "tq_get_int, 1 thread, minimal responder", threads(1, ctx.resp())});
  paths.push_back(
      {"mt1_mmsg", "tq_get_int, 1 thread, batching responder", threads(1, ctx.resp_mmsg())});
  paths.push_back({"mt64x4_plain", "tq_get_int, 64 threads, 4 handles, minimal responder",
                   threads(64, ctx.resp())});
  paths.push_back({"mt64x4_mmsg", "tq_get_int, 64 threads, 4 handles, batching responder",
                   threads(64, ctx.resp_mmsg())});
  std::string why;
  // An empty function means no Redis path; the reason, if there is one, becomes a note.
  if (auto redis = redis_pipeline_path(ctx.cfg.redis_socket, kDepth, &why))
    paths.push_back(
        {"redis_pipe64", "hiredis GET pipelined 64 deep, 1 connection", std::move(redis)});
  else if (!why.empty())
    ctx.rep.note("pipe: " + why);
  run_rate_rounds(ctx, paths, [&](const RateOf &at) {
    auto add = [&](const char *key, const std::string &name, const char *a, const char *b) {
      // Rounds without both rates add nothing to the ratio. This also covers a Redis path that was
      // not added, so at has to give NAN for an unknown key.
      if (std::isnan(at(a)) || std::isnan(at(b))) return;
      ctx.rep.ratio(key, name).rounds.push_back(at(a) / at(b));
    };
    add("raw_pipe64_vs_raw1", "raw pipe64 / raw 1-thread ping-pong", "raw_pipe64", "raw1");
    add("raw_pipe64_mmsg_vs_plain", "raw pipe64: batching peer / plain peer", "raw_pipe64_mmsg",
        "raw_pipe64");
    // Divides by the plain peer, not by the batching one, so it shows the gain of both ends
    // together: 1200 k/s over 800 k/s gives 1.5.
    add("raw_pipe64_mmsg2_vs_plain", "raw pipe64: batching client and peer / plain",
        "raw_pipe64_mmsg2", "raw_pipe64");
    add("mt1_mmsg_vs_plain", "tq_get_int 1 thread: batching / minimal responder", "mt1_mmsg",
        "mt1_plain");
    add("mt64x4_mmsg_vs_plain", "tq_get_int 64 threads on 4 handles: batching / minimal",
        "mt64x4_mmsg", "mt64x4_plain");
    add("redis_pipe64_vs_raw_pipe64", "hiredis GET pipelined 64 / raw pipe64", "redis_pipe64",
        "raw_pipe64");
  });
  for (auto &p : paths) {
    // Relies on run_rate_rounds filling a figure of this same name; its median is in k/s, hence
    // the 1000.
    const Figure &f = ctx.rep.fig("calls/s " + p.name, "k/s", false);
    ctx.rep.key(p.key + "_per_s", median(f.med) * 1000);
  }
}

}  // namespace tqbench
