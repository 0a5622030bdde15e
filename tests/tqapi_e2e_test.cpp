// Client interface end to end against the reference daemon tqd, serving
// its built-in sample schema on a private socket.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tq.h"
#include "tqd_process.h"

using namespace std::chrono_literals;

namespace {

// Drives the client calls against a real tqd process and checks what the daemon stores, refuses
// and notifies. Each test gets its own daemon: SetUp starts it and opens handle a, tests that need
// a second client call open() for another, and TearDown destroys the handles before the process
// object goes. Seen collects notifications, which arrive on a library thread while the test body
// waits on its condition variable.
class TqdTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body but still run TearDown, which then finds
  // whatever handles were opened, possibly none.
  void SetUp() override {
    tqd_ = std::make_unique<tqtest::TqdProcess>();
    ASSERT_TRUE(tqd_->ready()) << "tqd did not start: " << tqd_->errors();
    path_ = tqd_->path();
    a = open();
    ASSERT_NE(a, nullptr);
  }

  // Destroys every handle open() recorded, so a test must not destroy one itself: it would be
  // destroyed twice.
  void TearDown() override {
    for (tq_handle *h : handles_) tq_destroy(h);
    tqd_.reset();
  }

  // The fixture owns the returned handle. A failed open returns null and is not recorded, so
  // callers check the result before using it.
  tq_handle *open() {
    tq_handle *h = tq_init_ex(path_.c_str());
    if (h != nullptr) handles_.push_back(h);
    return h;
  }

  tq_handle *a = nullptr;

 private:
  std::unique_ptr<tqtest::TqdProcess> tqd_;
  std::string path_;
  std::vector<tq_handle *> handles_;
};

// The entries run in order on one daemon. The uint and int cases share the field mtu, so they use
// rows 1 and 2 to keep their values apart.
TEST_F(TqdTest, EveryTypeSetAndReadBack) {
  const uint8_t mac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  const uint8_t ip4[4] = {10, 1, 2, 3};
  const uint8_t ip6[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7};
  struct Case {
    const char *name;
    std::function<tq_error()> set;
    std::function<bool()> read_back;  // get, then compare
  } cases[] = {
      {"bool", [&] { return tq_set_bool(a, "net", 1, "enabled", 1); },
       [&] {
         // Starts at neither 0 nor 1, so a get that reports success without writing is caught.
         uint8_t v = 9;
         return tq_get_bool(a, "net", 1, "enabled", &v) == TQ_ERR_NONE && v == 1;
       }},
      {"uint", [&] { return tq_set_uint(a, "net", 1, "mtu", 4000000000u); },
       [&] {
         // 4000000000 lies above the signed 32-bit maximum of 2147483647, so the top bit has to
         // survive the round trip.
         uint32_t v = 0;
         return tq_get_uint(a, "net", 1, "mtu", &v) == TQ_ERR_NONE && v == 4000000000u;
       }},
      {"int", [&] { return tq_set_int(a, "net", 2, "mtu", -9000); },
       [&] {
         int32_t v = 0;
         return tq_get_int(a, "net", 2, "mtu", &v) == TQ_ERR_NONE && v == -9000;
       }},
      {"int64", [&] { return tq_set_int64(a, "net", 1, "rx_bytes", 1LL << 40); },
       [&] {
         // 1 << 40 does not fit in 32 bits; cut to its low half it would read back as 0.
         int64_t v = 0;
         return tq_get_int64(a, "net", 1, "rx_bytes", &v) == TQ_ERR_NONE && v == (1LL << 40);
       }},
      {"float", [&] { return tq_set_float(a, "net", 1, "gain", -0.75f); },
       [&] {
         // -0.75 is exact in binary floating point, so comparing with == is sound.
         float v = 0;
         return tq_get_float(a, "net", 1, "gain", &v) == TQ_ERR_NONE && v == -0.75f;
       }},
      {"ascii", [&] { return tq_set_ascii(a, "net", 1, "hostname", "router-7"); },
       [&] {
         // One byte more than the field's length of 32, which leaves room for a NUL even after the
         // longest value.
         char v[33];
         return tq_get_ascii(a, "net", 1, "hostname", v, sizeof v) == TQ_ERR_NONE &&
                std::string(v) == "router-7";
       }},
      {"string", [&] { return tq_set_string(a, "net", 1, "descr", "up \xc3\xa9t\xc3\xa9"); },
       [&] {
         char v[65];
         return tq_get_string(a, "net", 1, "descr", v, sizeof v) == TQ_ERR_NONE &&
                std::string(v) == "up \xc3\xa9t\xc3\xa9";
       }},
      {"enum", [&] { return tq_set_enum(a, "net", 1, "mode", "static"); },
       [&] {
         char v[16];
         return tq_get_enum(a, "net", 1, "mode", v, sizeof v) == TQ_ERR_NONE &&
                std::string(v) == "static";
       }},
      {"mac", [&] { return tq_set_mac(a, "net", 1, "mac", mac); },
       [&] {
         uint8_t v[6] = {};
         return tq_get_mac(a, "net", 1, "mac", v) == TQ_ERR_NONE && memcmp(v, mac, 6) == 0;
       }},
      {"ipv4", [&] { return tq_set_ipv4(a, "net", 1, "ipv4", ip4); },
       [&] {
         uint8_t v[4] = {};
         return tq_get_ipv4(a, "net", 1, "ipv4", v) == TQ_ERR_NONE && memcmp(v, ip4, 4) == 0;
       }},
      {"ipv6", [&] { return tq_set_ipv6(a, "net", 1, "ipv6", ip6); },
       [&] {
         uint8_t v[16] = {};
         return tq_get_ipv6(a, "net", 1, "ipv6", v) == TQ_ERR_NONE && memcmp(v, ip6, 16) == 0;
       }},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(c.set(), TQ_ERR_NONE) << c.name;
    EXPECT_TRUE(c.read_back()) << c.name;
  }
  // The daemon's refusals come back mapped.
  uint32_t v;
  // Only the result code matters in these refusals, so v needs no starting value.
  EXPECT_EQ(tq_get_uint(a, "nosuch", 0, "mtu", &v), TQ_ERR_NOT_FOUND);
  char small[4];
  // Relies on the ascii case above having stored "router-7": its 8 bytes do not fit into 4.
  EXPECT_EQ(tq_get_ascii(a, "net", 1, "hostname", small, sizeof small), TQ_ERR_TOO_LONG);
  // Too long and of another type: the type wins.
  EXPECT_EQ(tq_get_uint(a, "net", 1, "hostname", &v), TQ_ERR_TYPE);
  // A bool's single byte would fit into the 4-byte integer, so here the type alone causes the
  // refusal.
  EXPECT_EQ(tq_get_uint(a, "net", 1, "enabled", &v), TQ_ERR_TYPE);
}

TEST_F(TqdTest, FieldInfoOfAnEnumeration) {
  int32_t type = -1;
  uint32_t len = 0;
  char list[64];
  // With no zero byte in the buffer beforehand, the string comparison below passes only if the
  // call terminated the text.
  memset(list, 'x', sizeof list);
  ASSERT_EQ(tq_get_fieldinfo(a, "net", 0, "mode", &type, &len, list, sizeof list), TQ_ERR_NONE);
  EXPECT_EQ(type, TQ_TYPE_ENUM);
  // For an enumeration the length is that of the list of names, 15 here, without a NUL.
  EXPECT_EQ(len, strlen("off,dhcp,static"));
  EXPECT_STREQ(list, "off,dhcp,static");

  // By number: mode is the sixth field of net.
  char name[64];
  memset(list, 'x', sizeof list);
  ASSERT_EQ(
      tq_get_fieldinfo_byindex(a, "net", 0, 5, &type, &len, name, sizeof name, list, sizeof list),
      TQ_ERR_NONE);
  EXPECT_STREQ(name, "mode");
  EXPECT_EQ(type, TQ_TYPE_ENUM);
  EXPECT_STREQ(list, "off,dhcp,static");

  // A null buffer of size 0 asks for type and length only.
  ASSERT_EQ(tq_get_fieldinfo(a, "net", 0, "hostname", &type, &len, nullptr, 0), TQ_ERR_NONE);
  EXPECT_EQ(type, TQ_TYPE_ASCII);
  EXPECT_EQ(len, 32u);
}

TEST_F(TqdTest, LockKeepsOtherHandlesOut) {
  tq_handle *b = open();
  ASSERT_NE(b, nullptr);
  ASSERT_EQ(tq_lock_table(a, "sys"), TQ_ERR_NONE);
  // The lock belongs to the handle, not the process: b is refused although it lives in the same
  // program as a.
  EXPECT_EQ(tq_set_int(b, "sys", 0, "counter", 1), TQ_ERR_ERROR);
  EXPECT_EQ(tq_lock_table(b, "sys"), TQ_ERR_ERROR);
  EXPECT_EQ(tq_set_int(a, "sys", 0, "counter", 2), TQ_ERR_NONE);
  ASSERT_EQ(tq_unlock_table(a, "sys"), TQ_ERR_NONE);
  EXPECT_EQ(tq_set_int(b, "sys", 0, "counter", 3), TQ_ERR_NONE);
  int32_t v = 0;
  EXPECT_EQ(tq_get_int(a, "sys", 0, "counter", &v), TQ_ERR_NONE);
  EXPECT_EQ(v, 3);
}

// Must outlive its registration with tq_subscribe_cb, because the library keeps only a pointer to
// it.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> items;
  static void cb(const char *table, uint32_t row, const char *field, void *arg) {
    auto *s = static_cast<Seen *>(arg);
    std::lock_guard<std::mutex> g(s->mu);
    s->items.push_back(std::string(table) + "[" + std::to_string(row) + "]." + field);
    s->cv.notify_all();
  }
};

TEST_F(TqdTest, SubscriberSeesAnotherHandlesSet) {
  tq_handle *b = open();
  ASSERT_NE(b, nullptr);
  Seen seen;
  ASSERT_EQ(tq_subscribe_cb(a, Seen::cb, &seen), TQ_ERR_NONE);
  ASSERT_EQ(tq_subscribe(a, "net", 1), TQ_ERR_NONE);
  ASSERT_EQ(tq_set_uint(b, "net", 2, "mtu", 1400), TQ_ERR_NONE);
  {
    std::unique_lock<std::mutex> g(seen.mu);
    // The predicate also covers a notification that arrived before the wait began.
    ASSERT_TRUE(seen.cv.wait_for(g, 5s, [&] { return !seen.items.empty(); }));
    EXPECT_EQ(seen.items, std::vector<std::string>{"net[2].mtu"});
  }
  // After the unsubscribe has returned, a set is no longer notified; the
  // sys set that follows on the same connection proves nothing came.
  ASSERT_EQ(tq_subscribe(a, "net", 0), TQ_ERR_NONE);
  ASSERT_EQ(tq_subscribe(a, "sys", 1), TQ_ERR_NONE);
  ASSERT_EQ(tq_set_uint(b, "net", 2, "mtu", 1300), TQ_ERR_NONE);
  ASSERT_EQ(tq_set_int(b, "sys", 0, "counter", 5), TQ_ERR_NONE);
  std::unique_lock<std::mutex> g(seen.mu);
  // The first item is still in the list, so two means the sys notification has come. A stray one
  // for the 1300 set would show up as an extra "net[2].mtu" in the comparison.
  ASSERT_TRUE(seen.cv.wait_for(g, 5s, [&] { return seen.items.size() >= 2; }));
  EXPECT_EQ(seen.items, (std::vector<std::string>{"net[2].mtu", "sys[0].counter"}));
  // The callback takes mu, so the lock is released before the next call, which may have to wait
  // for the dispatcher.
  g.unlock();
  // Detaches the callback while seen still exists; the handle itself lives on until TearDown.
  ASSERT_EQ(tq_subscribe_cb(a, nullptr, nullptr), TQ_ERR_NONE);
}

}  // namespace
