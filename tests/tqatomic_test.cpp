// Atomic counters, reference counters and the millisecond clock.
#include <gtest/gtest.h>
#include <time.h>

#include <climits>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/tqatomic_int.h"
#include "tq.h"

namespace {

// One row: the counter begins at start, delta is added once, returned is what that call must give
// back, and after is what a following read must find.
struct AdjCase {
  int32_t start, delta, returned, after;
};

TEST(TqAtomic, AdjReturnsPreviousValueAndWraps) {
  const AdjCase cases[] = {
      {7, 0, 7, 7},     // delta 0 is a plain read
      {10, 2, 10, 12},  // cookie step
      {0, -1, 0, -1},   //
      {INT32_MAX, 1, INT32_MAX, INT32_MIN},
      {INT32_MIN, -1, INT32_MIN, INT32_MAX},
      {INT32_MAX, INT32_MAX, INT32_MAX, -2},
  };
  // The last row adds INT32_MAX to itself: 4294967294 modulo 2^32 reads back as -2, so the counter
  // has to wrap in two's complement rather than saturate.
  for (const AdjCase &c : cases) {
    tq_atomic a;
    tq_atomic_init(&a, c.start);
    EXPECT_EQ(tq_atomic_adj(&a, c.delta), c.returned) << c.start << " + " << c.delta;
    // The first call reported the old value, so a second one with delta 0 is needed to see what
    // was stored.
    EXPECT_EQ(tq_atomic_adj(&a, 0), c.after) << c.start << " + " << c.delta;
    tq_atomic_destroy(&a);
  }
}

struct CmpxchgCase {
  int32_t start, new_value, expected, returned, after;
};

// The first row fails if the last two arguments are swapped: the call would then look for 5, find
// 4 and leave the counter at 4 instead of 5.
TEST(TqAtomic, CmpxchgTakesNewValueFirst) {
  const CmpxchgCase cases[] = {
      {4, 5, 4, 4, 5},  // match: stored
      {3, 5, 4, 3, 3},  // mismatch: untouched, current value returned
      {INT32_MIN, 0, INT32_MIN, INT32_MIN, 0},
      {-1, -1, 1, -1, -1},
  };
  for (const CmpxchgCase &c : cases) {
    tq_atomic a;
    tq_atomic_init(&a, c.start);
    EXPECT_EQ(tq_atomic_cmpxchg(&a, c.new_value, c.expected), c.returned) << c.start;
    EXPECT_EQ(tq_atomic_adj(&a, 0), c.after) << c.start;
  }
}

// Two counters take the same number of increments, one by plain adds and one by a compare-and-swap
// loop. A lost update in either leaves it short of 8 * 20000 = 160000.
TEST(TqAtomic, ConcurrentUpdatesAreNotLost) {
  constexpr int kThreads = 8;
  constexpr int kIters = 20000;
  tq_atomic adds, cas;
  tq_atomic_init(&adds, 0);
  tq_atomic_init(&cas, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&] {
      for (int i = 0; i < kIters; i++) {
        tq_atomic_adj(&adds, 1);
        int32_t seen = tq_atomic_adj(&cas, 0);
        for (;;) {
          // Succeeds only if no other thread changed cas since seen was read. With seen at 5 and
          // the counter already at 6, the call returns 6 and stores nothing, and the next try goes
          // from 6 to 7.
          int32_t found = tq_atomic_cmpxchg(&cas, seen + 1, seen);
          if (found == seen) break;
          seen = found;
        }
      }
    });
  }
  // The lambdas capture the counters by reference, so every thread has to finish before the totals
  // are read and the locals go away.
  for (std::thread &th : threads) th.join();
  EXPECT_EQ(tq_atomic_adj(&adds, 0), kThreads * kIters);
  EXPECT_EQ(tq_atomic_adj(&cas, 0), kThreads * kIters);
}

struct ReleaseLog {
  int calls = 0;
  void *arg = nullptr;
  // Starts at a value the tests never expect, so a 0 here can only come from record_release.
  int32_t count_at_call = 99;
  tq_refcnt *counter = nullptr;
};

ReleaseLog *g_log;  // the release function has only its argument to go on

// Runs inside tq_refcnt_dec. Both g_log and its counter must be set before a count can reach zero,
// since both are dereferenced without a check.
void record_release(void *arg) {
  g_log->calls++;
  g_log->arg = arg;
  g_log->count_at_call = tq_atomic_adj(&g_log->counter->count, 0);
}

// The count goes 1, 2, 3, 2, 1 with no release and then 0 with one. The callback reads the count
// itself, which shows that the drop to 0 is stored before the release function runs.
TEST(TqRefcnt, ReleaseRunsOnceOnTheDropFromOneToZero) {
  ReleaseLog log;
  g_log = &log;
  tq_refcnt r;
  int token;
  log.counter = &r;
  tq_refcnt_init(&r, record_release, &token);
  EXPECT_EQ(tq_atomic_adj(&r.count, 0), 1);
  tq_refcnt_inc(&r);
  tq_refcnt_inc(&r);
  tq_refcnt_dec(&r);
  tq_refcnt_dec(&r);
  EXPECT_EQ(log.calls, 0);
  tq_refcnt_dec(&r);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(log.arg, &token);
  EXPECT_EQ(log.count_at_call, 0);

  // Below zero: silent, no further release.
  testing::internal::CaptureStderr();
  tq_refcnt_dec(&r);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(tq_atomic_adj(&r.count, 0), -1);

  // Back up to zero: one message, nothing called.
  testing::internal::CaptureStderr();
  tq_refcnt_inc(&r);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Ref. counter incremented to 0!\n");
  EXPECT_EQ(tq_atomic_adj(&r.count, 0), 0);
  EXPECT_EQ(log.calls, 1);

  // Further decrements from 0 and below never release.
  tq_refcnt_dec(&r);
  tq_refcnt_dec(&r);
  EXPECT_EQ(log.calls, 1);
  EXPECT_EQ(tq_atomic_adj(&r.count, 0), -2);
  tq_refcnt_destroy(&r);
  g_log = nullptr;
}

// Counters are destroyed while still holding 1, 2 and 4 references. Destroying is not a decrement,
// so the release function stays uncalled whatever the count.
TEST(TqRefcnt, DestroyNeverReleases) {
  ReleaseLog log;
  g_log = &log;
  for (int32_t extra : {0, 1, 3}) {
    tq_refcnt r;
    log.counter = &r;
    tq_refcnt_init(&r, record_release, nullptr);
    for (int32_t i = 0; i < extra; i++) tq_refcnt_inc(&r);
    tq_refcnt_destroy(&r);
  }
  EXPECT_EQ(log.calls, 0);
  g_log = nullptr;
}

// An object that frees itself from its release function, the way the
// handle and the requests do.
struct Owned {
  tq_refcnt ref;
  // Points to a counter in the test, outside the object, because the tally must survive the
  // object's own free.
  tq_atomic *released;
};

// The order matters: released is reached through o, and the counter lives inside o, so the memory
// goes last. Since the counter is gone when this returns, tq_refcnt_dec must not touch it after
// the release call.
void free_owned(void *arg) {
  Owned *o = static_cast<Owned *>(arg);
  tq_atomic_adj(o->released, 1);
  tq_refcnt_destroy(&o->ref);
  free(o);
}

// Each round makes one object with 1 + 6 references and drops all seven, six of them on other
// threads. Whichever thread drops the last one frees the object, so 200 rounds must give 200
// releases.
TEST(TqRefcnt, ConcurrentHoldersReleaseExactlyOnce) {
  constexpr int kRounds = 200;
  constexpr int kHolders = 6;
  tq_atomic released;
  tq_atomic_init(&released, 0);
  for (int round = 0; round < kRounds; round++) {
    Owned *o = static_cast<Owned *>(malloc(sizeof(Owned)));
    ASSERT_NE(o, nullptr);
    o->released = &released;
    tq_refcnt_init(&o->ref, free_owned, o);
    std::vector<std::thread> holders;
    for (int h = 0; h < kHolders; h++) {
      // Were the reference taken inside the thread, the creator's own drop could reach zero first
      // and free the object before the holder touched it.
      tq_refcnt_inc(&o->ref);  // taken by the creator before the thread starts
      holders.emplace_back([o] { tq_refcnt_dec(&o->ref); });
    }
    tq_refcnt_dec(&o->ref);  // the creator lets go while the holders run
    for (std::thread &th : holders) th.join();
  }
  EXPECT_EQ(tq_atomic_adj(&released, 0), kRounds);
}

struct ClockCase {
  int64_t sec, nsec;
  int32_t ms;
};

// The result is sec * 1000 + nsec / 1000000 reduced to 32 bits. 2147483 s and 648 ms make
// 2147483648, one past INT32_MAX, hence INT32_MIN; 4294967 s and 296 ms make exactly 2^32, hence
// 0.
TEST(TqClock, MillisecondsWrapModulo2To32) {
  const ClockCase cases[] = {
      {0, 0, 0},
      {0, 999999, 0},  // truncated
      {1, 999999999, 1999},
      {2147483, 647000000, INT32_MAX},
      {2147483, 648000000, INT32_MIN},
      {2147483, 648999999, INT32_MIN},
      {4294967, 295000000, -1},
      {4294967, 296000000, 0},
      {4294967296LL + 5, 7000000, 5007},  // seconds beyond 32 bits
  };
  for (const ClockCase &c : cases) {
    EXPECT_EQ(tq_ms_from_timespec(c.sec, c.nsec), c.ms) << c.sec << "s " << c.nsec << "ns";
  }
}

TEST(TqClock, SignedDifferenceSpansTheWrap) {
  struct {
    int64_t sec0, nsec0, sec1, nsec1;
    int32_t elapsed;
  } cases[] = {
      {2147483, 640000000, 2147483, 650000000, 10},  // INT32_MAX - 7 .. INT32_MIN + 2
      {2147483, 0, 2147484, 500000000, 1500},
      {4294967, 290000000, 4294967, 300000000, 10},  // -6 .. 4
  };
  for (const auto &c : cases) {
    const int32_t before = tq_ms_from_timespec(c.sec0, c.nsec0);
    const int32_t after = tq_ms_from_timespec(c.sec1, c.nsec1);
    // Subtracting as unsigned is defined across the wrap, where signed subtraction could overflow.
    // From -6 to 4 it gives 10.
    const int32_t elapsed =
        static_cast<int32_t>(static_cast<uint32_t>(after) - static_cast<uint32_t>(before));
    EXPECT_EQ(elapsed, c.elapsed);
  }
}

int32_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return tq_ms_from_timespec(ts.tv_sec, ts.tv_nsec);
}

// The sign is right as long as the two times lie less than 2^31 ms apart, about 24 days.
int32_t diff(int32_t later, int32_t earlier) {
  return static_cast<int32_t>(static_cast<uint32_t>(later) - static_cast<uint32_t>(earlier));
}

// tq_nowms is read between two direct readings of the same clock, so it must lie between them. The
// differences are compared, not the values, because the wrap may fall between two readings.
TEST(TqClock, NowFollowsTheMonotonicClock) {
  const int32_t before = monotonic_ms();
  const int32_t now = tq_nowms();
  const int32_t after = monotonic_ms();
  EXPECT_GE(diff(now, before), 0);
  EXPECT_GE(diff(after, now), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_GE(diff(tq_nowms(), now), 20);
}

}  // namespace
