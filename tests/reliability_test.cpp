// reliability_test.cpp - the client library under faults: a daemon that is
// killed, stops answering, answers out of order, floods notifications or
// sends garbage; application signals; descriptors above 1024; repeated
// open/destroy cycles and tq_destroy racing waiting calls.
//
// Every fixture works in its own mkdtemp directory, so the tests may run in
// parallel. A call that never returns cannot be joined; the helpers report
// it and end the program instead of hanging until the ctest time-out.

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/tqapi_int.h"
#include "fake_daemon.h"
#include "gtest/gtest.h"
#include "support/listener.h"
#include "support/pdus.h"
#include "support/thread_probe.h"
#include "support/wait.h"
#include "tq.h"
#include "tq_batch.h"
#include "tq_stats.h"
#include "tqd_process.h"
#include "trans/tqtrans_int.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tqtest::Bytes;

// ---------------------------------------------------------------------------
// Process figures and waiting
// ---------------------------------------------------------------------------

std::vector<std::string> dir_entries(const char *path) {
  std::vector<std::string> out;
  DIR *d = opendir(path);
  if (d == nullptr) return out;
  while (dirent *e = readdir(d))
    if (e->d_name[0] != '.') out.push_back(e->d_name);
  closedir(d);
  return out;
}

// Open descriptors, not counting the one that reads the directory.
int fd_count() {
  return static_cast<int>(dir_entries("/proc/self/fd").size()) - 1;
}
int thread_count() {
  return static_cast<int>(dir_entries("/proc/self/task").size());
}

std::set<int> numbers(const std::vector<std::string> &names) {
  std::set<int> out;
  for (const auto &n : names) out.insert(atoi(n.c_str()));
  return out;
}

using tqtest::wait_until;

long long ms_since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Joins caller threads that count themselves into `returned`. Threads stuck
// in a call cannot be joined: the program ends with a message instead.
void join_within(std::vector<std::thread> &threads, const std::atomic<int> &returned,
                 std::chrono::milliseconds limit, const char *what) {
  const int n = static_cast<int>(threads.size());
  if (!wait_until([&] { return returned.load() == n; }, limit)) {
    fprintf(stderr, "FATAL: %s: %d of %d calls still waiting after %lld ms\n", what,
            n - returned.load(), n, static_cast<long long>(limit.count()));
    abort();
  }
  for (auto &t : threads) t.join();
  threads.clear();
}

std::string make_temp_dir() {
  std::string dir = tqtest::make_temp_dir("tqrel");
  if (dir.empty()) abort();
  return dir;
}

// ---------------------------------------------------------------------------
// Fixtures
// ---------------------------------------------------------------------------

using Tqd = tqtest::TqdProcess;

// A bare listening socket: the test accepts the handle's connection and
// reads and writes it itself, from as many threads as it likes.
using Listener = tqtest::TempListener;

// Standard error into a file for the length of a scope.
class StderrCapture {
 public:
  StderrCapture() {
    dir_ = make_temp_dir();
    path_ = dir_ + "/stderr";
    fflush(stderr);
    saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrCapture() { finish(); }
  // Restores standard error and returns what was written to it.
  std::string finish() {
    if (saved_ < 0) return text_;
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
    saved_ = -1;
    FILE *f = fopen(path_.c_str(), "r");
    char buf[65536];
    size_t n;
    while (f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0) text_.append(buf, n);
    if (f != nullptr) fclose(f);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
    return text_;
  }

 private:
  std::string dir_, path_, text_;
  int saved_ = -1;
};

// A no-op SIGALRM handler without SA_RESTART, so that blocking system calls
// fail with EINTR. It stays installed: a late alarm must never find the
// default action (which ends the process).
std::atomic<long> g_alarms{0};
void on_alarm(int) {
  g_alarms.fetch_add(1, std::memory_order_relaxed);
}
void install_alarm_handler() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_alarm;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGALRM, &sa, nullptr);
}
void block_alarm(bool on) {
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGALRM);
  pthread_sigmask(on ? SIG_BLOCK : SIG_UNBLOCK, &s, nullptr);
}

// ---------------------------------------------------------------------------
// PDU helpers
// ---------------------------------------------------------------------------

using tqtest::int_response;

// Answers gets with `value`, every other request with result 0.
tqtest::Handler uint_handler(uint32_t value) {
  return [value](const tqtest::Request &r) -> tqtest::Replies {
    if (r.parse_rc == 0 && r.pdu.kind == MUXDX_PDU_GET)
      return {tqtest::encode(int_response(r.pdu, value))};
    return tqtest::ok_reply(r);
  };
}

using tqtest::be32;
using tqtest::put_item;

// The daemon's end of a raw connection: receives one request, 0 when none
// arrived within `ms`, -1 when the connection is gone.
int recv_request(int fd, muxdx_pdu *pdu, int ms) {
  pollfd p = {fd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return 0;
  uint8_t buf[4096];
  ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return -1;
  if (n < 0) return 0;
  return muxdx_parse_pdu(buf, static_cast<uint32_t>(n), pdu) == 0 ? 1 : 0;
}
bool send_pdu_raw(int fd, const muxdx_pdu &pdu) {
  Bytes b = tqtest::encode(pdu);
  return send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
}

void count_error(void *arg) {
  static_cast<std::atomic<int> *>(arg)->fetch_add(1);
}

// ---------------------------------------------------------------------------
// The daemon dies
// ---------------------------------------------------------------------------

TEST(DaemonDeath, SigkillWhileSixteenCallsWait) {
  Tqd d({"--delay-ms", "60000"});
  ASSERT_TRUE(d.ready()) << "tqd did not come up at " << d.path();
  tq_handle *h = tq_init_ex(d.path().c_str());
  ASSERT_NE(h, nullptr);
  // The error callback runs on the worker; it notes which thread that is.
  struct Seen {
    std::atomic<int> errors{0};
    std::atomic<long> worker{0};
  } seen;
  std::atomic<int> &errors = seen.errors;
  ASSERT_EQ(tq_error_cb(
                h,
                [](void *arg) {
                  Seen *s = static_cast<Seen *>(arg);
                  s->worker.store(tqtest::current_tid());
                  s->errors.fetch_add(1);
                },
                &seen),
            TQ_ERR_NONE);

  constexpr int kCallers = 16;
  std::vector<int> results(kCallers, -1);
  std::vector<std::atomic<long>> tids(kCallers);
  std::atomic<int> returned{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i)
    callers.emplace_back([&, i] {
      tids[i].store(tqtest::current_tid());
      uint32_t v;
      results[i] = tq_get_uint(h, "net", i % 4, "mtu", &v);
      returned.fetch_add(1);
    });
  // Every caller has sent its request and sleeps until tqd answers.
  for (auto &tid : tids) {
    ASSERT_TRUE(wait_until([&] { return tid.load() != 0; }, 10s));
    ASSERT_TRUE(tqtest::wait_blocked(tid.load())) << "a caller never came to wait";
  }
  ASSERT_EQ(returned.load(), 0) << "calls returned although tqd holds every answer for 60 s";

  d.stop(SIGKILL);
  join_within(callers, returned, 5s, "calls waiting when tqd was killed");
  for (int i = 0; i < kCallers; ++i)
    EXPECT_EQ(results[i], static_cast<int>(TQ_ERR_SHUTDOWN))
        << "caller " << i << " after tqd was killed";

  EXPECT_TRUE(wait_until([&] { return errors.load() > 0; }, 5s))
      << "the error callback did not run after the connection was lost";
  // The worker runs the callback and then ends: once it is gone, no second
  // call can come.
  EXPECT_TRUE(wait_until([&] { return !tqtest::thread_alive(seen.worker.load()); }, 10s))
      << "the worker did not end after the connection was lost";
  EXPECT_EQ(errors.load(), 1) << "the error callback must run exactly once";

  // Later calls are refused at once, without waiting for a deadline.
  const auto t0 = Clock::now();
  uint32_t v;
  EXPECT_EQ(tq_get_uint(h, "net", 0, "mtu", &v), TQ_ERR_SHUTDOWN);
  EXPECT_EQ(tq_set_uint(h, "net", 0, "mtu", 1), TQ_ERR_SHUTDOWN);
  EXPECT_EQ(tq_subscribe(h, "net", 1), TQ_ERR_SHUTDOWN);
  EXPECT_LT(ms_since(t0), 1000) << "calls after the loss must not wait for a deadline";
  EXPECT_EQ(errors.load(), 1);
  tq_destroy(h);
}

// ---------------------------------------------------------------------------
// Deadlines
// ---------------------------------------------------------------------------

using Call = tq_error (*)(tq_handle *);
struct NamedCall {
  const char *name;
  Call call;
};
const NamedCall kCalls[] = {
    {"get",
     [](tq_handle *h) {
       uint32_t v;
       return tq_get_uint(h, "t", 1, "f", &v);
     }},
    {"set", [](tq_handle *h) { return tq_set_uint(h, "t", 1, "f", 5); }},
    {"lock", [](tq_handle *h) { return tq_lock_table(h, "t"); }},
    {"fieldinfo",
     [](tq_handle *h) {
       int32_t type;
       uint32_t len;
       return tq_get_fieldinfo(h, "t", 0, "f", &type, &len, nullptr, 0);
     }},
    {"unsubscribe", [](tq_handle *h) { return tq_subscribe(h, "t", 0); }},
};

// The one test that checks a time window: the specified 10 s deadline, seen
// by the caller no sooner than 10 s and, on a quiet connection, at most one
// 500 ms tick (plus scheduling) later.
TEST(Deadline, SilentDaemonCallsTimeOutBetween10And11Seconds) {
  tqtest::FakeDaemon d;
  d.set_silent(true);
  tq_handle *h = tq_init_ex(d.path().c_str());
  ASSERT_NE(h, nullptr);
  constexpr size_t n = std::size(kCalls);
  std::vector<tq_error> results(n);
  std::vector<long long> elapsed(n);
  std::atomic<int> returned{0};
  std::vector<std::thread> callers;
  for (size_t i = 0; i < n; ++i)
    callers.emplace_back([&, i] {
      const auto t0 = Clock::now();
      results[i] = kCalls[i].call(h);
      elapsed[i] = ms_since(t0);
      returned.fetch_add(1);
    });
  EXPECT_TRUE(d.wait_packets(n)) << "every call must have sent its request";
  join_within(callers, returned, 20s, "calls to a silent daemon");
  for (size_t i = 0; i < n; ++i) {
    EXPECT_EQ(results[i], TQ_ERR_TIMEOUT) << kCalls[i].name;
    EXPECT_GE(elapsed[i], 10000) << kCalls[i].name << " timed out early";
    EXPECT_LE(elapsed[i], 11000) << kCalls[i].name << " timed out late";
  }
  tq_destroy(h);
}

// A steady stream of events on the worker must not keep a deadline from
// passing: the call still ends with TQ_ERR_TIMEOUT. If it does not, the
// stream is stopped so that the call can end and the thread be joined.
enum class Stream { kSignalsAtWorker, kNotifications };
class ExpiryUnderStream : public ::testing::TestWithParam<Stream> {};

TEST_P(ExpiryUnderStream, CallStillTimesOut) {
  install_alarm_handler();
  block_alarm(true);
  tqtest::FakeDaemon d;  // its thread never takes the alarms
  block_alarm(false);
  d.set_silent(true);
  const std::set<int> before = numbers(dir_entries("/proc/self/task"));
  tq_handle *h = tq_init_ex(d.path().c_str());
  ASSERT_NE(h, nullptr);
  std::set<int> added;
  for (int t : numbers(dir_entries("/proc/self/task")))
    if (!before.count(t)) added.insert(t);
  ASSERT_EQ(added.size(), 1u) << "tq_init_ex starts exactly the worker thread";
  const int worker = *added.begin();

  std::atomic<bool> stop{false};
  std::thread stream([&] {
    while (!stop.load()) {
      if (GetParam() == Stream::kSignalsAtWorker) {
        syscall(SYS_tgkill, getpid(), worker, SIGALRM);
        std::this_thread::sleep_for(1ms);
      } else {
        d.send(tqtest::notify_pdu("t", 1, "f"));
        std::this_thread::sleep_for(100ms);
      }
    }
  });
  tq_error result = TQ_ERR_NONE;
  std::atomic<int> returned{0};
  std::vector<std::thread> caller;
  caller.emplace_back([&] {
    uint32_t v;
    result = tq_get_uint(h, "t", 1, "f", &v);
    returned.fetch_add(1);
  });
  const bool in_time = wait_until([&] { return returned.load() == 1; }, 15s);
  stop.store(true);
  stream.join();
  join_within(caller, returned, 5s, "call after the stream stopped");
  EXPECT_TRUE(in_time) << (GetParam() == Stream::kSignalsAtWorker
                               ? "a 1 ms stream of signals at the worker kept the 10 s deadline "
                                 "from passing"
                               : "a notification every 100 ms kept the 10 s deadline from passing");
  EXPECT_EQ(result, TQ_ERR_TIMEOUT);
  tq_destroy(h);
}

INSTANTIATE_TEST_SUITE_P(Streams, ExpiryUnderStream,
                         ::testing::Values(Stream::kSignalsAtWorker, Stream::kNotifications),
                         [](const auto &info) {
                           return info.param == Stream::kSignalsAtWorker ? "SignalsAtWorker"
                                                                         : "Notifications";
                         });

// A daemon that never answers but keeps the handle's socket busy: one
// thread writes packets with blocking sends, so the handle's receive queue
// stays full for as long as the flood lasts, and reads (and drops) what
// the handle sends.
enum class Flood { kNotifications, kUnknownCookies };

class FloodingDaemon {
 public:
  // Floods the connection conn (accepted by the caller) with kind.
  FloodingDaemon(int conn, Flood kind) : conn_(conn) {
    muxdx_pdu p;
    if (kind == Flood::kNotifications) {
      p = tqtest::notify_pdu("t", 1, "f");
    } else {
      // An answer to a get that nobody asked: the handle's cookies are even.
      p = tqtest::int_response(tqtest::request(MUXDX_PDU_GET, "t", 1, "f"), 7);
      p.cookie = 1;
    }
    packet_ = tqtest::encode(p);
    thread_ = std::thread([this] { run(); });
  }
  ~FloodingDaemon() { stop(); }
  FloodingDaemon(const FloodingDaemon &) = delete;
  FloodingDaemon &operator=(const FloodingDaemon &) = delete;

  void stop() {
    if (!thread_.joinable()) return;
    stop_.store(true);
    shutdown(conn_, SHUT_RDWR);  // wakes a blocked send
    thread_.join();
    close(conn_);
  }
  int requests() const { return requests_.load(); }

 private:
  void run() {
    uint8_t buf[4096];
    while (!stop_.load()) {
      ssize_t n;
      while ((n = recv(conn_, buf, sizeof buf, MSG_DONTWAIT)) > 0) requests_.fetch_add(1);
      if (send(conn_, packet_.data(), packet_.size(), MSG_NOSIGNAL) < 0 && errno != EINTR) return;
    }
  }

  int conn_;
  Bytes packet_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Restricts the calling thread (and the threads it starts from now on, a
// handle's worker among them) to the CPU it runs on.
bool pin_to_current_cpu() {
  const int cpu = sched_getcpu();
  if (cpu < 0) return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

struct FloodCase {
  Flood kind;
  bool pinned;  // the handle's worker and the flood share one CPU
};

struct FloodOutcome {
  tq_error result = TQ_ERR_NONE;
  long long elapsed_ms = -1;
  bool ready = false;
  int requests = 0;
  tq_stats stats{};
};

// Opens a handle on a flooding daemon and makes one get, which the daemon
// never answers.
void call_under_flood(const FloodCase &c, FloodOutcome *out) {
  if (c.pinned && !pin_to_current_cpu()) return;
  Listener l;
  tq_handle *h = tq_init_ex(l.path().c_str());
  if (h == nullptr) return;
  const int conn = l.accept_one();
  if (conn < 0) {
    tq_destroy(h);
    return;
  }
  FloodingDaemon flood(conn, c.kind);
  out->ready = true;
  const auto t0 = Clock::now();
  uint32_t v;
  out->result = tq_get_uint(h, "t", 1, "f", &v);
  out->elapsed_ms = ms_since(t0);
  flood.stop();
  out->requests = flood.requests();
  tq_stats_init(&out->stats);
  (void)tq_get_stats(h, &out->stats);
  tq_destroy(h);
}

// However the daemon keeps the socket busy, a call that it never answers
// ends with TQ_ERR_TIMEOUT once its 10 s deadline has passed. The floods
// run side by side, so the test takes one deadline; each case is repeated.
TEST(DeadlineUnderFlood, CallTimesOutWhateverTheDaemonKeepsSending) {
  const FloodCase cases[] = {
      {Flood::kNotifications, false},  {Flood::kNotifications, true},
      {Flood::kUnknownCookies, false}, {Flood::kUnknownCookies, true},
      {Flood::kNotifications, true},   {Flood::kUnknownCookies, true},
  };
  constexpr size_t n = std::size(cases);
  std::vector<FloodOutcome> outcomes(n);
  std::atomic<int> returned{0};
  std::vector<std::thread> callers;
  {
    // A full notification pipe loses notifications, one line each.
    StderrCapture quiet;
    for (size_t i = 0; i < n; ++i)
      callers.emplace_back([&, i] {
        call_under_flood(cases[i], &outcomes[i]);
        returned.fetch_add(1);
      });
    (void)wait_until([&] { return returned.load() == static_cast<int>(n); }, 40s);
  }
  join_within(callers, returned, 1s, "calls under a flood");
  for (size_t i = 0; i < n; ++i) {
    const FloodCase &c = cases[i];
    const FloodOutcome &o = outcomes[i];
    SCOPED_TRACE(
        std::string(c.kind == Flood::kNotifications ? "notifications" : "unknown cookies") +
        (c.pinned ? ", one CPU" : "") + ", case " + std::to_string(i));
    ASSERT_TRUE(o.ready) << "the handle did not connect";
    EXPECT_EQ(o.result, TQ_ERR_TIMEOUT);
    EXPECT_GE(o.elapsed_ms, 10000) << "the call ended before its deadline";
    EXPECT_LE(o.elapsed_ms, 20000) << "the flood held the call far beyond its deadline";
    EXPECT_EQ(o.requests, 1);
    EXPECT_EQ(o.stats.requests_sent, 1u);
    EXPECT_EQ(o.stats.requests_timed_out, 1u);
    EXPECT_EQ(o.stats.requests_answered, 0u);
    if (c.kind == Flood::kUnknownCookies) {
      EXPECT_GT(o.stats.packets_unmatched, 0u);
    }
  }
}

// ---------------------------------------------------------------------------
// A reset with answers queued
// ---------------------------------------------------------------------------

// The daemon's end of a connection that is reset: it reads the first n
// requests to arrive, waits until the handle has sent m in all, sends the
// n answers (a get is answered 1000 + its row) and closes at once with the
// other m - n requests unread. Linux then reports ECONNRESET to the
// handle's next receive, ahead of the n answers still queued for it.
class ResetAfterAnswers {
 public:
  ResetAfterAnswers(Listener &l, tq_handle *h, size_t n, size_t m)
      : thread_([this, &l, h, n, m] { run(l, h, n, m); }) {}
  ~ResetAfterAnswers() { join(); }
  ResetAfterAnswers(const ResetAfterAnswers &) = delete;
  ResetAfterAnswers &operator=(const ResetAfterAnswers &) = delete;

  void join() {
    if (thread_.joinable()) thread_.join();
  }
  // After join: whether it got that far, and the rows it answered.
  bool closed() const { return closed_; }
  const std::set<uint32_t> &answered_rows() const { return rows_; }

 private:
  void run(Listener &l, tq_handle *h, size_t n, size_t m) {
    const int conn = l.accept_one();
    if (conn < 0) return;
    std::vector<Bytes> answers;
    while (answers.size() < n) {
      muxdx_pdu req;
      const int r = recv_request(conn, &req, 10000);
      if (r < 0) break;
      if (r == 0) continue;
      rows_.insert(req.row);
      answers.push_back(tqtest::encode(tqtest::int_response(req, 1000 + req.row)));
    }
    const bool all_sent = wait_until(
        [&] {
          tq_stats s;
          tq_stats_init(&s);
          return tq_get_stats(h, &s) == TQ_ERR_NONE && s.requests_sent >= m;
        },
        10s);
    for (const Bytes &b : answers) (void)send(conn, b.data(), b.size(), MSG_NOSIGNAL);
    close(conn);
    closed_ = answers.size() == n && all_sent;
  }

  bool closed_ = false;
  std::set<uint32_t> rows_;
  std::thread thread_;
};

// What the error callback saw: how often it ran, and how many answers the
// handle had counted by then.
struct LossSeen {
  std::atomic<int> calls{0};
  std::atomic<int> answered_then{-1};
  tq_handle *h = nullptr;
};
void note_loss(void *arg) {
  LossSeen *s = static_cast<LossSeen *>(arg);
  tq_stats st;
  tq_stats_init(&st);
  if (tq_get_stats(s->h, &st) == TQ_ERR_NONE)
    s->answered_then.store(static_cast<int>(st.requests_answered));
  s->calls.fetch_add(1);
}

constexpr size_t kResetAnswered = 5;  // n
constexpr size_t kResetSent = 12;     // m

// Each on both receive paths of the worker: its packet batch, and one
// packet per receive as when the batch area cannot be mapped.
class ResetWithAnswersQueued : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { tqtrans_set_area_failure(GetParam()); }
  void TearDown() override { tqtrans_set_area_failure(false); }
};

INSTANTIATE_TEST_SUITE_P(ReceivePaths, ResetWithAnswersQueued, ::testing::Bool(),
                         [](const auto &info) {
                           return std::string(info.param ? "OnePacketPerReceive" : "Batch");
                         });

// Repeated, since the fault shows only when the reset comes before the
// worker has read the answers.
TEST_P(ResetWithAnswersQueued, BlockingCallsGetTheirAnswersThenShutdown) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Listener l;
    tq_handle *h = tq_init_ex(l.path().c_str());
    ASSERT_NE(h, nullptr);
    LossSeen seen;
    seen.h = h;
    ASSERT_EQ(tq_error_cb(h, note_loss, &seen), TQ_ERR_NONE);
    ResetAfterAnswers daemon(l, h, kResetAnswered, kResetSent);

    std::vector<tq_error> results(kResetSent);
    std::vector<uint32_t> values(kResetSent, 0);
    std::atomic<int> returned{0};
    std::vector<std::thread> callers;
    for (size_t i = 0; i < kResetSent; ++i)
      callers.emplace_back([&, i] {
        results[i] = tq_get_uint(h, "t", static_cast<uint32_t>(i), "f", &values[i]);
        returned.fetch_add(1);
      });
    join_within(callers, returned, 20s, "calls on a connection that was reset");
    daemon.join();
    ASSERT_TRUE(daemon.closed()) << "the daemon did not get to its close";
    for (size_t i = 0; i < kResetSent; ++i) {
      SCOPED_TRACE("row " + std::to_string(i));
      if (daemon.answered_rows().count(static_cast<uint32_t>(i))) {
        EXPECT_EQ(results[i], TQ_ERR_NONE) << "an answer sent before the close was lost";
        EXPECT_EQ(values[i], 1000 + i);
      } else {
        EXPECT_EQ(results[i], TQ_ERR_SHUTDOWN);
      }
    }
    ASSERT_TRUE(wait_until([&] { return seen.calls.load() > 0; }, 5s));
    EXPECT_EQ(seen.answered_then.load(), static_cast<int>(kResetAnswered))
        << "the error callback must come after the answers";
    tq_stats st;
    tq_stats_init(&st);
    ASSERT_EQ(tq_get_stats(h, &st), TQ_ERR_NONE);
    EXPECT_EQ(st.requests_sent, kResetSent);
    EXPECT_EQ(st.requests_answered, kResetAnswered);
    EXPECT_EQ(st.requests_shutdown, kResetSent - kResetAnswered);
    EXPECT_EQ(st.connections_lost, 1u);
    tq_destroy(h);
    EXPECT_EQ(seen.calls.load(), 1) << "the error callback must run once";
  }
}

TEST_P(ResetWithAnswersQueued, BatchGetsItsAnswersThenShutdown) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Listener l;
    tq_handle *h = tq_init_ex(l.path().c_str());
    ASSERT_NE(h, nullptr);
    LossSeen seen;
    seen.h = h;
    ASSERT_EQ(tq_error_cb(h, note_loss, &seen), TQ_ERR_NONE);
    ResetAfterAnswers daemon(l, h, kResetAnswered, kResetSent);

    std::vector<uint32_t> values(kResetSent, 0);
    std::vector<tq_batch_op> ops(kResetSent);
    for (size_t i = 0; i < kResetSent; ++i) {
      ops[i] = tq_batch_op{};
      ops[i].kind = TQ_BATCH_GET;
      ops[i].table = "t";
      ops[i].row = static_cast<uint32_t>(i);
      ops[i].field = "f";
      ops[i].type = TQ_TYPE_INT;
      ops[i].out = &values[i];
    }
    EXPECT_EQ(tq_batch_exec(h, ops.data(), kResetSent), TQ_ERR_SHUTDOWN);
    daemon.join();
    ASSERT_TRUE(daemon.closed()) << "the daemon did not get to its close";
    // The batch sends in order, so the daemon read the first n.
    for (size_t i = 0; i < kResetSent; ++i) {
      SCOPED_TRACE("op " + std::to_string(i));
      if (i < kResetAnswered) {
        EXPECT_EQ(ops[i].result, TQ_ERR_NONE) << "an answer sent before the close was lost";
        EXPECT_EQ(values[i], 1000 + i);
      } else {
        EXPECT_EQ(ops[i].result, TQ_ERR_SHUTDOWN);
      }
    }
    ASSERT_TRUE(wait_until([&] { return seen.calls.load() > 0; }, 5s));
    EXPECT_EQ(seen.answered_then.load(), static_cast<int>(kResetAnswered));
    tq_destroy(h);
    EXPECT_EQ(seen.calls.load(), 1);
  }
}

// ---------------------------------------------------------------------------
// Descriptors
// ---------------------------------------------------------------------------

std::atomic<int> g_notified{0};
void count_notification(const char *, uint32_t, const char *, void *) {
  g_notified.fetch_add(1);
}

TEST(Descriptors, CallsAndNotificationsWorkAbove1024) {
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max < 1300)
    GTEST_SKIP() << "RLIMIT_NOFILE hard limit " << old.rlim_max << " is below 1300";
  rlimit raised = old;
  if (raised.rlim_cur == RLIM_INFINITY || raised.rlim_cur < 2048)
    raised.rlim_cur = (old.rlim_max == RLIM_INFINITY || old.rlim_max >= 2048) ? 2048 : old.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);

  tqtest::FakeDaemon d;
  d.set_handler(uint_handler(99));
  std::vector<int> extra;
  const int null_fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  while (fd_count() < 1100) extra.push_back(fcntl(null_fd, F_DUPFD_CLOEXEC, 0));

  tq_handle *h = tq_init_ex(d.path().c_str());
  ASSERT_NE(h, nullptr);
  EXPECT_GT(h->trans.sock, 1024);
  EXPECT_GT(h->trans.ctl_rd, 1024);
  EXPECT_GT(h->ntf.ntf_rd, 1024);

  uint32_t v = 0;
  EXPECT_EQ(tq_get_uint(h, "t", 1, "f", &v), TQ_ERR_NONE);
  EXPECT_EQ(v, 99u);
  EXPECT_EQ(tq_set_uint(h, "t", 1, "f", 7), TQ_ERR_NONE);
  g_notified = 0;
  ASSERT_EQ(tq_subscribe_cb(h, count_notification, nullptr), TQ_ERR_NONE);
  ASSERT_EQ(tq_subscribe(h, "t", 1), TQ_ERR_NONE);
  for (int i = 0; i < 5; ++i) d.send(tqtest::notify_pdu("t", static_cast<uint32_t>(i), "f"));
  EXPECT_TRUE(wait_until([] { return g_notified.load() == 5; }, 5s))
      << "notifications delivered: " << g_notified.load() << " of 5";
  EXPECT_EQ(tq_subscribe(h, "t", 0), TQ_ERR_NONE);
  tq_destroy(h);

  for (int fd : extra) close(fd);
  close(null_fd);
  setrlimit(RLIMIT_NOFILE, &old);
}

TEST(Descriptors, EveryDescriptorOfAHandleIsCloseOnExec) {
  Listener l;  // the connection stays in the backlog: no descriptor on the daemon's side
  std::set<int> before = numbers(dir_entries("/proc/self/fd"));
  std::erase_if(before, [](int fd) { return fcntl(fd, F_GETFD) < 0; });  // the reader's own
  tq_handle *h = tq_init_ex(l.path().c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(tq_subscribe_cb(h, count_notification, nullptr), TQ_ERR_NONE);
  int opened = 0;
  for (int fd : numbers(dir_entries("/proc/self/fd"))) {
    if (before.count(fd)) continue;
    const int flags = fcntl(fd, F_GETFD);
    if (flags < 0) continue;  // the directory reader's own descriptor
    ++opened;
    EXPECT_TRUE(flags & FD_CLOEXEC) << "descriptor " << fd << " survives exec";
  }
  EXPECT_EQ(opened, 5) << "daemon socket, control pipe pair and notification pipe pair";
  tq_destroy(h);
}

// ---------------------------------------------------------------------------
// Signals
// ---------------------------------------------------------------------------

// Calls that the daemon answers after 300 ms while a 1 ms interval timer
// interrupts the process: each returns the daemon's answer. The caller is
// the main thread, or another thread while the main thread blocks the
// alarm (so that it lands on the caller, the worker and the pool threads).
class SignalsDuringCalls : public ::testing::TestWithParam<bool> {};

TEST_P(SignalsDuringCalls, CallsReturnTheDaemonsAnswer) {
  const bool other_thread = GetParam();
  install_alarm_handler();
  block_alarm(true);
  tqtest::FakeDaemon d;
  block_alarm(false);
  d.set_handler(uint_handler(4242));
  d.set_delay_ms(300);
  tq_handle *h = tq_init_ex(d.path().c_str());
  ASSERT_NE(h, nullptr);
  StderrCapture quiet;  // interrupted notification-pipe reads are reported there

  struct Outcome {
    tq_error get = TQ_ERR_UNKNOWN, set = TQ_ERR_UNKNOWN, fieldinfo = TQ_ERR_UNKNOWN,
             subscribe_cb = TQ_ERR_UNKNOWN, unsubscribe = TQ_ERR_UNKNOWN;
    uint32_t value = 0;
    long alarms = 0;
  } out;
  auto calls = [&] {
    const long a0 = g_alarms.load();
    out.get = tq_get_uint(h, "t", 1, "f", &out.value);
    out.set = tq_set_uint(h, "t", 1, "f", 3);
    int32_t type;
    uint32_t len;
    out.fieldinfo = tq_get_fieldinfo(h, "t", 1, "f", &type, &len, nullptr, 0);
    out.subscribe_cb = tq_subscribe_cb(h, count_notification, nullptr);
    out.unsubscribe = tq_subscribe(h, "t", 0);
    out.alarms = g_alarms.load() - a0;
  };

  itimerval tick = {{0, 1000}, {0, 1000}};
  itimerval off = {{0, 0}, {0, 0}};
  setitimer(ITIMER_REAL, &tick, nullptr);
  if (other_thread) {
    std::thread t(calls);
    block_alarm(true);
    t.join();
    block_alarm(false);
  } else {
    calls();
  }
  setitimer(ITIMER_REAL, &off, nullptr);
  quiet.finish();

  EXPECT_GT(out.alarms, 0) << "the timer never fired during the calls";
  EXPECT_EQ(out.get, TQ_ERR_NONE);
  EXPECT_EQ(out.value, 4242u);
  EXPECT_EQ(out.set, TQ_ERR_NONE);
  EXPECT_EQ(out.fieldinfo, TQ_ERR_NONE);
  EXPECT_EQ(out.subscribe_cb, TQ_ERR_NONE);
  EXPECT_EQ(out.unsubscribe, TQ_ERR_NONE);
  tq_destroy(h);
}

INSTANTIATE_TEST_SUITE_P(Caller, SignalsDuringCalls, ::testing::Bool(), [](const auto &info) {
  return info.param ? "OtherThread" : "MainThread";
});

// tq_send_pdu to a peer that has gone away fails with EPIPE and leaves an
// application with the default SIGPIPE action alive.
TEST(Signals, SendToClosedPeerRaisesNoSigpipe) {
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_DFL);
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) _exit(2);
        close(sv[1]);
        if (!tqtest::wait_peer_closed(sv[0])) _exit(4);
        muxdx_pdu p = tqtest::make_pdu(MUXDX_PDU_LOCK);
        snprintf(p.table, sizeof p.table, "t");
        _exit(tq_send_pdu(sv[0], &p) == EPIPE ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "");
}

// ---------------------------------------------------------------------------
// Notification flood
// ---------------------------------------------------------------------------

std::vector<std::atomic<uint8_t>> *g_seen = nullptr;
std::atomic<int> g_in_callback{0};
void slow_subscriber(const char *, uint32_t row, const char *, void *) {
  g_in_callback.fetch_add(1);
  if (g_seen != nullptr && row < g_seen->size()) (*g_seen)[row].fetch_add(1);
  std::this_thread::sleep_for(1ms);
  g_in_callback.fetch_sub(1);
}

TEST(NotificationFlood, DeliveredPlusLostEqualsSentWhileCallsGoOn) {
  constexpr uint32_t kSent = 20000;
  std::vector<std::atomic<uint8_t>> seen(kSent);
  g_seen = &seen;
  Listener l;
  tq_handle *h = tq_init_ex(l.path().c_str());
  ASSERT_NE(h, nullptr);
  const int conn = l.accept_one();
  ASSERT_GE(conn, 0);

  // The daemon's answering side: every request gets its answer at once.
  std::atomic<bool> stop{false};
  std::thread responder([&] {
    muxdx_pdu req;
    while (!stop.load()) {
      int r = recv_request(conn, &req, 20);
      if (r < 0) break;
      if (r == 0) continue;
      send_pdu_raw(conn, req.kind == MUXDX_PDU_GET ? int_response(req, 1)
                                                   : tqtest::response_to(req, MUXDX_RES_OK));
    }
  });
  ASSERT_EQ(tq_subscribe_cb(h, slow_subscriber, nullptr), TQ_ERR_NONE);

  StderrCapture err;
  std::atomic<bool> flooding{true};
  std::atomic<int> calls_during{0}, calls_failed{0};
  std::thread caller([&] {
    while (flooding.load()) {
      uint32_t v;
      tq_error r = tq_get_uint(h, "t", 0, "f", &v);
      if (r != TQ_ERR_NONE) calls_failed.fetch_add(1);
      calls_during.fetch_add(1);
    }
  });
  for (uint32_t i = 0; i < kSent; ++i)
    ASSERT_TRUE(send_pdu_raw(conn, tqtest::notify_pdu("flood", i, "f")));
  flooding.store(false);
  caller.join();

  // The answer to this call comes after every notification, so when it
  // returns each of them has been queued or reported lost; the unsubscribe
  // then waits until everything queued has been taken off the pipe.
  uint32_t v;
  EXPECT_EQ(tq_get_uint(h, "t", 0, "f", &v), TQ_ERR_NONE);
  EXPECT_EQ(tq_subscribe(h, "flood", 0), TQ_ERR_NONE);
  EXPECT_TRUE(wait_until([] { return g_in_callback.load() == 0; }, 5s));
  const std::string text = err.finish();

  std::vector<int> lost(kSent, 0);
  uint32_t lost_lines = 0;
  for (size_t pos = 0; (pos = text.find("TQAPI - Lost notification ", pos)) != std::string::npos;) {
    int row = -1;
    if (sscanf(text.c_str() + pos, "TQAPI - Lost notification flood[%d].f", &row) == 1 &&
        row >= 0 && static_cast<uint32_t>(row) < kSent)
      lost[row]++;
    ++lost_lines;
    ++pos;
  }
  uint32_t delivered = 0, twice = 0, missing = 0;
  for (uint32_t i = 0; i < kSent; ++i) {
    delivered += seen[i].load();
    if (seen[i].load() + lost[i] > 1) ++twice;
    if (seen[i].load() + lost[i] == 0) ++missing;
  }
  EXPECT_EQ(delivered + lost_lines, kSent)
      << "delivered " << delivered << ", reported lost " << lost_lines;
  EXPECT_EQ(missing, 0u) << "notifications neither delivered nor reported lost";
  EXPECT_EQ(twice, 0u) << "notifications delivered or reported more than once";
  EXPECT_GT(calls_during.load(), 0) << "no call completed during the flood";
  EXPECT_EQ(calls_failed.load(), 0) << "calls made during the flood must be answered";

  tq_destroy(h);
  stop.store(true);
  responder.join();
  close(conn);
  g_seen = nullptr;
}

// ---------------------------------------------------------------------------
// Destroy races and repeated lifecycles
// ---------------------------------------------------------------------------

std::atomic<long> g_race_notified{0};
void race_subscriber(const char *, uint32_t, const char *, void *) {
  g_race_notified.fetch_add(1);
}
// With a slow subscriber the notification pipe is full at the destroy.
void slow_race_subscriber(const char *, uint32_t, const char *, void *) {
  g_race_notified.fetch_add(1);
  std::this_thread::sleep_for(1ms);
}

// Ends the program when `done` is not set within `limit`: for calls such as
// tq_destroy that run on the test thread itself.
class Watchdog {
 public:
  Watchdog(std::chrono::milliseconds limit, const char *what)
      : thread_([this, limit, what] {
          if (!wait_until([this] { return done_.load(); }, limit)) {
            fprintf(stderr, "FATAL: %s within %lld ms\n", what,
                    static_cast<long long>(limit.count()));
            abort();
          }
        }) {}
  ~Watchdog() {
    done_.store(true);
    thread_.join();
  }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

// tq_destroy while 16 calls wait and notifications stream in, 200 times:
// every call returns TQ_ERR_SHUTDOWN, tq_destroy returns, and afterwards no
// thread or descriptor is left (leaks show under the sanitizer and valgrind
// runs). The parameter makes the subscriber slow, so that the pipe is full.
class DestroyRace : public ::testing::TestWithParam<bool> {};

TEST_P(DestroyRace, SixteenWaitingCallsAndNotificationsRepeated200Times) {
  const tq_subscriber_fn subscriber = GetParam() ? slow_race_subscriber : race_subscriber;
  Listener l;
  // A sanitizer runtime may start its own thread with the first. The count
  // is taken once the joined thread has left the task list too: the kernel
  // wakes the joiner before it removes the thread.
  pid_t joined = 0;
  std::thread([&] { joined = static_cast<pid_t>(syscall(SYS_gettid)); }).join();
  const std::string task = "/proc/self/task/" + std::to_string(joined);
  ASSERT_TRUE(wait_until([&] { return access(task.c_str(), F_OK) != 0; }, 10s));
  const int threads0 = thread_count();
  const int fds0 = fd_count();
  constexpr int kRounds = 200, kCallers = 16;
  for (int round = 0; round < kRounds; ++round) {
    tq_handle *h = tq_init_ex(l.path().c_str());
    ASSERT_NE(h, nullptr);
    const int conn = l.accept_one();
    ASSERT_GE(conn, 0);
    ASSERT_EQ(tq_subscribe_cb(h, subscriber, nullptr), TQ_ERR_NONE);

    std::atomic<bool> stop{false};
    std::thread notifier([&] {
      for (uint32_t i = 0; !stop.load(); ++i)
        if (!send_pdu_raw(conn, tqtest::notify_pdu("t", i, "f"))) break;
    });
    std::vector<tq_error> results(kCallers, TQ_ERR_NONE);
    std::atomic<int> returned{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] {
        uint32_t v;
        results[i] = tq_get_uint(h, "t", 1, "f", &v);
        returned.fetch_add(1);
      });
    // Every request has arrived (and stays unanswered) before the destroy.
    int received = 0;
    muxdx_pdu req;
    const auto t0 = Clock::now();
    while (received < kCallers && ms_since(t0) < 5000)
      if (recv_request(conn, &req, 50) > 0) ++received;
    ASSERT_EQ(received, kCallers) << "round " << round;

    {
      Watchdog w(5s, "tq_destroy did not return");
      tq_destroy(h);
    }
    join_within(callers, returned, 5s, "calls waiting at tq_destroy");
    for (int i = 0; i < kCallers; ++i)
      ASSERT_EQ(results[i], TQ_ERR_SHUTDOWN) << "round " << round << " caller " << i;
    stop.store(true);
    notifier.join();
    close(conn);
  }
  EXPECT_TRUE(wait_until([&] { return thread_count() == threads0; }, 10s))
      << "threads: " << thread_count() << " after, " << threads0 << " before";
  EXPECT_EQ(fd_count(), fds0);
}

INSTANTIATE_TEST_SUITE_P(Subscriber, DestroyRace, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Slow" : "Fast"; });

// Heap in use, over every arena.
size_t heap_in_use() {
  return mallinfo2().uordblks;
}

TEST(Lifecycle, TenThousandOpenDestroyCyclesLeaveNothingBehind) {
  Tqd d;
  ASSERT_TRUE(d.ready()) << "tqd did not come up at " << d.path();
  auto cycle = [&] {
    tq_handle *h = tq_init_ex(d.path().c_str());
    if (h == nullptr) return false;
    tq_destroy(h);
    return true;
  };
  std::thread([] {}).join();  // a sanitizer runtime may start its own thread with the first
  const int threads0 = thread_count();
  // Warm-up: the thread-stack cache and allocator bins fill up once. glibc
  // keeps up to 40 MiB of ended threads' stacks, each with a few hundred
  // bytes of heap; with the library's small stacks that is some 300 of
  // them, so as many threads end at once here.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(cycle());
  {
    std::vector<tq_handle *> many;
    for (int i = 0; i < 400; ++i) many.push_back(tq_init_ex(d.path().c_str()));
    for (tq_handle *h : many) {
      ASSERT_NE(h, nullptr);
      tq_destroy(h);
    }
  }
  ASSERT_TRUE(wait_until([&] { return thread_count() <= threads0; }, 5s));
  const int fds0 = fd_count();
  const size_t heap0 = heap_in_use();

  constexpr int kCycles = 10000;
  for (int i = 0; i < kCycles; ++i) ASSERT_TRUE(cycle()) << "cycle " << i;

  EXPECT_TRUE(wait_until([&] { return thread_count() <= threads0; }, 30s))
      << "threads: " << thread_count() << " after, " << threads0 << " before";
  EXPECT_TRUE(wait_until([&] { return fd_count() <= fds0; }, 30s))
      << "descriptors: " << fd_count() << " after, " << fds0 << " before";
  // Slack of 64 KiB for allocator noise: a leak of 7 bytes per cycle shows.
  // On a loaded machine the threads of many closed handles can still be
  // ending together, and the allocator may step up (new arenas, more cached
  // thread stacks) when more of them overlap than ever before; such steps
  // are few, a leak grows every run: one run of up to four, each from where
  // the last ended, must not grow.
  size_t before = heap0, after = heap_in_use();
  std::string runs = std::to_string(heap0) + " -> " + std::to_string(after);
  for (int run = 2; after > before + 64 * 1024 && run <= 4; ++run) {
    before = after;
    for (int i = 0; i < kCycles; ++i) ASSERT_TRUE(cycle()) << "run " << run << ", cycle " << i;
    EXPECT_TRUE(wait_until([&] { return thread_count() <= threads0; }, 30s));
    after = heap_in_use();
    runs += " -> " + std::to_string(after);
  }
  EXPECT_LE(after, before + 64 * 1024) << "heap in use, run by run: " << runs;
}

// ---------------------------------------------------------------------------
// Answers in any order, and noise around them
// ---------------------------------------------------------------------------

TEST(OutOfOrder, SixtyFourCallersGetTheirOwnAnswers) {
  tqtest::FakeDaemon d;
  // Gets are answered with 1000 + row, field information with length row.
  d.set_handler([](const tqtest::Request &r) -> tqtest::Replies {
    if (r.parse_rc != 0) return {};
    if (r.pdu.kind == MUXDX_PDU_GET) return {tqtest::encode(int_response(r.pdu, 1000 + r.pdu.row))};
    muxdx_pdu rsp = tqtest::response_to(r.pdu, MUXDX_RES_OK);
    rsp.value_type = TQ_TYPE_INT;
    rsp.value_len = static_cast<uint16_t>(r.pdu.row);
    return {tqtest::encode(rsp)};
  });
  tq_handle *h = tq_init_ex(d.path().c_str());
  ASSERT_NE(h, nullptr);
  constexpr int kCallers = 64;
  for (unsigned seed = 1; seed <= 5; ++seed) {
    d.hold(kCallers, seed);
    std::vector<tq_error> results(kCallers, TQ_ERR_UNKNOWN);
    std::vector<uint32_t> values(kCallers, 0);
    std::atomic<int> returned{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
      callers.emplace_back([&, i] {
        const uint32_t row = static_cast<uint32_t>(i + 1);
        if (i % 2 == 0) {
          results[i] = tq_get_uint(h, "t", row, "f", &values[i]);
        } else {
          int32_t type;
          results[i] = tq_get_fieldinfo(h, "t", row, "f", &type, &values[i], nullptr, 0);
        }
        returned.fetch_add(1);
      });
    join_within(callers, returned, 8s, "callers with shuffled answers");
    for (int i = 0; i < kCallers; ++i) {
      const uint32_t row = static_cast<uint32_t>(i + 1);
      EXPECT_EQ(results[i], TQ_ERR_NONE) << "seed " << seed << " caller " << i;
      EXPECT_EQ(values[i], i % 2 == 0 ? 1000 + row : row) << "seed " << seed << " caller " << i;
    }
  }
  tq_destroy(h);
}

// Packets that the worker must drop without effect, sent before the real
// answer (a get answered with 77).
struct Noise {
  const char *name;
  std::function<tqtest::Replies(const muxdx_pdu &req)> make;
};

const Noise kNoise[] = {
    {"garbage",
     [](const muxdx_pdu &) {
       return tqtest::Replies{{0xFF, 0x00, 0x13}};
     }},
    {"unknown lead byte",
     [](const muxdx_pdu &req) {
       Bytes b = tqtest::encode(int_response(req, 66));
       b[0] = 'Z';
       return tqtest::Replies{b};
     }},
    {"truncated answer",
     [](const muxdx_pdu &req) {
       Bytes b = tqtest::encode(int_response(req, 66));
       b.resize(b.size() - 3);
       return tqtest::Replies{b};
     }},
    {"right cookie, wrong kind",
     [](const muxdx_pdu &req) {
       muxdx_pdu p = tqtest::make_pdu(MUXDX_PDU_LOCK_RSP);
       p.cookie = req.cookie;
       p.result = MUXDX_RES_ERROR;
       return tqtest::Replies{tqtest::encode(p)};
     }},
    {"right kind, other cookie",
     [](const muxdx_pdu &req) {
       muxdx_pdu p = int_response(req, 66);
       p.cookie = req.cookie + 2;
       return tqtest::Replies{tqtest::encode(p)};
     }},
    {"value item over 256 bytes",
     [](const muxdx_pdu &req) {
       Bytes b = {'g'};
       put_item(b, 'R', {0});
       put_item(b, 'C', be32(req.cookie));
       put_item(b, 'T', {'t'});
       put_item(b, 'F', {'f'});
       put_item(b, 'Y', {TQ_TYPE_INT});
       put_item(b, 'V', Bytes(300, 0x42));
       return tqtest::Replies{b};
     }},
    {"notification with names over 63 characters",
     [](const muxdx_pdu &) {
       Bytes b = {'N'};
       put_item(b, 'T', Bytes(100, 'a'));
       put_item(b, 'F', Bytes(200, 'b'));
       return tqtest::Replies{b};
     }},
    // An answer that matches, made longer than the 32768-byte receive
    // buffer by a trailing item: cut at 32768 bytes it does not parse.
    {"oversized packet",
     [](const muxdx_pdu &req) {
       Bytes b = tqtest::encode(int_response(req, 66));
       const size_t item = 40000 - b.size() - 3;
       put_item(b, 'Q', Bytes(item, 0x51));
       return tqtest::Replies{b};
     }},
};

class NoisyDaemon : public ::testing::TestWithParam<size_t> {};

TEST_P(NoisyDaemon, CallGetsItsAnswerThroughNoise) {
  const size_t which = GetParam();  // std::size(kNoise): all of them at once
  tqtest::FakeDaemon d;
  d.set_handler([which](const tqtest::Request &r) -> tqtest::Replies {
    if (r.parse_rc != 0 || r.pdu.kind != MUXDX_PDU_GET) return tqtest::ok_reply(r);
    tqtest::Replies out;
    for (size_t i = 0; i < std::size(kNoise); ++i)
      if (i == which || which == std::size(kNoise))
        for (auto &b : kNoise[i].make(r.pdu)) out.push_back(b);
    out.push_back(tqtest::encode(int_response(r.pdu, 77)));
    out.push_back(tqtest::encode(int_response(r.pdu, 88)));  // a late duplicate
    return out;
  });
  tq_handle *h = tq_init_ex(d.path().c_str());
  ASSERT_NE(h, nullptr);
  std::atomic<int> errors{0};
  tq_error_cb(h, count_error, &errors);
  for (int i = 0; i < 3; ++i) {
    uint32_t v = 0;
    EXPECT_EQ(tq_get_uint(h, "t", 1, "f", &v), TQ_ERR_NONE) << "call " << i;
    EXPECT_EQ(v, 77u) << "call " << i;
  }
  EXPECT_EQ(tq_set_uint(h, "t", 1, "f", 1), TQ_ERR_NONE) << "the connection must still work";
  EXPECT_EQ(errors.load(), 0) << "noise must not be taken for a lost connection";
  tq_destroy(h);
}

INSTANTIATE_TEST_SUITE_P(Kinds, NoisyDaemon, ::testing::Range<size_t>(0, std::size(kNoise) + 1),
                         [](const auto &info) {
                           if (info.param == std::size(kNoise)) return std::string("All");
                           std::string n = kNoise[info.param].name;
                           std::string out;
                           bool up = true;
                           for (char c : n) {
                             if (!isalnum(static_cast<unsigned char>(c))) {
                               up = true;
                               continue;
                             }
                             out += up ? static_cast<char>(toupper(c)) : c;
                             up = false;
                           }
                           return out;
                         });

}  // namespace
