// The event-loop client under seeded random schedules, checked against a
// model of what every callback must see.
//
// One handle talks to a scripted daemon that runs on the test's thread (it
// answers only when the schedule says so), and time is the test's own
// clock through the client's internal clock hook, so a schedule replays
// exactly from its seed. A schedule interleaves requests of every kind,
// answers in any order, late and duplicate answers, answers nobody asked
// for, junk, value changes with notifications, connection losses (values
// change while down), cancels, watches and unwatches, calls from inside
// callbacks and a close from inside each kind of callback. After every step
// the model's rules are checked:
//   - every accepted request's callback runs exactly once, with a status
//     the model allows and the daemon's answer to that very request;
//   - no callback runs once the handle is gone;
//   - a deadline is never left behind: a loop that waits only on the
//     descriptor completes a request within a millisecond of its deadline;
//   - a watch's last callback comes exactly once, and after a quiet spell
//     every live watch has delivered the daemon's current value;
//   - the daemon never sees more outstanding requests than the handle may
//     have on the socket.
// The daemon is an adversary, as a real one can be: it takes each value
// when a request arrives, not when it answers (so answers can be stale),
// applies a set, lock, unlock, subscribe or unsubscribe on arrival also
// when the client cancels it right after writing it, and the reconnect
// delay is sometimes longer than the deadlines.
//
// Each step draws its choices from its own seed (the schedule's seed and
// the step's number), so a step can be left out and the others stay as
// they were: a failing schedule is shrunk to the shortest prefix that
// fails, then by leaving out steps while it still fails, and printed with
// what replays it: TQ_MODEL_SEED=<seed> [TQ_MODEL_STEPS=<n>]
// [TQ_MODEL_KEEP=<i,j,...>] (TQ_MODEL_TRACE=1 prints its events).
// TQ_MODEL_SCHEDULES=<n> runs more, from TQ_MODEL_FIRST; TQ_MODEL_LEGACY=1
// runs the schedules of the earlier, friendlier daemon (one random stream,
// values taken when answered). A schedule that crashes the program or
// makes no step for TQ_MODEL_HANG_SECONDS (default 60) is named on stderr
// before the program ends, in every build.

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#define TQ_MODEL_HAVE_SANITIZER 1
#endif

#include "async/tqasync_int.h"
#include "async/tqasync_state_int.h"
#include "base/tqstatus_int.h"
#include "support/listener.h"
#include "support/pdus.h"
#include "tq.h"
#include "tq_async.h"

namespace {

using tqtest::Bytes;

bool passed(int32_t when, int32_t now) {
  return static_cast<int32_t>(static_cast<uint32_t>(when) - static_cast<uint32_t>(now)) <= 0;
}
int32_t plus(int32_t t, uint32_t ms) {
  return static_cast<int32_t>(static_cast<uint32_t>(t) + ms);
}

constexpr const char *kTables[] = {"t0", "t1"};
constexpr const char *kWatchFields[] = {"w0", "w1"};

enum class Mode { kAdversary, kLegacy };

// Steps 0 to n-1.
std::vector<uint32_t> first_steps(size_t n) {
  std::vector<uint32_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = static_cast<uint32_t>(i);
  return v;
}

// The seed of one step of a schedule (splitmix64).
uint64_t step_seed(uint64_t seed, uint64_t step) {
  uint64_t z = seed * 0x9E3779B97F4A7C15ull + step + 1;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}
constexpr uint64_t kSetupStep = ~0ull, kSettleStep = ~0ull - 1;

void name_schedule_running(uint64_t seed, const std::vector<uint32_t> &steps, Mode mode);
void step_made();
extern bool g_break_rule;

// One listening socket for every schedule of the process (a directory and
// a socket file less to make and remove each time); each schedule first
// drops the connections an earlier one left in its backlog, so that it
// runs the same alone or after others.
tqtest::TempListener &shared_listener() {
  static tqtest::TempListener l{"tqmodel"};
  return l;
}

class Sim {
 public:
  Sim(uint64_t seed, std::vector<uint32_t> steps, Mode mode)
      : rng_(seed), seed_(seed), steps_(std::move(steps)), mode_(mode) {}
  Sim(uint64_t seed, size_t steps, Mode mode = Mode::kAdversary)
      : Sim(seed, first_steps(steps), mode) {}
  ~Sim() {
    if (a_ != nullptr) tq_async_close(a_);
    tq_async_set_clock(nullptr);
    if (conn_ >= 0) close(conn_);
  }

  // Runs the schedule; empty when every rule held, else the first broken
  // one.
  std::string run() {
    name_schedule_running(seed_, steps_, mode_);
    for (pollfd lp{listener_.fd(), POLLIN, 0}; poll(&lp, 1, 0) > 0;) {
      int left = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
      if (left < 0) break;
      close(left);
    }
    if (adversary()) rng_.seed(step_seed(seed_, kSetupStep));
    // Start near the wrap of the 32-bit clock, so that it wraps within
    // some schedules.
    now_ = static_cast<int32_t>(0x7FFF0000u + static_cast<uint32_t>(rng_() % 0x20000u));
    tq_async_clock c{};
    now64_ = now_;
    c.now = [](void *arg) { return static_cast<Sim *>(arg)->now64_; };
    c.arm = [](void *arg, int32_t when) {
      Sim *s = static_cast<Sim *>(arg);
      s->armed_ = true;
      s->armed_when_ = when;
    };
    c.arg = this;
    tq_async_set_clock(&c);

    reconnect_ = pick(3) != 0;
    tq_async_options o;
    tq_async_options_init(&o);
    o.path = listener_.path().c_str();
    o.timeout_ms = 50 + static_cast<uint32_t>(pick(400));
    o.max_in_flight = 1 + static_cast<uint32_t>(pick(4));
    if (reconnect_) {
      o.reconnect_min_ms = 10 + static_cast<uint32_t>(pick(50));
      // Now and then longer than a deadline: requests queued while the
      // handle waits time out before it connects again.
      if (adversary() && pick(2) == 0)
        o.reconnect_min_ms = o.timeout_ms + static_cast<uint32_t>(pick(2 * o.timeout_ms));
      o.reconnect_max_ms = o.reconnect_min_ms * 8;
    }
    o.state_cb = on_state;
    o.state_arg = this;
    timeout_ = o.timeout_ms;
    in_flight_ = o.max_in_flight;
    tq_error err = TQ_ERR_UNKNOWN;
    a_ = tq_async_open(&o, &err);
    if (a_ == nullptr) return fail("open failed: " + std::to_string(err));
    tq_async_on_notify(a_, on_notify, this);
    for (const char *t : kTables)
      for (uint32_t row = 0; row < 2; row++)
        for (const char *f : kWatchFields) store_[key(t, row, f)] = "init";

    for (size_t i = 0; i < steps_.size() && failure_.empty() && a_ != nullptr; i++) {
      if (adversary()) rng_.seed(step_seed(seed_, steps_[i]));
      step_made();
      note("step " + std::to_string(steps_[i]));
      if (g_break_rule) {
        g_break_rule = false;
        fail("a rule broken from outside the schedule");
        break;
      }
      step();
    }
    if (adversary()) rng_.seed(step_seed(seed_, kSettleStep));
    if (failure_.empty() && a_ != nullptr) settle_and_check();
    if (failure_.empty() && a_ != nullptr) {
      tq_async *a = a_;
      closing_ = true;
      tq_async_close(a);
      handle_gone();
    }
    return failure_;
  }

  // What the run did, as TQ_MODEL_TRACE=1 prints it.
  const std::string &trace() const { return trace_; }

 private:
  struct Req {
    tq_async_op op;
    std::string tag;  // what names it to the daemon
    int32_t deadline;
    bool cancelled = false;
    bool may_shutdown = false;  // a loss or close happened since it was made
    bool done = false;
    bool answered = false;  // the daemon sent its answer
    tq_error answer = TQ_ERR_NONE;
    std::string value;
  };
  // A request the daemon holds: in adversary mode its outcome (result,
  // value) is decided when it arrives.
  struct Held {
    muxdx_pdu p;
    bool decided = false;
    uint8_t result = MUXDX_RES_OK;
    std::string value;
  };
  struct Watch {
    std::string k;
    bool live = true;  // not unwatched, not ended
    int finals = 0;
    bool delivered = false;
    tq_error last = TQ_ERR_NONE;
    std::string value;
    tq_error final_expected = TQ_ERR_NONE;
  };

  static std::string key(const char *t, uint32_t row, const char *f) {
    return std::string(t) + "/" + std::to_string(row) + "/" + f;
  }
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  bool adversary() const { return mode_ == Mode::kAdversary; }

  // What names a request to the model: the tag it carries.
  std::string tag_of(const muxdx_pdu &p) const {
    if (p.kind == MUXDX_PDU_LOCK)
      return adversary() ? std::string(p.flag ? "L:" : "U:") + p.table : std::string(p.table);
    if (p.kind == MUXDX_PDU_SET && adversary())
      return std::string(reinterpret_cast<const char *>(p.value), p.value_len);
    return p.field;
  }

  // TQ_MODEL_TRACE=1 prints what happens, for a replayed seed. Every run
  // keeps it too (trace()), for a failure that a replay does not show.
  void note(const std::string &what) {
    static const bool on = getenv("TQ_MODEL_TRACE") != nullptr;
    char at[16];
    snprintf(at, sizeof at, "  [%u] ", static_cast<unsigned>(now_));
    trace_ += at;
    trace_ += what;
    trace_ += '\n';
    if (on) fprintf(stderr, "%s%s\n", at, what.c_str());
  }

  std::string fail(const std::string &why) {
    if (failure_.empty()) failure_ = why;
    return failure_;
  }

  // ---- callbacks --------------------------------------------------------------

  static void on_reply(tq_async *a, const tq_async_reply *r, void *arg) {
    static_cast<Sim *>(arg)->reply(a, r);
  }
  static void on_watch(tq_async *a, const tq_async_reply *r, void *arg) {
    static_cast<Sim *>(arg)->watch(a, r);
  }
  static void on_state(tq_async *a, tq_async_state st, int reason, void *arg) {
    Sim *s = static_cast<Sim *>(arg);
    if (s->check_alive(a, "state")) return;
    s->note("state " + std::to_string(st) + " reason " + std::to_string(reason));
    if (st == TQ_ASYNC_CONNECTED) s->connected_ = true;
    if (st == TQ_ASYNC_DISCONNECTED) {
      s->connected_ = false;
      s->unseen_close_ = false;
      if (!s->reconnect_) {
        s->down_ = true;
        for (auto &[id, w] : s->watches_)
          if (w.live) {
            w.live = false;
            w.final_expected = TQ_ERR_SHUTDOWN;
          }
      }
    }
    s->maybe_close(a, 3);
  }
  static void on_notify(tq_async *a, const char *, uint32_t, const char *, void *arg) {
    Sim *s = static_cast<Sim *>(arg);
    if (s->check_alive(a, "notify")) return;
    s->maybe_act(a);
    s->maybe_close(a, 2);
  }

  bool check_alive(tq_async *a, const char *what) {
    if (a_ == nullptr || a != a_) {
      fail(std::string(what) + " callback after the handle is gone");
      return true;
    }
    return false;
  }

  void reply(tq_async *a, const tq_async_reply *r) {
    if (check_alive(a, "reply")) return;
    auto it = reqs_.find(r->id);
    if (it == reqs_.end()) {
      fail("reply for unknown id " + std::to_string(r->id));
      return;
    }
    Req &q = it->second;
    std::string who = "request " + std::to_string(r->id) + " (" + q.tag + ")";
    note(who + " -> status " + std::to_string(r->status));
    if (q.done) {
      fail(who + ": callback ran twice");
      return;
    }
    q.done = true;
    if (r->op != q.op) fail(who + ": wrong op");
    tq_error st = r->status;
    if (q.cancelled) {
      if (st != TQ_ERR_CANCELLED) fail(who + ": cancelled but got " + std::to_string(st));
    } else if (st == TQ_ERR_TIMEOUT) {
      if (!passed(q.deadline, now_)) fail(who + ": timed out before its deadline");
    } else if (st == TQ_ERR_SHUTDOWN) {
      if (!q.may_shutdown && !closing_) fail(who + ": shut down without a loss or close");
    } else if (st == TQ_ERR_CANCELLED) {
      fail(who + ": cancelled without a cancel");
    } else {
      if (!q.answered) {
        fail(who + ": status " + std::to_string(st) + " without an answer");
      } else if (st != q.answer) {
        fail(who + ": status " + std::to_string(st) + ", the daemon said " +
             std::to_string(q.answer));
      } else if (q.op == TQ_ASYNC_GET && st == TQ_ERR_NONE &&
                 std::string(reinterpret_cast<const char *>(r->value.data), r->value.len) !=
                     q.value) {
        fail(who + ": another request's value");
      }
    }
    maybe_act(a);
    maybe_close(a, 0);
  }

  void watch(tq_async *a, const tq_async_reply *r) {
    if (check_alive(a, "watch")) return;
    auto it = watches_.find(r->id);
    if (it == watches_.end()) {
      fail("watch callback for unknown id");
      return;
    }
    Watch &w = it->second;
    std::string who = "watch " + std::to_string(r->id) + " (" + w.k + ")";
    if (w.finals > 0) {
      fail(who + ": callback after its last");
      return;
    }
    std::string v(reinterpret_cast<const char *>(r->value.data), r->value.len);
    note(who + " -> status " + std::to_string(r->status) + " '" + v + "'");
    bool final = r->status == TQ_ERR_CANCELLED ||
                 (r->status == TQ_ERR_SHUTDOWN && (closing_ || !reconnect_));
    if (final) {
      w.finals++;
      if (w.live && r->status == TQ_ERR_CANCELLED) fail(who + ": cancelled while live");
      if (!w.live && w.final_expected != r->status)
        fail(who + ": last status " + std::to_string(r->status));
      w.live = false;
    } else {
      if (!w.live) fail(who + ": a value after it was unwatched");
      if (w.delivered && w.last == r->status && (r->status != TQ_ERR_NONE || v == w.value))
        fail(who + ": the same delivery twice");
      w.delivered = true;
      w.last = r->status;
      w.value = v;
    }
    if (!final) maybe_act(a);
    maybe_close(a, 1);
  }

  // A call from inside a callback, now and then.
  void maybe_act(tq_async *a) {
    if (closing_ || pick(4) != 0) return;
    switch (pick(3)) {
      case 0:
        make_request(a);
        break;
      case 1:
        cancel_one(a);
        break;
      default:
        watch_or_unwatch(a);
        break;
    }
  }

  // Closes from inside a callback of the kind chosen: 0 reply, 1 watch,
  // 2 notification, 3 state.
  void maybe_close(tq_async *a, int kind) {
    if (closing_ || close_in_ != kind) return;
    closing_ = true;
    for (auto &[id, q] : reqs_) q.may_shutdown = true;
    for (auto &[id, w] : watches_)
      if (w.live) {
        w.live = false;
        w.final_expected = TQ_ERR_SHUTDOWN;
      }
    tq_async_close(a);
    // Calls made while the close runs are refused.
    tq_error e = tq_async_get(a, "t0", 0, "x", on_reply, this, nullptr);
    if (e != TQ_ERR_SHUTDOWN) fail("a request accepted after close: " + std::to_string(e));
  }

  // ---- the application's calls ------------------------------------------------

  // The id of the request made, 0 when none was accepted.
  tq_async_id make_request(tq_async *a) {
    uint64_t n = next_tag_++;
    std::string tag = "q" + std::to_string(n);
    std::string daemon_tag;  // what the daemon knows it by, when not tag
    tq_async_id id = 0;
    tq_error e;
    tq_async_op op;
    switch (pick(6)) {
      case 0:
        op = TQ_ASYNC_GET;
        e = tq_async_get(a, "t0", 0, tag.c_str(), on_reply, this, &id);
        break;
      case 1: {
        op = TQ_ASYNC_SET;
        tq_async_value v;
        tq_async_value_string(&v, tag.c_str());
        if (adversary() && pick(2) == 0) {
          // A watched field: the daemon changes it when the set arrives.
          const char *t = kTables[pick(2)];
          uint32_t row = static_cast<uint32_t>(pick(2));
          e = tq_async_set(a, t, row, kWatchFields[pick(2)], &v, on_reply, this, &id);
        } else {
          e = tq_async_set(a, "t1", 1, tag.c_str(), &v, on_reply, this, &id);
        }
        break;
      }
      case 2:
        op = TQ_ASYNC_FIELDINFO;
        e = tq_async_fieldinfo(a, "t0", 0, tag.c_str(), on_reply, this, &id);
        break;
      case 3:
        op = TQ_ASYNC_LOCK;
        tag = "L" + std::to_string(n);
        e = tq_async_lock(a, tag.c_str(), on_reply, this, &id);
        if (adversary()) {
          daemon_tag = "L:" + tag;
          if (e == TQ_ERR_NONE) lock_names_.push_back(tag);
        }
        break;
      case 4:
        op = TQ_ASYNC_UNLOCK;
        tag = "L" + std::to_string(n);
        if (adversary() && !lock_names_.empty() && pick(3) != 0) {
          // A lock taken before; each once, so that its tag names one
          // request.
          size_t at = pick(lock_names_.size());
          tag = lock_names_[at];
          lock_names_.erase(lock_names_.begin() + static_cast<long>(at));
        }
        e = tq_async_unlock(a, tag.c_str(), on_reply, this, &id);
        if (adversary()) daemon_tag = "U:" + tag;
        break;
      default: {
        bool on = pick(2) != 0;
        op = on ? TQ_ASYNC_SUBSCRIBE : TQ_ASYNC_UNSUBSCRIBE;
        tag = kTables[pick(2)];
        e = tq_async_subscribe(a, tag.c_str(), on, on_reply, this, &id);
        break;
      }
    }
    if (e == TQ_ERR_SHUTDOWN && lost_ && !reconnect_) down_ = true;  // it noticed the loss
    if (closing_ || down_) {
      if (e != TQ_ERR_SHUTDOWN) fail("request accepted while closing or down");
      return 0;
    }
    if (e != TQ_ERR_NONE) {
      fail("request refused: " + std::to_string(e));
      return 0;
    }
    Req q;
    q.op = op;
    q.tag = tag;
    q.deadline = plus(now_, timeout_);
    // Made after a loss without reconnect (from a callback while the
    // handle reads what the daemon sent before it closed): it ends with
    // the handle. Made before the handle has read a close: it may be
    // written to the closed connection and end with it.
    q.may_shutdown = (lost_ && !reconnect_) || unseen_close_;
    if (op == TQ_ASYNC_SUBSCRIBE || op == TQ_ASYNC_UNSUBSCRIBE) {
      // Answered by the daemon or by the handle itself (an unsubscribe a
      // watch still needs): always with success here.
      q.answered = true;
      q.answer = TQ_ERR_NONE;
    }
    reqs_[id] = q;
    note("request " + std::to_string(id) + " " + tag + " op " + std::to_string(op));
    if (op != TQ_ASYNC_SUBSCRIBE && op != TQ_ASYNC_UNSUBSCRIBE)
      by_tag_[daemon_tag.empty() ? tag : daemon_tag] = id;
    return id;
  }

  void cancel_one(tq_async *a) {
    std::vector<tq_async_id> open;
    for (auto &[id, q] : reqs_)
      if (!q.done && !q.cancelled) open.push_back(id);
    if (open.empty()) return;
    cancel_id(a, open[pick(open.size())]);
  }

  // Cancels one of the requests the daemon holds (written, so the daemon
  // applies it all the same).
  void cancel_held(tq_async *a) {
    std::vector<tq_async_id> held;
    for (const Held &h : pending_) {
      auto it = by_tag_.find(tag_of(h.p));
      if (it != by_tag_.end() && !reqs_[it->second].done && !reqs_[it->second].cancelled)
        held.push_back(it->second);
    }
    if (!held.empty()) cancel_id(a, held[pick(held.size())]);
  }

  void cancel_id(tq_async *a, tq_async_id id) {
    tq_error e = tq_async_cancel(a, id);
    note("cancel " + std::to_string(id) + " -> " + std::to_string(e));
    if (e == TQ_ERR_NONE) {
      reqs_[id].cancelled = true;
      if (!closing_ && !(armed_ && passed(armed_when_, now_)))
        fail("a cancelled request's callback is due but the descriptor is not readable");
    } else if (e != TQ_ERR_NOT_FOUND) {
      fail("cancel of a pending request: " + std::to_string(e));
    } else if (Req &q = reqs_[id];
               !closing_ && !q.may_shutdown && !q.answered && !passed(q.deadline, now_)) {
      // Not found is right only for a request whose end is already
      // decided (answered, timed out, lost) and whose callback is due.
      fail("cancel of a request whose end is not decided: not found");
    }
  }

  void watch_or_unwatch(tq_async *a) {
    std::vector<tq_async_id> live;
    for (auto &[id, w] : watches_)
      if (w.live) live.push_back(id);
    if (!live.empty() && pick(3) == 0) {
      tq_async_id id = live[pick(live.size())];
      tq_error e = tq_async_unwatch(a, id);
      if (e != TQ_ERR_NONE) {
        fail("unwatch of a live watch: " + std::to_string(e));
        return;
      }
      note("unwatch " + std::to_string(id));
      watches_[id].live = false;
      watches_[id].final_expected = TQ_ERR_CANCELLED;
      return;
    }
    if (live.size() >= 6) return;
    const char *t = kTables[pick(2)];
    uint32_t row = static_cast<uint32_t>(pick(2));
    const char *f = kWatchFields[pick(2)];
    tq_async_id id = 0;
    tq_error e = tq_async_watch(a, t, row, f, on_watch, this, &id);
    if (e == TQ_ERR_SHUTDOWN && lost_ && !reconnect_) down_ = true;
    if (closing_ || down_) {
      if (e != TQ_ERR_SHUTDOWN) fail("watch accepted while closing or down");
      return;
    }
    if (e != TQ_ERR_NONE) {
      fail("watch refused: " + std::to_string(e));
      return;
    }
    note("watch " + std::to_string(id) + " " + key(t, row, f));
    Watch w;
    w.k = key(t, row, f);
    watches_[id] = w;
  }

  // ---- the daemon ------------------------------------------------------------

  void accept_pending() {
    for (;;) {
      pollfd lp{listener_.fd(), POLLIN, 0};
      if (poll(&lp, 1, 0) <= 0) return;
      int fd = accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return;
      if (conn_ >= 0) close(conn_);  // the client left that one
      conn_ = fd;
      pending_.clear();
      subscribed_.clear();
      locks_.clear();
    }
  }

  // Reads every request that came in.
  void daemon_read() {
    accept_pending();
    if (conn_ < 0) return;
    for (;;) {
      uint8_t buf[2048];
      ssize_t n = recv(conn_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        if (n == 0) {
          close(conn_);
          conn_ = -1;
          pending_.clear();
        }
        return;
      }
      muxdx_pdu p;
      if (muxdx_parse_pdu(buf, static_cast<uint32_t>(n), &p) != 0) {
        fail("the client sent a packet that does not parse");
        return;
      }
      Held h;
      h.p = p;
      // The daemon handles requests in the order they come; only the
      // answers wait.
      if (p.kind == MUXDX_PDU_SUBSCRIBE) {
        if (p.flag)
          subscribed_.insert(p.table);
        else
          subscribed_.erase(p.table);
      }
      if (adversary()) arrive(h);
      pending_.push_back(h);
      note("daemon got kind " + std::to_string(p.kind) + " " + p.table + " " + p.field +
           " cookie " + std::to_string(p.cookie) + " flag " + std::to_string(p.flag));
      // A request whose caller no longer waits (cancelled, timed out)
      // gives up its place on the socket at once: count those of the
      // application's requests that are surely still waited for.
      size_t outstanding = 0;
      for (const Held &q : pending_) {
        auto it = by_tag_.find(tag_of(q.p));
        outstanding +=
            it != by_tag_.end() && !reqs_[it->second].done && !reqs_[it->second].cancelled;
      }
      if (outstanding > in_flight_)
        fail("the daemon sees " + std::to_string(outstanding) + " outstanding requests");
    }
  }

  void send_packet(const Bytes &b) {
    if (conn_ < 0 || b.empty()) return;
    (void)send(conn_, b.data(), b.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  void notify_change(const char *t, uint32_t row, const char *f) {
    if (subscribed_.count(t) == 0) return;
    send_packet(tqtest::encode(tqtest::notify_pdu(t, row, pick(3) == 0 ? "" : f)));
  }

  uint8_t some_failure() { return pick(2) ? MUXDX_RES_NOT_FOUND : MUXDX_RES_ERROR; }

  // A request arrives: its outcome is decided now, and what it changes
  // changes now, whatever becomes of it in the client.
  void arrive(Held &h) {
    const muxdx_pdu &p = h.p;
    h.decided = true;
    switch (p.kind) {
      case MUXDX_PDU_GET:
        if (p.field[0] == 'w') {
          h.value = store_[key(p.table, p.row, p.field)];
        } else {
          h.value = std::string(p.field) + "@" + std::to_string(p.cookie);
          if (pick(5) == 0) h.result = some_failure();
        }
        break;
      case MUXDX_PDU_SET:
        if (pick(5) == 0) {
          h.result = some_failure();
        } else if (p.field[0] == 'w') {
          store_[key(p.table, p.row, p.field)] = tag_of(p);
          notify_change(p.table, p.row, p.field);
        }
        break;
      case MUXDX_PDU_INFO:
        if (pick(5) == 0) h.result = some_failure();
        break;
      case MUXDX_PDU_LOCK:
        if (p.flag == 0)
          h.result = locks_.erase(p.table) != 0 ? MUXDX_RES_OK : MUXDX_RES_NOT_FOUND;
        else if (pick(5) == 0)
          h.result = MUXDX_RES_ERROR;
        else
          locks_.insert(p.table);
        break;
      default:
        break;
    }
  }

  // Answers pending request i.
  void answer(size_t i, bool ok_only = false) {
    Held h = pending_[i];
    const muxdx_pdu &p = h.p;
    pending_.erase(pending_.begin() + static_cast<long>(i));
    uint8_t result = h.result;
    if (!h.decided && !ok_only && pick(5) == 0) result = some_failure();
    muxdx_pdu rsp = tqtest::response_to(p, result);
    std::string tag;
    std::string value = h.value;
    switch (p.kind) {
      case MUXDX_PDU_GET: {
        if (p.field[0] == 'w') {
          result = MUXDX_RES_OK;
          rsp.result = result;
          if (!h.decided) value = store_[key(p.table, p.row, p.field)];
        } else {
          tag = p.field;
          value = tag + "@" + std::to_string(p.cookie);
        }
        rsp.value_type = TQ_TYPE_STRING;
        rsp.value_len = static_cast<uint16_t>(value.size());
        memcpy(rsp.value, value.data(), value.size());
        break;
      }
      case MUXDX_PDU_SET:
      case MUXDX_PDU_LOCK:
        tag = tag_of(p);
        break;
      case MUXDX_PDU_INFO:
        tag = p.field;
        rsp.value_type = TQ_TYPE_INT;
        rsp.value_len = 4;
        break;
      case MUXDX_PDU_SUBSCRIBE:  // took effect when it came in
        result = MUXDX_RES_OK;
        rsp.result = result;
        break;
      default:
        return;
    }
    Bytes b = tqtest::encode(rsp);
    sent_.push_back(b);
    note("daemon answers cookie " + std::to_string(p.cookie) + " result " + std::to_string(result));
    if (!tag.empty()) {
      auto it = by_tag_.find(tag);
      if (it != by_tag_.end()) {
        Req &q = reqs_[it->second];
        if (!q.answered && !q.done) {
          q.answered = true;
          q.answer = tq_status_to_error(TQTRANS_DONE, result);
          q.value = value;
        }
      }
    }
    send_packet(b);
  }

  void lose_connection() {
    if (conn_ < 0) return;
    note("daemon closes the connection");
    lost_ = true;
    unseen_close_ = true;
    close(conn_);
    conn_ = -1;
    pending_.clear();
    subscribed_.clear();
    locks_.clear();
    for (auto &[id, q] : reqs_) q.may_shutdown = true;
    // The watches end when the handle says the connection is gone (the
    // state callback): until it has read the close, which the kernel may
    // show a little late, a watch can still hear of a timeout.
    // Values change while the client is away.
    if (pick(2) == 0) change_value(false);
  }

  void change_value(bool tell) {
    const char *t = kTables[pick(2)];
    uint32_t row = static_cast<uint32_t>(pick(2));
    const char *f = kWatchFields[pick(2)];
    store_[key(t, row, f)] = "v" + std::to_string(next_tag_++);
    if (tell) notify_change(t, row, f);
  }

  // ---- the loop ----------------------------------------------------------------

  // Readable: the socket has input, or the timer has fired.
  bool readable() {
    if (armed_ && passed(armed_when_, now_)) return true;
    pollfd p{tq_async_fd(a_), POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }

  void process() {
    if (a_ == nullptr) return;
    if (armed_ && passed(armed_when_, now_)) armed_ = false;
    int rc = tq_async_process(a_);
    if (rc == -2) {
      if (!closing_) fail("process returned -2 without a close");
      handle_gone();
      return;
    }
    if (rc == -1) {
      if (reconnect_ || !down_) fail("process returned -1 while the handle can go on");
      closing_ = true;
      for (auto &[id, q] : reqs_) q.may_shutdown = true;
      tq_async *a = a_;
      tq_async_close(a);
      handle_gone();
      return;
    }
    check_deadlines();
  }

  // Runs the loop as an application that waits only on the descriptor,
  // for ms of the test's time.
  void run_for(uint32_t ms) {
    int32_t end = plus(now_, ms);
    for (int guard = 0; guard < 10000 && a_ != nullptr; guard++) {
      if (readable()) {
        process();
        continue;
      }
      if (passed(end, now_)) return;
      int32_t next = end;
      if (armed_ && passed(armed_when_, end)) next = armed_when_;
      if (passed(next, now_)) next = plus(now_, 1);
      now64_ += static_cast<uint32_t>(next) - static_cast<uint32_t>(now_);
      now_ = next;
      check_deadlines();
    }
  }

  void check_deadlines() {
    if (a_ == nullptr || closing_) return;
    for (auto &[id, q] : reqs_) {
      if (q.done || q.cancelled) continue;
      if (passed(plus(q.deadline, 2), now_))
        fail("request " + std::to_string(id) + " (" + q.tag + ") is past its deadline by " +
             std::to_string(static_cast<int32_t>(static_cast<uint32_t>(now_) -
                                                 static_cast<uint32_t>(q.deadline))) +
             " ms");
    }
  }

  void handle_gone() {
    a_ = nullptr;
    for (auto &[id, q] : reqs_)
      if (!q.done) fail("request " + std::to_string(id) + " (" + q.tag + ") never completed");
    for (auto &[id, w] : watches_)
      if (w.finals != 1) fail("watch " + std::to_string(id) + " never had its last callback");
  }

  void step() {
    daemon_read();
    switch (pick(adversary() ? 18 : 16)) {
      case 0:
      case 1:
      case 2:
        make_request(a_);
        break;
      case 3:
      case 4:
      case 5:
        if (!pending_.empty()) answer(pick(pending_.size()));
        break;
      case 6:
        if (!pending_.empty()) {  // never answered: the client's deadline will end it
          pending_.erase(pending_.begin() + static_cast<long>(pick(pending_.size())));
        }
        break;
      case 7:
        if (!sent_.empty()) send_packet(sent_[pick(sent_.size())]);  // a duplicate
        break;
      case 8: {
        muxdx_pdu stray = tqtest::response_to(tqtest::request(MUXDX_PDU_GET, "t0", 0, "w0"), 0);
        stray.cookie = static_cast<uint32_t>(rng_()) | 1u;
        send_packet(tqtest::encode(stray));
        break;
      }
      case 9: {
        Bytes junk(1 + pick(40));
        for (auto &b : junk) b = static_cast<uint8_t>(rng_());
        send_packet(junk);
        break;
      }
      case 10:
        change_value(true);
        break;
      case 11:
        if (pick(4) == 0) lose_connection();
        break;
      case 12:
        cancel_one(a_);
        break;
      case 13:
        watch_or_unwatch(a_);
        break;
      case 14:
        if (close_in_ < 0 && pick(3) == 0) close_in_ = static_cast<int>(pick(4));
        break;
      case 16: {  // a request cancelled once the daemon has it
        tq_async_id id = make_request(a_);
        if (id == 0 || a_ == nullptr || !failure_.empty()) break;
        daemon_read();
        if (!reqs_[id].done && !reqs_[id].cancelled) cancel_id(a_, id);
        break;
      }
      case 17:
        cancel_held(a_);
        break;
      default:
        break;
    }
    if (a_ == nullptr || !failure_.empty()) return;
    // Some of the time passes at once, some in a bigger jump.
    uint32_t ms = pick(4) == 0 ? static_cast<uint32_t>(pick(timeout_ + timeout_ / 2))
                               : static_cast<uint32_t>(pick(5));
    run_for(ms);
  }

  // Lets the daemon answer everything promptly until nothing moves, then
  // changes every watched value once more and checks that every live
  // watch ends on it.
  // In adversary mode only some values change, so that a watch must also
  // end on a value set during the schedule, and the quiet spell lasts
  // until the handle is connected again.
  void settle_and_check() {
    close_in_ = -1;
    for (int round = 0; round < 2 && failure_.empty() && a_ != nullptr; round++) {
      // 400 ms of the test's time; the adversary's daemon answers every
      // 10 ms of it (well within every deadline), which costs a tenth of
      // the system calls.
      uint32_t tick = adversary() ? 10 : 1, quiet = 0;
      for (int i = 0; i < 20000 && quiet < 400 && a_ != nullptr; i++) {
        daemon_read();
        while (!pending_.empty()) answer(0, true);
        bool up = !adversary() || !reconnect_ || connected_;
        step_made();
        run_for(up ? tick : 100);
        quiet = up ? quiet + tick : 0;
      }
      if (round == 0)
        for (const char *t : kTables)
          for (uint32_t row = 0; row < 2; row++)
            for (const char *f : kWatchFields) {
              if (adversary() && pick(2) == 0) continue;
              store_[key(t, row, f)] = "final" + std::to_string(next_tag_++);
              notify_change(t, row, f);
            }
    }
    if (a_ == nullptr || !failure_.empty()) return;
    for (auto &[id, w] : watches_) {
      if (!w.live) continue;
      // A watch whose subscribe timed out has heard why, and stays so until
      // the next connection.
      if (w.delivered && w.last == TQ_ERR_TIMEOUT) continue;
      if (!w.delivered || w.last != TQ_ERR_NONE || w.value != store_[w.k])
        fail("watch " + std::to_string(id) + " (" + w.k + ") ended quiet on '" + w.value +
             "' status " + std::to_string(w.last) + ", the daemon has '" + store_[w.k] + "'");
    }
  }

  std::mt19937_64 rng_;
  uint64_t seed_;
  std::vector<uint32_t> steps_;  // the numbers of the steps made
  Mode mode_;
  bool connected_ = true;  // as the state callback last said
  int32_t now_ = 0;        // the low 32 bits of now64_
  int64_t now64_ = 0;
  bool armed_ = false;
  int32_t armed_when_ = 0;
  tqtest::TempListener &listener_ = shared_listener();
  int conn_ = -1;
  tq_async *a_ = nullptr;
  bool reconnect_ = false;
  bool down_ = false;          // lost without reconnect
  bool lost_ = false;          // the daemon closed a connection
  bool unseen_close_ = false;  // ... and the handle has not said so yet
  bool closing_ = false;       // tq_async_close was called
  int close_in_ = -1;          // the kind of callback that closes
  uint32_t timeout_ = 0, in_flight_ = 0;

  std::map<std::string, std::string> store_;
  std::vector<Held> pending_;
  std::set<std::string> locks_;          // held by the connection
  std::vector<std::string> lock_names_;  // of the locks asked for
  std::vector<Bytes> sent_;
  std::set<std::string> subscribed_;

  uint64_t next_tag_ = 1;
  std::map<tq_async_id, Req> reqs_;
  std::map<std::string, tq_async_id> by_tag_;
  std::map<tq_async_id, Watch> watches_;
  std::string failure_;
  std::string trace_;
};

// The test's clock, installed for the life of the record.
struct TestClock {
  int64_t now = 1000;
  bool armed = false;
  int64_t armed_when = 0;  // in now's terms
  TestClock() {
    tq_async_clock c{};
    c.now = [](void *arg) { return static_cast<TestClock *>(arg)->now; };
    c.arm = [](void *arg, int32_t when) {
      TestClock *t = static_cast<TestClock *>(arg);
      t->armed = true;
      t->armed_when = t->now + static_cast<int32_t>(static_cast<uint32_t>(when) -
                                                    static_cast<uint32_t>(t->now));
    };
    c.arg = this;
    tq_async_set_clock(&c);
  }
  ~TestClock() { tq_async_set_clock(nullptr); }
  // Moves to the armed time; the delay it waited (-1: nothing armed).
  int64_t to_timer() {
    if (!armed) return -1;
    int64_t d = armed_when - now;
    if (d > 0) now = armed_when;
    armed = false;
    return d;
  }
};

TEST(AsyncReconnectDelay, StartsAtTheMinimumAndDoublesPerFailedAttempt) {
  TestClock clock;
  std::string dir = tqtest::make_temp_dir("tqdelay");
  ASSERT_FALSE(dir.empty());
  std::string path = dir + "/s";
  int lfd = tqtest::listen_seqpacket(path);
  ASSERT_GE(lfd, 0);
  tq_async_options o;
  tq_async_options_init(&o);
  o.path = path.c_str();
  o.reconnect_min_ms = 100;
  o.reconnect_max_ms = 1600;
  tq_async *a = tq_async_open(&o, nullptr);
  ASSERT_NE(a, nullptr);
  int conn = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  tq_async_process(a);
  // From now on nobody listens: every attempt fails.
  close(lfd);
  unlink(path.c_str());
  ASSERT_TRUE(tqtest::make_stale_socket(path));

  // Each delay is the nominal one shortened by up to a quarter.
  auto expect_delays = [&](const std::vector<int64_t> &nominal) {
    for (int64_t want : nominal) {
      int64_t got = clock.to_timer();
      EXPECT_LE(got, want);
      EXPECT_GE(got, want - want / 4) << "nominal " << want;
      tq_async_process(a);  // the attempt, which fails
    }
  };
  // A connection lost after a short time.
  clock.now += 10;
  close(conn);
  ASSERT_TRUE(tqtest::wait_peer_closed(a->sock));
  tq_async_process(a);
  expect_delays({100, 200, 400, 800, 1600, 1600});

  // A connection that lasted longer than 2^31 ms starts again at the
  // minimum.
  unlink(path.c_str());
  lfd = tqtest::listen_seqpacket(path);
  ASSERT_GE(lfd, 0);
  clock.to_timer();
  tq_async_process(a);  // connects
  conn = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  tq_async_process(a);
  close(lfd);
  unlink(path.c_str());
  ASSERT_TRUE(tqtest::make_stale_socket(path));
  clock.armed = false;
  clock.now += (int64_t{1} << 31) + 10000;
  close(conn);
  ASSERT_TRUE(tqtest::wait_peer_closed(a->sock));
  tq_async_process(a);
  expect_delays({100, 200});
  tq_async_close(a);
  unlink(path.c_str());
  rmdir(dir.c_str());
}

constexpr size_t kSteps = 120;

uint64_t env_number(const char *name, uint64_t fallback) {
  const char *v = getenv(name);
  return v != nullptr && *v != '\0' ? strtoull(v, nullptr, 0) : fallback;
}

// ---- naming the schedule that stops the program -------------------------------

// What replays a schedule: its seed, its steps, its mode.
std::string replay_text(uint64_t seed, const std::vector<uint32_t> &steps, Mode mode) {
  bool prefix = true;
  for (size_t i = 0; i < steps.size(); i++) prefix = prefix && steps[i] == i;
  size_t n = prefix || steps.empty() ? steps.size() : steps.back() + size_t{1};
  std::string t = "TQ_MODEL_SEED=" + std::to_string(seed) + " TQ_MODEL_STEPS=" + std::to_string(n);
  if (!prefix) {
    t += " TQ_MODEL_KEEP=";
    for (size_t i = 0; i < steps.size(); i++) t += (i ? "," : "") + std::to_string(steps[i]);
  }
  if (mode == Mode::kLegacy) t += " TQ_MODEL_LEGACY=1";
  return t;
}

// The schedule running, as a line a signal handler can write.
char g_running[8192] = "no schedule is running\n";
std::atomic<uint64_t> g_steps_made{0};
unsigned g_hang_seconds = 60;
// A fault planted by the test of this naming: run before step g_plant_at.
void (*g_plant)() = nullptr;
size_t g_plant_at = 0;
// Set by a planted fault: the running schedule breaks a rule at its next
// step, as if something outside it had interfered; its replays do not.
bool g_break_rule = false;

void name_schedule_running(uint64_t seed, const std::vector<uint32_t> &steps, Mode mode) {
  snprintf(g_running, sizeof g_running, "schedule %llu stopped the program: replay with %s\n",
           static_cast<unsigned long long>(seed), replay_text(seed, steps, mode).c_str());
}

void step_made() {
  if (g_plant != nullptr && g_steps_made.load(std::memory_order_relaxed) == g_plant_at) g_plant();
  g_steps_made.fetch_add(1, std::memory_order_relaxed);
}

void write_running() {
  ssize_t ignored = write(STDERR_FILENO, g_running, strlen(g_running));
  (void)ignored;
}

constexpr int kFatal[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction g_before[sizeof kFatal / sizeof kFatal[0]];

// Names the schedule, then lets the signal do what it did before (the
// default, or a sanitizer's report).
void on_fatal(int sig) {
  write_running();
  for (size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; i++)
    if (kFatal[i] == sig) sigaction(sig, &g_before[i], nullptr);
  raise(sig);
}

// A thread that ends the program when no step is made for
// g_hang_seconds, naming the schedule.
void start_watchdog() {
  std::thread([] {
    uint64_t last = g_steps_made.load();
    auto since = std::chrono::steady_clock::now();
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      uint64_t now = g_steps_made.load();
      auto t = std::chrono::steady_clock::now();
      if (now != last) {
        last = now;
        since = t;
      } else if (t - since > std::chrono::seconds(g_hang_seconds)) {
        write_running();
        fprintf(stderr, "  it made no step for %u s: it hangs\n", g_hang_seconds);
        _exit(70);
      }
    }
  }).detach();
}

// Every way a schedule can end the program names it on stderr: a fatal
// signal, a sanitizer's report, a hang.
void name_what_stops_the_program() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_hang_seconds = static_cast<unsigned>(env_number("TQ_MODEL_HANG_SECONDS", 60));
  static char alt[1 << 16];
  stack_t ss{};
  ss.ss_sp = alt;
  ss.ss_size = sizeof alt;
  sigaltstack(&ss, nullptr);  // a stack overflow is named too
  struct sigaction sa {};
  sa.sa_handler = on_fatal;
  sa.sa_flags = SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (size_t i = 0; i < sizeof kFatal / sizeof kFatal[0]; i++)
    sigaction(kFatal[i], &sa, &g_before[i]);
#ifdef TQ_MODEL_HAVE_SANITIZER
  __sanitizer_set_death_callback(write_running);
#endif
  start_watchdog();
}

// ---- shrinking ------------------------------------------------------------------

bool fails(uint64_t seed, const std::vector<uint32_t> &steps, Mode mode) {
  return !Sim(seed, steps, mode).run().empty();
}

// The steps of a failing schedule, shrunk: the shortest prefix that
// fails, then (where steps are independent, not in legacy mode) runs of
// steps left out while it still fails, halves first, down to single
// steps.
std::vector<uint32_t> shrink(uint64_t seed, const std::vector<uint32_t> &steps, Mode mode) {
  std::vector<uint32_t> keep = steps;
  for (size_t n = 0; n < steps.size(); n++) {
    std::vector<uint32_t> prefix(steps.begin(), steps.begin() + static_cast<long>(n));
    if (fails(seed, prefix, mode)) {
      keep = prefix;
      break;
    }
  }
  if (mode == Mode::kLegacy) return keep;
  int budget = 4000;  // runs
  for (size_t chunk = keep.size() / 2; chunk >= 1 && budget > 0; chunk /= 2) {
    for (size_t at = 0; at < keep.size() && budget > 0; budget--) {
      std::vector<uint32_t> without = keep;
      without.erase(without.begin() + static_cast<long>(at),
                    without.begin() + static_cast<long>(std::min(at + chunk, keep.size())));
      if (fails(seed, without, mode))
        keep = without;
      else
        at += chunk;
    }
  }
  return keep;
}

// ---- the tests -------------------------------------------------------------------

// Runs schedule (seed, steps) in a child process with a fault planted
// before its third step; what the child wrote on stderr, and whether it
// ended as it should not (a signal or a non-zero status).
std::string run_planted(void (*plant)(), uint64_t seed, size_t steps, bool *stopped) {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDERR_FILENO);
    close(fds[0]);
    close(fds[1]);
    setenv("TQ_MODEL_HANG_SECONDS", "1", 1);
    name_what_stops_the_program();
    g_plant_at = g_steps_made.load() + 3;
    g_plant = plant;
    Sim(seed, steps).run();
    _exit(0);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  *stopped = !(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

// First in the file: its child is forked before any test starts the
// watchdog thread (a sanitizer may refuse threads after a fork of a
// threaded process).
TEST(AsyncModel, NamesTheScheduleThatCrashesOrHangs) {
  struct Case {
    const char *what;
    void (*plant)();
  };
  const Case cases[] = {
      {"a crash", [] { raise(SIGSEGV); }},
      {"an abort", [] { abort(); }},
      {"a hang",
       [] {
         for (;;) pause();
       }},
  };
  for (const Case &c : cases) {
    bool stopped = false;
    std::string out = run_planted(c.plant, 4242, 10, &stopped);
    EXPECT_TRUE(stopped) << c.what;
    EXPECT_NE(out.find("schedule 4242 stopped the program: replay with TQ_MODEL_SEED=4242 "
                       "TQ_MODEL_STEPS=10\n"),
              std::string::npos)
        << c.what << ": " << out;
  }
}

// Schedules that found a fault of the library, kept as they were found,
// and the shortest ones that catch a fault planted back (each fails when
// its fault returns).
struct KeptSchedule {
  uint64_t seed;
  std::vector<uint32_t> steps;
  Mode mode;
  const char *what;
};

TEST(AsyncModel, KeptSchedulesKeepEveryRule) {
  name_what_stops_the_program();
  const KeptSchedule kept[] = {
      {558293, first_steps(28), Mode::kLegacy,
       "an application unsubscribe cancelled after it was written, which the daemon still "
       "applies: the subscribe answered after it must not leave the table taken as subscribed, "
       "or a later watch of the table never hears a change"},
      {251996, first_steps(120), Mode::kAdversary,
       "the same fault, as the adversary's daemon finds it: a cancelled unsubscribe it still "
       "applies"},
      {364,
       {15, 27, 105, 116},
       Mode::kAdversary,
       "a watched field changed while its read was in flight (the answer is stale): the watch "
       "reads again, or it ends on the old value"},
      {13,
       {17, 18},
       Mode::kAdversary,
       "a request queued while the handle waits to reconnect, for longer than its deadline: the "
       "timer is set again for that deadline"},
      {8757960,
       {52, 55, 60, 62, 63, 65, 67, 68, 69, 70, 71, 72, 83, 86, 91, 93, 96, 106, 107},
       Mode::kAdversary,
       "a watch's read ends with a read again due while the table's subscribe is still out, "
       "and that subscribe then times out: the read waits for a subscription, or the watch "
       "shows a value as if live and never hears a change"},
  };
  for (const KeptSchedule &k : kept)
    EXPECT_EQ(Sim(k.seed, k.steps, k.mode).run(), "")
        << "schedule " << replay_text(k.seed, k.steps, k.mode) << ": " << k.what;
}

// Runs count schedules from seed first; empty when every one kept every
// rule, else what the first that broke one did, shrunk and with its
// replay.
std::string random_schedules(uint64_t first, uint64_t count, const std::vector<uint32_t> &steps,
                             Mode mode) {
  for (uint64_t i = 0; i < count; i++) {
    uint64_t seed = first + i;
    std::string why, trace;
    {
      Sim sim(seed, steps, mode);  // gone, with its handle, before a replay
      why = sim.run();
      if (!why.empty()) trace = sim.trace();
    }
    if (why.empty()) continue;
    std::vector<uint32_t> keep = shrink(seed, steps, mode);
    std::string shrunk = Sim(seed, keep, mode).run();
    if (shrunk.empty()) {
      // Run again, the schedule kept every rule: what broke one came from
      // outside it. What that run did is all there is to go on.
      return "schedule " + std::to_string(seed) + " failed: " + why +
             "\n  and kept every rule when run again, so the failure depends on something "
             "outside the schedule (" +
             replay_text(seed, steps, mode) + "); what the failing run did:\n" + trace;
    }
    return "schedule " + std::to_string(seed) + " failed: " + why + "\n  shrunk to " +
           std::to_string(keep.size()) + " of " + std::to_string(steps.size()) +
           " steps: " + shrunk + "\n  replay: " + replay_text(seed, keep, mode) +
           " (TQ_MODEL_TRACE=1 prints each event)";
  }
  return "";
}

TEST(AsyncModel, RandomSchedulesKeepEveryRule) {
  name_what_stops_the_program();
  Mode mode = env_number("TQ_MODEL_LEGACY", 0) != 0 ? Mode::kLegacy : Mode::kAdversary;
  uint64_t only = env_number("TQ_MODEL_SEED", 0);
  uint64_t count = only != 0 ? 1 : env_number("TQ_MODEL_SCHEDULES", 3000);
  uint64_t first = only != 0 ? only : env_number("TQ_MODEL_FIRST", 1);
  std::vector<uint32_t> steps =
      first_steps(static_cast<size_t>(env_number("TQ_MODEL_STEPS", kSteps)));
  if (const char *keep = getenv("TQ_MODEL_KEEP"); keep != nullptr && *keep != '\0') {
    steps.clear();
    for (char *end = nullptr; *keep != '\0'; keep = *end == ',' ? end + 1 : end)
      steps.push_back(static_cast<uint32_t>(strtoul(keep, &end, 10)));
  }
  const std::string failed = random_schedules(first, count, steps, mode);
  EXPECT_TRUE(failed.empty()) << failed;
}

// A schedule that breaks a rule once and keeps them all when run again (a
// failure from outside it, as another program or the machine can cause) is
// told as such, with the events of the run that failed: there is no replay
// to find it with.
TEST(AsyncModel, AFailureThatDoesNotReplayShowsTheFailingRun) {
  name_what_stops_the_program();
  g_plant_at = g_steps_made.load() + 3;
  g_plant = [] { g_break_rule = true; };
  const std::string failed = random_schedules(7, 1, first_steps(10), Mode::kAdversary);
  g_plant = nullptr;
  EXPECT_NE(failed.find("schedule 7 failed: a rule broken from outside the schedule\n  and kept "
                        "every rule when run again, so the failure depends on something outside "
                        "the schedule (TQ_MODEL_SEED=7 TQ_MODEL_STEPS=10); what the failing run "
                        "did:\n"),
            std::string::npos)
      << failed;
  // The events up to the break, and none after it.
  EXPECT_NE(failed.find("] step 3\n"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("] step 4\n"), std::string::npos) << failed;
}

}  // namespace
