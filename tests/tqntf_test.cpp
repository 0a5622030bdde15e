// Tests of the notification dispatcher: lazy pool threads, message order,
// callback changes, sync markers, a full pipe and termination.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/tqcount_int.h"
#include "ntf/tqntf_int.h"
#include "support/thread_probe.h"
#include "support/wait.h"
#include "tq.h"

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr auto kWait = std::chrono::seconds(5);

// Waits, generously bounded, until pred holds.
template <class Pred>
bool wait_until(Pred pred) {
  return tqtest::wait_until(pred, kWait);
}

int task_count() {
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  int n = 0;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n;
}

// Threads of the process besides pool threads (a sanitizer may run its own);
// taken first thing in the first test, before any pool thread exists.
// The ids of the process's threads.
std::set<long> task_ids() {
  std::set<long> ids;
  DIR *d = opendir("/proc/self/task");
  if (d == nullptr) return ids;
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] != '.') ids.insert(std::atol(e->d_name));
  }
  closedir(d);
  return ids;
}

int base_tasks() {
  static const int base = [] {
    // A sanitizer may start its helper thread with the first thread
    // creation; have that happen here. The joined thread's entry goes away
    // shortly after the join.
    long tid = 0;
    std::thread([&tid] { tid = tqtest::current_tid(); }).join();
    wait_until([tid] { return !tqtest::thread_alive(tid); });
    return task_count();
  }();
  return base;
}

// Pool threads alive now.
int pool_tasks() {
  return task_count() - base_tasks();
}

int32_t read_atomic(tq_atomic *a) {
  return tq_atomic_adj(a, 0);
}

void post_sem(void *arg) {
  sem_post(static_cast<sem_t *>(arg));
}

bool timed_wait(sem_t *sem, int ms) {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec += 1;
    ts.tv_nsec -= 1000000000L;
  }
  while (sem_timedwait(sem, &ts) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

struct Delivery {
  std::string table;
  uint32_t row;
  std::string field;
  int sink;
};

// Records deliveries; callbacks can be held on a gate.
struct Recorder {
  std::mutex m;
  std::condition_variable cv;
  bool open = true;
  int inside = 0;
  std::vector<Delivery> got;

  void close_gate() {
    std::lock_guard<std::mutex> g(m);
    open = false;
  }
  void open_gate() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    cv.notify_all();
  }
  int inside_now() {
    std::lock_guard<std::mutex> g(m);
    return inside;
  }
  size_t count() {
    std::lock_guard<std::mutex> g(m);
    return got.size();
  }
  std::vector<Delivery> snapshot() {
    std::lock_guard<std::mutex> g(m);
    return got;
  }
};

struct Sink {
  Recorder *rec;
  int id;
};

void record_cb(const char *table, uint32_t row, const char *field, void *arg) {
  Sink *s = static_cast<Sink *>(arg);
  std::unique_lock<std::mutex> g(s->rec->m);
  ++s->rec->inside;
  s->rec->cv.wait(g, [s] { return s->rec->open; });
  --s->rec->inside;
  s->rec->got.push_back({table, row, field, s->id});
}

class NtfTest : public ::testing::Test {
 protected:
  static void release(void *arg) {
    NtfTest *t = static_cast<NtfTest *>(arg);
    tqntf_finalize(&t->ctx);
    t->releases.fetch_add(1);  // last touch of the fixture by this thread
  }

  void SetUp() override {
    // Pool threads of an earlier test may still be on their way out.
    ASSERT_TRUE(wait_until([] { return pool_tasks() == 0; }));
    ASSERT_EQ(sem_init(&sem, 0, 0), 0);
    tq_refcnt_init(&ref, release, this);
    ASSERT_EQ(tqntf_init(&ctx, &ref), 0);
    inited = true;
  }

  void TearDown() override {
    rec.open_gate();
    if (!inited) return;
    if (!terminated) terminate();
    if (!dropped) tq_refcnt_dec(&ref);
    EXPECT_TRUE(wait_until([this] { return releases.load() == 1; }));
    EXPECT_EQ(releases.load(), 1);
    sem_destroy(&sem);
  }

  void terminate() {
    EXPECT_EQ(tqntf_terminate(&ctx), 0);
    terminated = true;
  }

  int32_t refs() { return read_atomic(&ref.count); }
  int32_t nthreads() { return read_atomic(&ctx.nthreads); }
  int32_t nwaiting() { return read_atomic(&ctx.nwaiting); }

  // Queues a sync marker and waits until a pool thread has read it.
  void drain() {
    ASSERT_EQ(tqntf_sync(&ctx, post_sem, &sem), 0);
    ASSERT_TRUE(timed_wait(&sem, 5000));
  }

  // Installs the recorder and holds three pool threads inside callbacks.
  void hold_three_threads() {
    rec.close_gate();
    ASSERT_EQ(tqntf_set_subscribe_cb(&ctx, record_cb, &sink), 0);
    // The first notification goes to the thread that read the change; each
    // later one finds every thread in a callback and adds one.
    ASSERT_TRUE(wait_until([&] { return nwaiting() == 1; }));
    for (int k = 1; k <= TQNTF_MAX_THREADS; ++k) {
      ASSERT_EQ(tqntf_int_ntf("hold", static_cast<uint32_t>(k), "f", &ctx), 0);
      ASSERT_TRUE(wait_until([&] { return rec.inside_now() == k; }));
    }
  }

  // Sends notifications until the pipe is full; returns how many went in.
  int fill_pipe() {
    int queued = 0;
    testing::internal::CaptureStderr();
    for (int i = 0; i < 10000; ++i) {
      if (tqntf_int_ntf("fill", static_cast<uint32_t>(i), "f", &ctx) != 0) break;
      ++queued;
    }
    testing::internal::GetCapturedStderr();
    return queued;
  }

  tq_refcnt ref;
  tqntf_ctx ctx;
  std::atomic<int> releases{0};
  bool inited = false;
  bool terminated = false;
  bool dropped = false;  // the test let go of the owner's reference
  sem_t sem;
  Recorder rec;
  Sink sink{&rec, 0};
};

TEST_F(NtfTest, InitCreatesNoThreadAndFirstMessageCreatesOne) {
  EXPECT_EQ(pool_tasks(), 0);
  EXPECT_EQ(nthreads(), 0);
  EXPECT_EQ(refs(), 2);
  EXPECT_EQ(ctx.cb, nullptr);
  EXPECT_EQ(std::atomic_ref<uint8_t>(ctx.stop).load(), 0);
  for (int fd : {ctx.ntf_rd, ctx.ntf_wr}) {
    EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
    int type = 0;
    socklen_t len = sizeof(type);
    ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len), 0);
    EXPECT_EQ(type, SOCK_DGRAM);
    EXPECT_FALSE(fcntl(fd, F_GETFL) & O_NONBLOCK);
  }

  ASSERT_EQ(tqntf_set_subscribe_cb(&ctx, record_cb, &sink), 0);
  EXPECT_EQ(nthreads(), 1);
  EXPECT_EQ(refs(), 3);
  ASSERT_TRUE(wait_until([&] { return nwaiting() == 1 && pool_tasks() == 1; }));

  // While that thread waits for a message no other thread is added.
  for (uint32_t row = 1; row <= 5; ++row) {
    ASSERT_TRUE(wait_until([&] { return nwaiting() == 1; }));
    ASSERT_EQ(tqntf_int_ntf("t", row, "f", &ctx), 0);
    ASSERT_TRUE(wait_until([&] { return rec.count() == row; }));
  }
  EXPECT_EQ(nthreads(), 1);
  EXPECT_EQ(pool_tasks(), 1);
  EXPECT_EQ(refs(), 3);
}

TEST_F(NtfTest, NoMoreThanThreePoolThreads) {
  hold_three_threads();
  const int more = 6;
  for (int i = 0; i < more; ++i) {
    ASSERT_EQ(tqntf_int_ntf("t", static_cast<uint32_t>(100 + i), "f", &ctx), 0);
  }
  EXPECT_EQ(nthreads(), 3);
  EXPECT_EQ(pool_tasks(), 3);
  EXPECT_EQ(refs(), 2 + 3);
  rec.open_gate();
  ASSERT_TRUE(wait_until([&] { return rec.count() == static_cast<size_t>(3 + more); }));
  EXPECT_EQ(nthreads(), 3);
  EXPECT_EQ(pool_tasks(), 3);
}

// Each notification is sent right after a callback change whose argument
// carries the row; since changes are applied as they are read, every
// delivery must name the sink of the change just before it.
TEST_F(NtfTest, ChangesApplyToEveryLaterNotificationInReadOrder) {
  const int kRounds = 300;
  std::vector<Sink> sinks;
  for (int i = 0; i < kRounds; ++i) sinks.push_back({&rec, i});
  std::vector<uint32_t> queued;
  testing::internal::CaptureStderr();  // a full pipe may drop some
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(tqntf_set_subscribe_cb(&ctx, record_cb, &sinks[i]), 0);
    if (tqntf_int_ntf("t", static_cast<uint32_t>(i), "f", &ctx) == 0) {
      queued.push_back(static_cast<uint32_t>(i));
    }
  }
  testing::internal::GetCapturedStderr();
  drain();
  ASSERT_TRUE(wait_until([&] { return rec.count() == queued.size(); }));
  std::vector<uint32_t> rows;
  for (const Delivery &d : rec.snapshot()) {
    EXPECT_EQ(static_cast<uint32_t>(d.sink), d.row);
    rows.push_back(d.row);
  }
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, queued);
  EXPECT_LE(nthreads(), 3);
}

TEST_F(NtfTest, NotificationWithoutCallbackIsDiscardedSilently) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(tqntf_int_ntf("t", 1, "none yet", &ctx), 0);
  drain();
  ASSERT_EQ(tqntf_set_subscribe_cb(&ctx, record_cb, &sink), 0);
  EXPECT_EQ(tqntf_int_ntf("t", 2, "delivered", &ctx), 0);
  ASSERT_EQ(tqntf_set_subscribe_cb(&ctx, nullptr, nullptr), 0);
  EXPECT_EQ(tqntf_int_ntf("t", 3, "after removal", &ctx), 0);
  drain();
  ASSERT_TRUE(wait_until([&] { return rec.count() >= 1; }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const auto got = rec.snapshot();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].row, 2u);
  EXPECT_EQ(got[0].field, "delivered");
  EXPECT_EQ(ctx.cb, nullptr);
}

void record_arg(void *arg) {
  static_cast<std::atomic<void *> *>(arg)->store(arg);
}

TEST_F(NtfTest, SyncMarkers) {
  struct Case {
    const char *name;
    tq_sync_fn fn;
  };
  const Case cases[] = {{"with function", record_arg}, {"without function", nullptr}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<void *> seen{nullptr};
    EXPECT_EQ(tqntf_sync(&ctx, c.fn, &seen), 0);
    // The drain's marker is read after this one, but another pool thread
    // may run its function first: the marker's own function is waited for.
    drain();
    if (c.fn != nullptr) {
      EXPECT_TRUE(wait_until([&] { return seen.load() == &seen; }));
    }
    EXPECT_EQ(seen.load(), c.fn ? &seen : nullptr);
  }
}

TEST_F(NtfTest, LongNamesAreCutTo63Characters) {
  ASSERT_EQ(tqntf_set_subscribe_cb(&ctx, record_cb, &sink), 0);
  const size_t lens[] = {0, 1, 62, 63, 64, 65, 100, 300};
  for (size_t len : lens) {
    const std::string table(len, 'T'), field(len, 'F');
    ASSERT_EQ(tqntf_int_ntf(table.c_str(), 0xFFFFFFFFu, field.c_str(), &ctx), 0);
  }
  drain();
  ASSERT_TRUE(wait_until([&] { return rec.count() == std::size(lens); }));
  std::vector<size_t> seen;
  for (const Delivery &d : rec.snapshot()) {
    EXPECT_EQ(d.row, 0xFFFFFFFFu);
    EXPECT_EQ(d.table, std::string(d.table.size(), 'T'));
    EXPECT_EQ(d.field, std::string(d.table.size(), 'F'));
    seen.push_back(d.table.size());
  }
  std::sort(seen.begin(), seen.end());
  std::vector<size_t> want;
  for (size_t len : lens) want.push_back(std::min<size_t>(len, 63));
  EXPECT_EQ(seen, want);
}

// Three threads held in callbacks and a flood of notifications: one lost
// line per dropped notification, with whole names and a signed row, and
// every notification is either delivered or reported lost. A sync marker
// waits for room meanwhile.
// The pipe rides out a burst while every pool thread is busy: a 2000
// notification burst queues whole (its send buffer takes about 2700).
TEST_F(NtfTest, BurstWhileEveryThreadIsBusyIsQueuedWhole) {
  hold_three_threads();
  const int kBurst = 2000;
  int refused = 0;
  for (int i = 0; i < kBurst; ++i)
    if (tqntf_int_ntf("t", static_cast<uint32_t>(i), "f", &ctx) != 0) refused++;
  EXPECT_EQ(refused, 0);
  rec.open_gate();
  ASSERT_TRUE(wait_until([&] { return rec.count() == 3 + static_cast<size_t>(kBurst); }));
}

TEST_F(NtfTest, FullPipeDropsNotificationsWithOneLineEach) {
  tq_counters counters{};
  ctx.counters = &counters;
  hold_three_threads();
  const std::string table(80, 'a'), field = "field_" + std::string(70, 'b');
  const int kFlood = 20000;  // well beyond what the pipe holds
  std::vector<uint32_t> lost_rows;
  testing::internal::CaptureStderr();
  for (int i = 0; i < kFlood; ++i) {
    const uint32_t row = 0x80000000u + static_cast<uint32_t>(i);
    const int rc = tqntf_int_ntf(table.c_str(), row, field.c_str(), &ctx);
    if (rc != 0) {
      EXPECT_EQ(rc, EAGAIN);
      lost_rows.push_back(row);
    }
  }
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_FALSE(lost_rows.empty());
  std::string want;
  for (uint32_t row : lost_rows) {
    want += "TQAPI - Lost notification " + table + "[" + std::to_string(static_cast<int32_t>(row)) +
            "]." + field + "\n";
  }
  EXPECT_EQ(err, want);
  EXPECT_EQ(nthreads(), 3);
  EXPECT_EQ(tqcount::load(&counters, &tq_counters::notifications_lost_full), lost_rows.size());

  std::atomic<int> sync_rc{-1};
  std::thread waiter([&] { sync_rc = tqntf_sync(&ctx, post_sem, &sem); });
  EXPECT_FALSE(timed_wait(&sem, 200));  // no room, so not even queued
  rec.open_gate();
  waiter.join();
  EXPECT_EQ(sync_rc.load(), 0);
  EXPECT_TRUE(timed_wait(&sem, 5000));
  const size_t delivered_flood = static_cast<size_t>(kFlood) - lost_rows.size();
  ASSERT_TRUE(wait_until([&] { return rec.count() == 3 + delivered_flood; }));
  EXPECT_EQ(rec.count() - 3 + lost_rows.size(), static_cast<size_t>(kFlood));
}

TEST_F(NtfTest, TerminateWithoutThreadsSendsNothing) {
  const int wr = ctx.ntf_wr;
  terminate();
  EXPECT_EQ(refs(), 1);
  EXPECT_EQ(ctx.ntf_wr, -1);
  EXPECT_EQ(fcntl(wr, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  EXPECT_EQ(std::atomic_ref<uint8_t>(ctx.stop).load(), 1);
  tqntf_msg msg;
  EXPECT_EQ(recv(ctx.ntf_rd, &msg, sizeof(msg), MSG_DONTWAIT), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(pool_tasks(), 0);
}

// n pool threads, either waiting for a message or inside callbacks at the
// time of terminate: n wake-ups without a callback are queued, every thread
// ends, and the count drops by one for the dispatcher and one per thread.
TEST_F(NtfTest, TerminateEndsEveryPoolThread) {
  // Each case needs a fresh dispatcher of its own.
  struct Case {
    int n;
    bool busy;
  };
  const Case cases[] = {{1, false}, {2, false}, {3, false}, {1, true}, {2, true}, {3, true}};
  terminate();  // the fixture's own dispatcher is not used here
  for (const Case &c : cases) {
    SCOPED_TRACE("n=" + std::to_string(c.n) + (c.busy ? " busy" : " idle"));
    ASSERT_TRUE(wait_until([] { return pool_tasks() == 0; }));
    tq_refcnt r;
    tqntf_ctx x;
    std::atomic<int> released{0};
    struct Owner {
      tqntf_ctx *x;
      std::atomic<int> *released;
    } owner{&x, &released};
    tq_refcnt_init(
        &r,
        [](void *a) {
          Owner *o = static_cast<Owner *>(a);
          tqntf_finalize(o->x);
          o->released->fetch_add(1);
        },
        &owner);
    const std::set<long> before = task_ids();
    ASSERT_EQ(tqntf_init(&x, &r), 0);
    Recorder gate;
    Sink s{&gate, 0};
    gate.close_gate();
    ASSERT_EQ(tqntf_set_subscribe_cb(&x, record_cb, &s), 0);
    // The first pool thread counts itself waiting before each read, the
    // read of the callback message too. Only once it has taken that
    // message and sleeps in its next read does a notification find it
    // waiting; sent earlier, it could start a second thread.
    ASSERT_TRUE(wait_until([&] {
      tqntf_msg m;
      return recv(x.ntf_rd, &m, sizeof m, MSG_PEEK | MSG_DONTWAIT) < 0;  // taken
    }));
    long pool_tid = 0;
    ASSERT_TRUE(wait_until([&] {
      for (long id : task_ids())
        if (before.count(id) == 0) pool_tid = id;
      return pool_tid != 0;
    }));
    ASSERT_TRUE(tqtest::wait_blocked(pool_tid));
    ASSERT_EQ(read_atomic(&x.nwaiting), 1);
    for (int k = 1; k <= c.n; ++k) {
      ASSERT_EQ(tqntf_int_ntf("t", static_cast<uint32_t>(k), "f", &x), 0);
      ASSERT_TRUE(wait_until([&] { return gate.inside_now() == k; }));
    }
    ASSERT_EQ(read_atomic(&x.nthreads), c.n);
    if (!c.busy) {
      gate.open_gate();
      ASSERT_TRUE(wait_until([&] { return read_atomic(&x.nwaiting) == c.n; }));
    }
    ASSERT_EQ(read_atomic(&r.count), 2 + c.n);
    EXPECT_EQ(tqntf_terminate(&x), 0);
    EXPECT_EQ(x.ntf_wr, -1);
    if (c.busy) {
      // Nobody reads while all threads are in callbacks: the wake-ups are
      // still in the pipe.
      EXPECT_EQ(read_atomic(&r.count), 1 + c.n);
      for (int i = 0; i < c.n; ++i) {
        tqntf_msg m;
        memset(&m, 0xA5, sizeof(m));
        ASSERT_EQ(recv(x.ntf_rd, &m, sizeof(m), MSG_DONTWAIT), TQNTF_MSG_SIZE);
        EXPECT_EQ(m.kind, static_cast<uint32_t>(TQNTF_MSG_SET_CB));
        EXPECT_EQ(m.set_cb.fn, nullptr);
        EXPECT_EQ(m.set_cb.arg, nullptr);
      }
      tqntf_msg m;
      EXPECT_EQ(recv(x.ntf_rd, &m, sizeof(m), MSG_DONTWAIT), -1);
      gate.open_gate();
    }
    ASSERT_TRUE(wait_until([&] { return read_atomic(&r.count) == 1; }));
    if (!c.busy) {
      EXPECT_EQ(x.cb, nullptr);  // cleared by the first wake-up read
    }
    EXPECT_EQ(gate.count(), static_cast<size_t>(c.n));
    ASSERT_TRUE(wait_until([] { return pool_tasks() == 0; }));
    tq_refcnt_dec(&r);
    EXPECT_EQ(released.load(), 1);
  }
}

// With the pipe full and all threads in callbacks, terminate returns, a
// sender waiting for room gives up, and nothing queued is delivered later.
// A sync marker that no pool thread read before the stop is completed by
// the finalize: every pool thread is held in a callback while the marker
// is queued and the dispatcher stopped, and ends without reading again.
TEST_F(NtfTest, AMarkerLeftInThePipeIsCompletedAtTheEnd) {
  hold_three_threads();
  ASSERT_EQ(tqntf_sync(&ctx, post_sem, &sem), 0);
  terminate();
  rec.open_gate();
  ASSERT_TRUE(wait_until([&] { return refs() == 1; }));  // the pool has ended
  EXPECT_FALSE(timed_wait(&sem, 0)) << "a pool thread read the marker after the stop";
  dropped = true;
  tq_refcnt_dec(&ref);  // the release finalizes
  ASSERT_TRUE(wait_until([this] { return releases.load() == 1; }));
  EXPECT_TRUE(timed_wait(&sem, 0)) << "the marker was never completed";
}

TEST_F(NtfTest, TerminateReturnsWithFullPipe) {
  hold_three_threads();
  ASSERT_GT(fill_pipe(), 0);
  std::atomic<int> cb_rc{-1};
  std::thread blocked([&] { cb_rc = tqntf_set_subscribe_cb(&ctx, record_cb, &sink); });
  ASSERT_TRUE(wait_until([&] { return read_atomic(&ctx.senders) == 1; }));  // waiting for room
  std::atomic<bool> done{false};
  std::thread term([&] {
    EXPECT_EQ(tqntf_terminate(&ctx), 0);
    done = true;
  });
  terminated = true;
  const bool returned = wait_until([&] { return done.load() && cb_rc.load() != -1; });
  if (!returned) {
    term.detach();
    blocked.detach();
    FAIL() << "terminate or the waiting sender did not return";
  }
  term.join();
  blocked.join();
  EXPECT_EQ(cb_rc.load(), TQ_ERR_UNKNOWN);
  EXPECT_EQ(ctx.ntf_wr, -1);
  EXPECT_EQ(ctx.cb, nullptr);
  EXPECT_EQ(refs(), 1 + 3);
  rec.open_gate();
  ASSERT_TRUE(wait_until([&] { return refs() == 1; }));
  EXPECT_EQ(rec.count(), 3u);  // only the three held ones
}

TEST_F(NtfTest, SendsAfterTerminateDoNothing) {
  terminate();
  struct Case {
    const char *name;
    std::function<int()> call;
    bool want_unknown;
  };
  const std::string long_name(100, 'x');
  const Case cases[] = {
      {"notification", [&] { return tqntf_int_ntf(long_name.c_str(), 7, "f", &ctx); }, false},
      {"callback change", [&] { return tqntf_set_subscribe_cb(&ctx, record_cb, &sink); }, true},
      {"sync marker", [&] { return tqntf_sync(&ctx, post_sem, &sem); }, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    testing::internal::CaptureStderr();
    const int rc = c.call();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // no lost line
    if (c.want_unknown) {
      EXPECT_EQ(rc, TQ_ERR_UNKNOWN);
    } else {
      EXPECT_NE(rc, 0);
    }
  }
  EXPECT_EQ(nthreads(), 0);
  EXPECT_EQ(pool_tasks(), 0);
  EXPECT_FALSE(timed_wait(&sem, 50));
}

// The worker may still be forwarding while terminate runs; once ntf_wr is
// closed its number is reused here, and no notification may reach it.
TEST_F(NtfTest, LateNotificationsNeverReachAReusedDescriptor) {
  ASSERT_EQ(tqntf_set_subscribe_cb(&ctx, record_cb, &sink), 0);
  const int old_wr = ctx.ntf_wr;
  std::atomic<bool> quit{false};
  std::atomic<long> after{0};
  std::atomic<bool> counting{false};
  std::atomic<int> sent_after{0};
  testing::internal::CaptureStderr();
  std::thread worker([&] {
    for (uint32_t i = 0; !quit.load(); ++i) {
      const bool late = counting.load();
      const int rc = tqntf_int_ntf("late", i, "f", &ctx);
      if (late) {
        if (rc == 0) sent_after.fetch_add(1);
        after.fetch_add(1);
      }
    }
  });
  ASSERT_TRUE(wait_until([&] { return rec.count() >= 10; }));
  terminate();
  int fds[2];
  // A datagram pair, so that a stray send on the reused number would land.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds), 0);
  counting = true;
  const bool ran = wait_until([&] { return after.load() >= 2000; });
  quit = true;
  worker.join();
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(ran);
  EXPECT_TRUE(fds[0] == old_wr || fds[1] == old_wr) << "descriptor not reused; check is weaker";
  for (int fd : fds) {
    char buf[256];
    EXPECT_EQ(recv(fd, buf, sizeof(buf), MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
  }
  EXPECT_EQ(sent_after.load(), 0);
  close(fds[0]);
  close(fds[1]);
}

TEST(NtfInit, SocketPairFailureTakesNoReference) {
  tq_refcnt r;
  tq_refcnt_init(
      &r, [](void *) {}, nullptr);
  tqntf_ctx x;
  memset(&x, 0, sizeof(x));
  testing::internal::CaptureStderr();
  const int lowest = dup(2);  // the lowest free descriptor number
  ASSERT_GE(lowest, 0);
  close(lowest);
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest) + 1;  // room for one, not two
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  const int rc = tqntf_init(&x, &r);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &old), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, EMFILE);
  EXPECT_EQ(err, std::string("socketpair creation failed: ") + strerror(EMFILE) + "\n");
  EXPECT_EQ(read_atomic(&r.count), 1);
}

// ---- notifications staged by the transaction worker ------------------------

// The pool is preset as full, so no pool thread is started and the test
// reads the pipe itself: what it reads is exactly what was sent, in order.
class NtfStageTest : public NtfTest {
 protected:
  void SetUp() override {
    NtfTest::SetUp();
    tq_atomic_init(&ctx.nthreads, TQNTF_MAX_THREADS);
    memset(&stage, 0, sizeof stage);
  }

  // Everything in the pipe now: "n<row>" per notification, "s<arg>" per
  // sync marker whose argument is a number.
  std::vector<std::string> read_pipe() {
    std::vector<std::string> out;
    tqntf_msg msg;
    while (recv(ctx.ntf_rd, &msg, sizeof msg, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof msg)) {
      if (msg.kind == TQNTF_MSG_NOTIFY) {
        out.push_back("n" + std::to_string(msg.ntf.row));
      } else if (msg.kind == TQNTF_MSG_SYNC) {
        out.push_back("s" + std::to_string(reinterpret_cast<uintptr_t>(msg.sync.arg)));
      } else {
        out.push_back("?" + std::to_string(msg.kind));
      }
    }
    return out;
  }

  void stage_rows(uint32_t from, uint32_t to, std::vector<std::string> *want) {
    for (uint32_t row = from; row < to; ++row) {
      tqntf_stage_ntf(&ctx, &stage, "t", row, "f");
      want->push_back("n" + std::to_string(row));
    }
  }

  // What a caller woken by a completion does: a marker behind everything
  // flushed before the completion.
  void flush_then_marker(uintptr_t id, std::vector<std::string> *want) {
    tqntf_flush(&ctx, &stage);
    ASSERT_EQ(tqntf_sync(&ctx, nullptr, reinterpret_cast<void *>(id)), 0);
    want->push_back("s" + std::to_string(id));
  }

  tqntf_stage stage;
};

// Segments stay below the shortest pipe (10 datagrams by default), so
// nothing is lost; each crosses the stage's capacity at least once, so the
// order is checked across the sends that a full stage makes by itself.
TEST_F(NtfStageTest, OrderHoldsAcrossStageBoundariesAndMarkers) {
  static_assert(TQNTF_STAGE_MAX < 9, "a segment of nine must cross a full stage");
  std::vector<std::string> want, got;
  testing::internal::CaptureStderr();
  stage_rows(0, 3, &want);
  flush_then_marker(1, &want);
  for (const std::string &m : read_pipe()) got.push_back(m);
  EXPECT_TRUE(read_pipe().empty());

  stage_rows(3, 12, &want);  // one full stage goes by itself
  EXPECT_EQ(stage.count, 12u - 3u - TQNTF_STAGE_MAX);
  flush_then_marker(2, &want);
  for (const std::string &m : read_pipe()) got.push_back(m);

  stage_rows(12, 21, &want);
  tqntf_flush(&ctx, &stage);
  EXPECT_EQ(stage.count, 0u);
  for (const std::string &m : read_pipe()) got.push_back(m);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(got, want);

  // A flush with nothing staged sends nothing.
  tqntf_flush(&ctx, &stage);
  EXPECT_TRUE(read_pipe().empty());
}

// Rows of the lost-notification lines in text, in order.
std::vector<uint32_t> lost_rows_in(const std::string &err, const std::string &table,
                                   const std::string &field) {
  std::vector<uint32_t> rows;
  const std::string head = "TQAPI - Lost notification " + table + "[";
  size_t at = 0;
  while (at < err.size()) {
    const size_t end = err.find('\n', at);
    const std::string line = err.substr(at, end - at);
    at = end == std::string::npos ? err.size() : end + 1;
    EXPECT_EQ(line.rfind(head, 0), 0u) << line;
    const size_t close = line.find("].");
    EXPECT_NE(close, std::string::npos) << line;
    if (close == std::string::npos) continue;
    EXPECT_EQ(line.substr(close + 2), field) << line;
    rows.push_back(static_cast<uint32_t>(std::stol(line.substr(head.size(), close - head.size()))));
  }
  return rows;
}

// Into a full pipe every staged notification is lost with its own line; with
// room for some, the first ones go in and each of the others has its line
// (one send stops at the first refused message, which the flush counts as
// tried).
TEST_F(NtfStageTest, FullPipeLosesEachStagedNotificationWithItsLine) {
  const int queued = fill_pipe();
  ASSERT_GT(queued, 0);
  const std::string table(63, 'T'), field = "field";

  testing::internal::CaptureStderr();
  for (uint32_t row = 0x80000000u; row < 0x80000005u; ++row)
    tqntf_stage_ntf(&ctx, &stage, table.c_str(), row, field.c_str());
  tqntf_flush(&ctx, &stage);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(
      lost_rows_in(err, table, field),
      (std::vector<uint32_t>{0x80000000u, 0x80000001u, 0x80000002u, 0x80000003u, 0x80000004u}));
  EXPECT_NE(err.find("[-2147483648]"), std::string::npos) << "row printed signed";

  // Room for one (or a few) now. The filling rows are all below kBase.
  constexpr uint32_t kBase = 0x40000000u;
  tqntf_msg msg;
  ASSERT_EQ(recv(ctx.ntf_rd, &msg, sizeof msg, MSG_DONTWAIT), static_cast<ssize_t>(sizeof msg));
  testing::internal::CaptureStderr();
  for (uint32_t row = kBase; row < kBase + TQNTF_STAGE_MAX; ++row)
    tqntf_stage_ntf(&ctx, &stage, table.c_str(), row, field.c_str());
  tqntf_flush(&ctx, &stage);
  err = testing::internal::GetCapturedStderr();
  const std::vector<uint32_t> lost = lost_rows_in(err, table, field);
  std::vector<uint32_t> delivered;
  for (const std::string &m : read_pipe()) {
    const uint32_t row = static_cast<uint32_t>(std::stoul(m.substr(1)));
    if (row >= kBase) delivered.push_back(row);
  }
  ASSERT_FALSE(delivered.empty());
  ASSERT_FALSE(lost.empty());
  // Delivered ones first, then the lost ones: together every row once.
  std::vector<uint32_t> all = delivered;
  all.insert(all.end(), lost.begin(), lost.end());
  std::vector<uint32_t> want;
  for (uint32_t row = kBase; row < kBase + TQNTF_STAGE_MAX; ++row) want.push_back(row);
  EXPECT_EQ(all, want);
}

TEST_F(NtfStageTest, FlushAfterTerminateDropsSilently) {
  tqntf_stage_ntf(&ctx, &stage, "t", 1, "f");
  terminate();
  testing::internal::CaptureStderr();
  tqntf_flush(&ctx, &stage);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(stage.count, 0u);
  for (const std::string &m : read_pipe()) EXPECT_NE(m, "n1");
}

}  // namespace
