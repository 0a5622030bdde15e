// tq.hpp against a tqd started on a private socket, with the sample tables
// that tqd serves by default.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <tq.hpp>

#include <vector>
#include "support/wait.h"
#include "tqd_process.h"

namespace {

using namespace std::chrono_literals;

class TqHppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = tq::client::open(d_.path());
    ASSERT_TRUE(r.ok()) << r.message();
    c_ = std::move(r.value());
  }
  tq::client connect() {
    auto r = tq::client::open(d_.path());
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? std::move(r).value() : tq::client();
  }

  tqtest::TqdProcess d_;
  tq::client c_;
};

template <class T>
void expect_round_trip(tq::client &c, const char *field, const T &v) {
  SCOPED_TRACE(field);
  auto s = c.set("net", 1, field, v);
  ASSERT_TRUE(s.ok()) << s.message();
  auto g = c.get<T>("net", 1, field);
  ASSERT_TRUE(g.ok()) << g.message();
  EXPECT_EQ(g.value(), v);
}

TEST_F(TqHppTest, EveryValueTypeRoundTrips) {
  expect_round_trip(c_, "enabled", true);
  expect_round_trip(c_, "enabled", false);
  expect_round_trip(c_, "mtu", int32_t{-5});
  expect_round_trip(c_, "mtu", uint32_t{4000000000u});
  expect_round_trip(c_, "rx_bytes", int64_t{-1234567890123});
  expect_round_trip(c_, "gain", 0.25f);
  expect_round_trip(c_, "mac", tq::mac_address{0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e});
  expect_round_trip(c_, "ipv4", tq::ipv4_address{10, 1, 2, 3});
  expect_round_trip(c_, "ipv6",
                    tq::ipv6_address{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});

  ASSERT_TRUE(c_.set_ascii("net", 1, "hostname", "box-7").ok());
  EXPECT_EQ(c_.get_ascii("net", 1, "hostname").value(), "box-7");
  ASSERT_TRUE(c_.set_string("net", 1, "descr", "h\xc3\xa9llo").ok());
  EXPECT_EQ(c_.get_string("net", 1, "descr").value(), "h\xc3\xa9llo");
  ASSERT_TRUE(c_.set_enum("net", 1, "mode", "static").ok());
  EXPECT_EQ(c_.get_enum("net", 1, "mode").value(), "static");

  // Signed and unsigned share the INT type: the same bytes read either way.
  ASSERT_TRUE(c_.set("net", 1, "mtu", -1).ok());
  EXPECT_EQ(c_.get<uint32_t>("net", 1, "mtu").value(), 4294967295u);
}

TEST_F(TqHppTest, ErrorsCarryTheCodeAndItsText) {
  auto wrong_type = c_.get<int64_t>("net", 0, "mtu");
  EXPECT_FALSE(wrong_type.ok());
  EXPECT_EQ(wrong_type.error(), TQ_ERR_TYPE);
  EXPECT_STREQ(wrong_type.message(), "Incorrect type");

  auto missing = c_.get_ascii("net", 0, "nosuchfield");
  EXPECT_EQ(missing.error(), TQ_ERR_NOT_FOUND);
  EXPECT_STREQ(missing.message(), "Item not found");
  EXPECT_EQ(missing.value_or("fallback"), "fallback");

  struct {
    tq::result<void> r;
    tq_error want;
  } cases[] = {
      {c_.set_enum("net", 0, "mode", "bogus"), TQ_ERR_ENCODING},
      {c_.set_string("net", 0, "descr", std::string(257, 'x')), TQ_ERR_TOO_LONG},
      {c_.set_ascii("net", 0, "hostname", std::string_view("a\0b", 3)), TQ_ERR_INVALID},
      {c_.set("nosuchtable", 0, "mtu", 1), TQ_ERR_NOT_FOUND},
      {c_.set("net", 0, "mtu", true), TQ_ERR_TYPE},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(c.r.error(), c.want) << c.r.message();
    EXPECT_STREQ(c.r.message(), tq_error_string(c.want));
  }
  // The NUL test happens before anything is sent: the value is unchanged.
  ASSERT_TRUE(c_.set_ascii("net", 0, "hostname", "kept").ok());
  (void)c_.set_ascii("net", 0, "hostname", std::string_view("x\0y", 3));
  EXPECT_EQ(c_.get_ascii("net", 0, "hostname").value(), "kept");
}

TEST(TqHpp, OpenWithoutDaemonFails) {
  auto r = tq::client::open("/tmp/tqhpp-test-no-such-dir/sock");
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(static_cast<bool>(r));
  EXPECT_EQ(r.error(), TQ_ERR_SHUTDOWN);
}

TEST(TqHpp, SplitValues) {
  struct {
    const char *in;
    std::vector<std::string> out;
  } cases[] = {
      {"", {}},
      {"off", {"off"}},
      {"off,dhcp,static", {"off", "dhcp", "static"}},
      {"a,,b", {"a", "", "b"}},
      {"a,", {"a", ""}},
  };
  for (const auto &c : cases) EXPECT_EQ(tq::split_values(c.in), c.out) << c.in;
}

TEST_F(TqHppTest, InfoByNameAndByNumber) {
  auto mode = c_.info("net", 0, "mode");
  ASSERT_TRUE(mode.ok()) << mode.message();
  EXPECT_EQ(mode->type, TQ_TYPE_ENUM);
  EXPECT_EQ(mode->name, "mode");
  ASSERT_FALSE(mode->values.empty());
  EXPECT_NE(std::find(mode->values.begin(), mode->values.end(), "static"), mode->values.end());
  // With the store's comma layout, the length is that of the joined list.
  size_t joined = mode->values.size() - 1;
  for (const auto &v : mode->values) joined += v.size();
  EXPECT_EQ(mode->length, joined);

  auto mtu = c_.info("net", 0, "mtu");
  ASSERT_TRUE(mtu.ok());
  EXPECT_EQ(mtu->type, TQ_TYPE_INT);
  EXPECT_EQ(mtu->length, 4u);
  EXPECT_TRUE(mtu->values.empty());

  // Walking the numbers finds every field, under the names info gives.
  bool found_mode = false;
  int n = 0;
  for (;; n++) {
    auto fi = c_.info("net", 0, n);
    if (!fi.ok()) {
      EXPECT_EQ(fi.error(), TQ_ERR_NOT_FOUND);
      break;
    }
    auto again = c_.info("net", 0, fi->name);
    ASSERT_TRUE(again.ok()) << fi->name;
    EXPECT_EQ(again->type, fi->type);
    EXPECT_EQ(again->length, fi->length);
    EXPECT_EQ(again->values, fi->values);
    found_mode |= fi->name == "mode";
  }
  EXPECT_GE(n, 10);
  EXPECT_TRUE(found_mode);
  EXPECT_EQ(c_.info("net", 0, 256).error(), TQ_ERR_INVALID);  // would wrap to 0
  EXPECT_EQ(c_.info("net", 0, -1).error(), TQ_ERR_INVALID);
}

TEST_F(TqHppTest, LockIsExclusiveBetweenClients) {
  tq::client other = connect();
  ASSERT_TRUE(c_.lock("net").ok());
  EXPECT_EQ(other.lock("net").error(), TQ_ERR_ERROR);
  EXPECT_EQ(other.set("net", 0, "mtu", 1).error(), TQ_ERR_ERROR);
  ASSERT_TRUE(c_.unlock("net").ok());
  EXPECT_TRUE(other.set("net", 0, "mtu", 1).ok());
}

TEST_F(TqHppTest, MovedFromClientRefusesCalls) {
  tq::client moved = std::move(c_);
  EXPECT_FALSE(c_.is_open());
  EXPECT_EQ(c_.get<int32_t>("net", 0, "mtu").error(), TQ_ERR_INVALID);
  EXPECT_EQ(c_.set("net", 0, "mtu", 1).error(), TQ_ERR_INVALID);
  EXPECT_EQ(c_.set_ascii("net", 0, "hostname", "x").error(), TQ_ERR_INVALID);
  EXPECT_EQ(c_.on_notify([](auto, auto, auto) {}).error(), TQ_ERR_INVALID);
  EXPECT_TRUE(moved.set("net", 0, "mtu", 2).ok());
  c_ = std::move(moved);
  EXPECT_EQ(c_.get<int32_t>("net", 0, "mtu").value(), 2);
}

struct Seen {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;

  void add(std::string_view t, uint32_t row, std::string_view f) {
    std::lock_guard<std::mutex> g(m);
    events.push_back(std::string(t) + " " + std::to_string(row) + " " + std::string(f));
    cv.notify_all();
  }
  bool wait_for(size_t n) {
    std::unique_lock<std::mutex> g(m);
    return cv.wait_for(g, 5s, [&] { return events.size() >= n; });
  }
  size_t size() {
    std::lock_guard<std::mutex> g(m);
    return events.size();
  }
};

TEST_F(TqHppTest, NotificationsReachTheCallbackUntilItIsRemoved) {
  Seen seen;
  ASSERT_TRUE(c_.on_notify([&](auto t, auto r, auto f) { seen.add(t, r, f); }).ok());
  ASSERT_TRUE(c_.subscribe("net").ok());
  tq::client other = connect();
  ASSERT_TRUE(other.set("net", 2, "mtu", 1234).ok());
  ASSERT_TRUE(seen.wait_for(1));
  EXPECT_EQ(seen.events[0], "net 2 mtu");

  // Removed: later notifications are dropped. The unsubscribe returns only
  // once everything that arrived before has been taken off the queue.
  ASSERT_TRUE(c_.on_notify(nullptr).ok());
  ASSERT_TRUE(other.set("net", 2, "mtu", 4321).ok());
  ASSERT_TRUE(c_.unsubscribe("net").ok());
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(TqHppTest, ClosingWhileNotificationsArriveIsSafe) {
  // Under the sanitizers this shows that close() never frees a callback
  // that a pool thread is about to run.
  tq::client writer = connect();
  std::atomic<bool> stop{false};
  std::thread t([&] {
    for (int i = 0; !stop; i++) (void)writer.set("net", 0, "mtu", i);
  });
  for (int round = 0; round < 20; round++) {
    tq::client c = connect();
    auto counter = std::make_shared<std::atomic<int>>(0);
    ASSERT_TRUE(c.on_notify([counter](auto, auto, auto) { counter->fetch_add(1); }).ok());
    ASSERT_TRUE(c.subscribe("net").ok());
    // Notifications are arriving for this client.
    EXPECT_TRUE(tqtest::wait_until([&] { return counter->load() > 0; }));
  }  // each client closes while the writer keeps changing the table
  stop = true;
  t.join();
}

TEST_F(TqHppTest, DisconnectCallbackRunsWhenTheDaemonGoes) {
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  ASSERT_TRUE(c_.on_disconnect([&] {
                  std::lock_guard<std::mutex> g(m);
                  calls++;
                  cv.notify_all();
                }).ok());
  d_.stop(SIGTERM);
  std::unique_lock<std::mutex> g(m);
  EXPECT_TRUE(cv.wait_for(g, 5s, [&] { return calls > 0; }));
  g.unlock();
  EXPECT_EQ(c_.get<int32_t>("net", 0, "mtu").error(), TQ_ERR_SHUTDOWN);
  g.lock();
  EXPECT_EQ(calls, 1);
}

}  // namespace
