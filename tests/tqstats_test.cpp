// tqstats_test.cpp - tq_stats_init and tq_get_stats on a blocking handle:
// the record's contract (size, what is left alone, refusals), and counters
// checked against a model over seeded random schedules of what a daemon
// sends, plus the notifications lost to a full pipe or to the dispatcher's
// end.

#include "tq_stats.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>

#include "base/tqcount_int.h"
#include "fake_daemon.h"
#include "ntf/tqntf_int.h"
#include "support/wait.h"
#include "tq.h"

namespace {

using namespace std::chrono_literals;

tq_stats read_stats(tq_handle *h) {
  tq_stats s;
  tq_stats_init(&s);
  EXPECT_EQ(tq_get_stats(h, &s), TQ_ERR_NONE);
  return s;
}

// Standard error to /dev/null for the length of a scope (lost-notification
// lines).
class QuietStderr {
 public:
  QuietStderr() {
    fflush(stderr);
    saved_ = dup(2);
    int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(fd, 2);
    close(fd);
  }
  ~QuietStderr() {
    fflush(stderr);
    dup2(saved_, 2);
    close(saved_);
  }
  QuietStderr(const QuietStderr &) = delete;
  QuietStderr &operator=(const QuietStderr &) = delete;

 private:
  int saved_;
};

TEST(StatsRecord, InitSetsTheSizeAndZeroes) {
  tq_stats s;
  memset(&s, 0xAB, sizeof s);
  tq_stats_init(&s);
  EXPECT_EQ(s.size, sizeof(tq_stats));
  EXPECT_EQ(s.reserved, 0u);
  EXPECT_EQ(s.requests_sent, 0u);
  EXPECT_EQ(s.reconnects, 0u);
  tq_stats_init(nullptr);  // nothing
}

TEST(StatsRecord, RefusalsLeaveTheRecordAsItWas) {
  tqtest::FakeDaemon d;
  tq_handle *h = tq_init_ex(d.path().c_str());
  ASSERT_NE(h, nullptr);
  struct Case {
    const char *what;
    tq_handle *h;
    uint32_t size;
  } cases[] = {
      {"no handle", nullptr, sizeof(tq_stats)},
      {"size 0", h, 0},
      {"size below the first two members", h, offsetof(tq_stats, requests_sent) - 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tq_stats s;
    memset(&s, 0x5A, sizeof s);
    s.size = c.size;
    tq_stats before = s;
    EXPECT_EQ(tq_get_stats(c.h, &s), TQ_ERR_INVALID);
    EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
  }
  EXPECT_EQ(tq_get_stats(h, nullptr), TQ_ERR_INVALID);
  tq_destroy(h);
}

// A program built against a shorter record gets only what fits in it; one
// built against a longer record keeps what lies beyond ours.
TEST(StatsRecord, OnlyTheMembersThatFitTheCallersSizeAreWritten) {
  tqtest::FakeDaemon d;
  tq_handle *h = tq_init_ex(d.path().c_str());
  ASSERT_NE(h, nullptr);
  uint32_t v;
  ASSERT_EQ(tq_get_uint(h, "t", 1, "f", &v), TQ_ERR_TYPE);

  struct Longer {
    tq_stats s;
    uint64_t newer;
  } longer;
  memset(&longer, 0x77, sizeof longer);
  longer.s.size = sizeof longer;
  ASSERT_EQ(tq_get_stats(h, &longer.s), TQ_ERR_NONE);
  EXPECT_EQ(longer.s.size, sizeof longer);
  EXPECT_EQ(longer.s.requests_sent, 1u);
  EXPECT_EQ(longer.s.requests_answered, 1u);
  EXPECT_EQ(longer.s.requests_cancelled, 0u) << "not counted by a blocking handle";
  EXPECT_EQ(longer.s.reconnects, 0u) << "not counted by a blocking handle";
  EXPECT_EQ(longer.newer, 0x7777777777777777u);

  tq_stats shorter;
  memset(&shorter, 0x77, sizeof shorter);
  shorter.size = offsetof(tq_stats, requests_answered);
  ASSERT_EQ(tq_get_stats(h, &shorter), TQ_ERR_NONE);
  EXPECT_EQ(shorter.size, offsetof(tq_stats, requests_answered));
  EXPECT_EQ(shorter.requests_sent, 1u);
  EXPECT_EQ(shorter.requests_answered, 0x7777777777777777u);
  tq_destroy(h);
}

// ---- counters against a model ------------------------------------------------

enum Event { kGet, kGarbage, kUnmatched, kNotify, kEvents };

std::atomic<uint32_t> g_seen{0};
void count_notification(const char *, uint32_t, const char *, void *) {
  g_seen.fetch_add(1);
}

// Each seed draws a schedule of what the daemon sends between gets; the
// model counts what the handle must have counted. A failing seed is
// printed and replays alone with TQ_STATS_SEED.
TEST(StatsCounters, MatchAModelOfSeededSchedules) {
  std::vector<unsigned> seeds = {1, 2, 3, 4, 5, 6, 7, 8};
  if (const char *one = getenv("TQ_STATS_SEED")) seeds = {static_cast<unsigned>(atoi(one))};
  for (unsigned seed : seeds) {
    SCOPED_TRACE("seed " + std::to_string(seed) + " (TQ_STATS_SEED=" + std::to_string(seed) + ")");
    std::mt19937 rng(seed);
    tqtest::FakeDaemon d;
    tq_handle *h = tq_init_ex(d.path().c_str());
    ASSERT_NE(h, nullptr);
    // What the daemon sends before it has accepted the connection goes
    // nowhere.
    ASSERT_TRUE(d.wait_connections(1));
    g_seen.store(0);
    ASSERT_EQ(tq_subscribe_cb(h, count_notification, nullptr), TQ_ERR_NONE);
    uint64_t gets = 0, garbage = 0, unmatched = 0, notified = 0;
    const int steps = 20 + static_cast<int>(rng() % 40);
    for (int i = 0; i < steps; ++i) {
      switch (rng() % kEvents) {
        case kGet: {
          char buf[8];
          ASSERT_EQ(tq_get_string(h, "t", 1, "f", buf, sizeof buf), TQ_ERR_NONE);
          ++gets;
          break;
        }
        case kGarbage:
          d.send(tqtest::Bytes{0xFF, 0x00, 0x13});
          ++garbage;
          break;
        case kUnmatched: {
          muxdx_pdu p = tqtest::response_to(tqtest::request(MUXDX_PDU_GET, "t", 1, "f"), 0);
          p.cookie = 2 * static_cast<uint32_t>(rng() % 1000) + 1;  // the handle's are even
          d.send(p);
          ++unmatched;
          break;
        }
        default:
          d.send(tqtest::notify_pdu("t", static_cast<uint32_t>(i), "f"));
          ++notified;
          break;
      }
    }
    // The answer to a last get comes behind everything sent before it.
    char buf[8];
    ASSERT_EQ(tq_get_string(h, "t", 1, "f", buf, sizeof buf), TQ_ERR_NONE);
    ++gets;
    ASSERT_TRUE(tqtest::wait_until([&] { return g_seen.load() == notified; }));
    tq_stats s = read_stats(h);
    EXPECT_EQ(s.requests_sent, gets);
    EXPECT_EQ(s.requests_answered, gets);
    EXPECT_EQ(s.packets_unparsable, garbage);
    EXPECT_EQ(s.packets_unmatched, unmatched);
    EXPECT_EQ(s.notifications_delivered, notified);
    EXPECT_EQ(s.notifications_lost_full, 0u);
    EXPECT_EQ(s.requests_timed_out + s.requests_shutdown + s.connections_lost, 0u);
    d.close_connections();
    ASSERT_TRUE(tqtest::wait_until([&] { return read_stats(h).connections_lost == 1; }));
    tq_destroy(h);
  }
}

// A subscriber that holds the pool: every notification beyond what the
// pipe and the three pool threads hold is lost, and each one is counted
// either delivered or lost.
std::atomic<bool> g_release{false};
std::atomic<uint32_t> g_slow_seen{0};
void slow_subscriber(const char *, uint32_t, const char *, void *) {
  while (!g_release.load()) usleep(1000);
  g_slow_seen.fetch_add(1);
}

TEST(StatsCounters, EveryNotificationIsDeliveredOrLostToAFullPipe) {
  tqtest::FakeDaemon d;
  tq_handle *h = tq_init_ex(d.path().c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(d.wait_connections(1));
  g_release.store(false);
  g_slow_seen.store(0);
  ASSERT_EQ(tq_subscribe_cb(h, slow_subscriber, nullptr), TQ_ERR_NONE);
  constexpr uint64_t kSent = 5000;  // well beyond what the pipe holds
  {
    QuietStderr quiet;
    for (uint64_t i = 0; i < kSent; ++i)
      d.send(tqtest::notify_pdu("t", static_cast<uint32_t>(i), "f"));
    char buf[8];
    ASSERT_EQ(tq_get_string(h, "t", 1, "f", buf, sizeof buf), TQ_ERR_NONE);
  }
  const tq_stats held = read_stats(h);
  EXPECT_GT(held.notifications_lost_full, 0u);
  g_release.store(true);
  ASSERT_TRUE(tqtest::wait_until([&] {
    const tq_stats s = read_stats(h);
    return s.notifications_delivered + s.notifications_lost_full == kSent;
  })) << "delivered "
      << read_stats(h).notifications_delivered << ", lost "
      << read_stats(h).notifications_lost_full;
  // Counted as handed to the callback, so possibly just before it ran.
  EXPECT_TRUE(tqtest::wait_until(
      [&] { return read_stats(h).notifications_delivered == g_slow_seen.load(); }));
  tq_destroy(h);
}

// Notifications the worker staged but could not send before the
// dispatcher ended are lost to its end, silently, and counted.
TEST(StatsCounters, StagedNotificationsAfterTerminateCountAsLostStopping) {
  tq_refcnt ref;
  tq_refcnt_init(
      &ref, [](void *) {}, nullptr);
  tqntf_ctx ctx;
  memset(&ctx, 0, sizeof ctx);
  ASSERT_EQ(tqntf_init(&ctx, &ref), 0);
  tq_counters counters;
  memset(&counters, 0, sizeof counters);
  ctx.counters = &counters;
  tqntf_stage stage;
  memset(&stage, 0, sizeof stage);
  for (uint32_t row = 0; row < 5; ++row) tqntf_stage_ntf(&ctx, &stage, "t", row, "f");
  tqntf_terminate(&ctx);
  testing::internal::CaptureStderr();
  tqntf_flush(&ctx, &stage);
  EXPECT_EQ(tqntf_int_ntf("t", 9, "f", &ctx), TQNTF_ERR_STOPPED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(tqcount::load(&counters, &tq_counters::notifications_lost_stopping), 6u);
  EXPECT_EQ(tqcount::load(&counters, &tq_counters::notifications_lost_full), 0u);
  EXPECT_EQ(tqcount::load(&counters, &tq_counters::notifications_delivered), 0u);
  tqntf_finalize(&ctx);
  tq_refcnt_destroy(&ref);
}

}  // namespace
