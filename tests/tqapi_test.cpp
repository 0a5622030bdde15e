// Client interface against a scripted fake daemon: request encodings,
// result mapping, typed values, field information, subscriptions, and the
// lifecycle (destroy, connection loss, time-out, failed open, signals).

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/tqapi_int.h"
#include "base/tqthread_int.h"
#include "fake_daemon.h"
#include "support/listener.h"
#include "support/wait.h"
#include "tq_open.h"

using namespace std::chrono_literals;
using tqtest::Bytes;
using tqtest::FakeDaemon;
using tqtest::Replies;
using tqtest::Request;

namespace {

// A send to a daemon that has just gone away must not end the test run.
const bool kSigpipeIgnored = [] {
  signal(SIGPIPE, SIG_IGN);
  return true;
}();

Bytes hex(const char *text) {
  Bytes out;
  unsigned v;
  int used;
  while (sscanf(text, " %2x%n", &v, &used) == 1) {
    out.push_back(static_cast<uint8_t>(v));
    text += used;
  }
  return out;
}

Bytes bytes_of(const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  return Bytes(b, b + n);
}

// Answers every request with the given result and, for gets, the given
// value; records nothing beyond what the daemon records itself.
tqtest::Handler reply_with(uint8_t result, uint16_t type = 0, Bytes value = {}) {
  return [=](const Request &r) -> Replies {
    if (r.parse_rc != 0) return {};
    muxdx_pdu rsp = tqtest::response_to(r.pdu, result);
    rsp.value_type = type;
    rsp.value_len = static_cast<uint16_t>(value.size());
    if (!value.empty()) memcpy(rsp.value, value.data(), value.size());
    return {tqtest::encode(rsp)};
  };
}

class ApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h = tq_init_ex(d.path().c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_TRUE(d.wait_connections(1));
  }
  void TearDown() override {
    if (h != nullptr) tq_destroy(h);
  }

  FakeDaemon d;
  tq_handle *h = nullptr;
};

// ---------------------------------------------------------------------------
// Encodings and cookies
// ---------------------------------------------------------------------------

struct EncodingCase {
  const char *name;
  std::function<tq_error(tq_handle *)> call;
  const char *bytes;  // hex; the first request of a handle carries cookie 10 (0A)
};

class EncodingTest : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(EncodingTest, RequestBytesAreExact) {
  FakeDaemon d;
  tq_handle *h = tq_init_ex(d.path().c_str());
  ASSERT_NE(h, nullptr);
  GetParam().call(h);
  ASSERT_TRUE(d.wait_packets(1));
  EXPECT_EQ(d.packets()[0].bytes, hex(GetParam().bytes));
  tq_destroy(h);
}

const uint32_t kMtu = 1500;
const Bytes kMtuBytes = bytes_of(&kMtu, 4);

INSTANTIATE_TEST_SUITE_P(
    AllKinds, EncodingTest,
    ::testing::Values(
        EncodingCase{"lock", [](tq_handle *h) { return tq_lock_table(h, "net"); },
                     "4C 43 00 01 0A 54 00 03 6E 65 74 57 00 01 01"},
        EncodingCase{"unlock", [](tq_handle *h) { return tq_unlock_table(h, "net"); },
                     "4C 43 00 01 0A 54 00 03 6E 65 74 57 00 01 00"},
        EncodingCase{"subscribe", [](tq_handle *h) { return tq_subscribe(h, "net", 7); },
                     "52 54 00 03 6E 65 74 53 00 01 01 43 00 01 0A"},
        EncodingCase{"unsubscribe", [](tq_handle *h) { return tq_subscribe(h, "net", 0); },
                     "52 54 00 03 6E 65 74 53 00 01 00 43 00 01 0A"},
        EncodingCase{"get_row1",
                     [](tq_handle *h) {
                       uint32_t v;
                       return tq_get_uint(h, "net", 1, "mtu", &v);
                     },
                     "47 54 00 03 6E 65 74 43 00 01 0A 58 00 01 01 46 00 03 6D 74 75"},
        EncodingCase{"get_row0",
                     [](tq_handle *h) {
                       char buf[8];
                       return tq_get_string(h, "net", 0, "mtu", buf, sizeof buf);
                     },
                     "47 54 00 03 6E 65 74 43 00 01 0A 46 00 03 6D 74 75"},
        EncodingCase{"set_bool_low_bits",
                     [](tq_handle *h) { return tq_set_bool(h, "t", 0, "f", 0x102); },
                     "53 54 00 01 74 43 00 01 0A 59 00 01 00 46 00 01 66 56 00 01 02"},
        EncodingCase{"set_empty_text",
                     [](tq_handle *h) { return tq_set_ascii(h, "t", 0, "f", ""); },
                     "53 54 00 01 74 43 00 01 0A 59 00 01 03 46 00 01 66 56 00 00"},
        EncodingCase{"info_by_name",
                     [](tq_handle *h) {
                       int32_t t;
                       uint32_t l;
                       return tq_get_fieldinfo(h, "net", 2, "mtu", &t, &l, nullptr, 0);
                     },
                     "49 54 00 03 6E 65 74 43 00 01 0A 58 00 01 02 46 00 03 6D 74 75"},
        EncodingCase{"info_null_name_is_number_0",
                     [](tq_handle *h) {
                       int32_t t;
                       uint32_t l;
                       return tq_get_fieldinfo(h, "net", 0, nullptr, &t, &l, nullptr, 0);
                     },
                     "49 54 00 03 6E 65 74 43 00 01 0A 78 00 01 00"},
        EncodingCase{"info_empty_name_is_number_0",
                     [](tq_handle *h) {
                       int32_t t;
                       uint32_t l;
                       return tq_get_fieldinfo(h, "net", 0, "", &t, &l, nullptr, 0);
                     },
                     "49 54 00 03 6E 65 74 43 00 01 0A 78 00 01 00"},
        EncodingCase{"info_byindex_low_8_bits",
                     [](tq_handle *h) {
                       int32_t t;
                       uint32_t l;
                       return tq_get_fieldinfo_byindex(h, "net", 0, 300, &t, &l, nullptr, 0,
                                                       nullptr, 0);
                     },
                     "49 54 00 03 6E 65 74 43 00 01 0A 78 00 01 2C"}),
    [](const auto &info) { return std::string(info.param.name); });

// The set request carries the value's own bytes; built here because they
// are in host order.
TEST_F(ApiTest, SetUintCarriesHostOrderBytes) {
  ASSERT_EQ(tq_set_uint(h, "net", 1, "mtu", kMtu), TQ_ERR_NONE);
  Bytes want =
      hex("53 54 00 03 6E 65 74 43 00 01 0A 59 00 01 01 58 00 01 01 46 00 03 6D 74 75 56 00 04");
  want.insert(want.end(), kMtuBytes.begin(), kMtuBytes.end());
  EXPECT_EQ(d.packets()[0].bytes, want);
}

TEST_F(ApiTest, CookiesStartAt10AndStepBy2) {
  ASSERT_EQ(tq_lock_table(h, "a"), TQ_ERR_NONE);
  ASSERT_EQ(tq_unlock_table(h, "a"), TQ_ERR_NONE);
  uint8_t b;
  EXPECT_EQ(tq_get_bool(h, "a", 0, "b", &b), TQ_ERR_TYPE);  // ok_handler answers a string
  auto p = d.packets();
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].pdu.cookie, 10u);
  EXPECT_EQ(p[1].pdu.cookie, 12u);
  EXPECT_EQ(p[2].pdu.cookie, 14u);
}

TEST_F(ApiTest, NamesAreCutTo63Characters) {
  const std::string longname(100, 'n');
  const std::string cut(63, 'n');
  uint32_t v = 0;
  int32_t t;
  uint32_t l;
  tq_lock_table(h, longname.c_str());
  tq_set_uint(h, longname.c_str(), 0, longname.c_str(), 1);
  tq_get_uint(h, longname.c_str(), 0, longname.c_str(), &v);
  tq_get_fieldinfo(h, longname.c_str(), 0, longname.c_str(), &t, &l, nullptr, 0);
  tq_subscribe(h, longname.c_str(), 1);
  auto p = d.packets();
  ASSERT_EQ(p.size(), 5u);
  for (size_t i = 0; i < p.size(); ++i) {
    ASSERT_EQ(p[i].parse_rc, 0) << i;
    EXPECT_EQ(std::string(p[i].pdu.table), cut) << i;
    if (i >= 1 && i <= 3) {
      EXPECT_EQ(std::string(p[i].pdu.field), cut) << i;
    }
  }
}

// ---------------------------------------------------------------------------
// Result mapping and texts
// ---------------------------------------------------------------------------

TEST(StatusMapping, Table) {
  struct Case {
    int status;
    uint32_t result;
    tq_error want;
  } cases[] = {
      {TQTRANS_DONE, 0, TQ_ERR_NONE},         {TQTRANS_DONE, 1, TQ_ERR_NOT_FOUND},
      {TQTRANS_DONE, 2, TQ_ERR_TOO_LONG},     {TQTRANS_DONE, 3, TQ_ERR_ERROR},
      {TQTRANS_DONE, 4, TQ_ERR_TYPE},         {TQTRANS_DONE, 5, TQ_ERR_ENCODING},
      {TQTRANS_DONE, 6, TQ_ERR_UNKNOWN},      {TQTRANS_DONE, 255, TQ_ERR_UNKNOWN},
      {TQTRANS_TIMEOUT, 0, TQ_ERR_TIMEOUT},   {TQTRANS_TIMEOUT, 3, TQ_ERR_TIMEOUT},
      {TQTRANS_SHUTDOWN, 1, TQ_ERR_SHUTDOWN}, {TQTRANS_CANCELLED, 0, TQ_ERR_UNKNOWN},
      {TQTRANS_REJECTED, 0, TQ_ERR_UNKNOWN},  {-1, 0, TQ_ERR_UNKNOWN},
  };
  for (const Case &c : cases)
    EXPECT_EQ(tq_status_to_error(c.status, c.result), c.want) << c.status << "/" << c.result;
}

TEST(ErrorString, Texts) {
  const char *want[] = {
      "No error",       "Timeout",       "Shutdown",       "Item not found",
      "Value too long", "Invalid input", "Incorrect type", "Incompatible value encoding",
      "Error",          "Unknown Error", "Cancelled"};
  for (int i = 0; i <= 10; ++i) EXPECT_STREQ(tq_error_string(static_cast<tq_error>(i)), want[i]);
  EXPECT_STREQ(tq_error_string(static_cast<tq_error>(11)), "Unknown Error");
  EXPECT_STREQ(tq_error_string(static_cast<tq_error>(-1)), "Unknown Error");
}

// The header's version is the project's, and the library that runs says
// the same number.
TEST(Version, HeaderProjectAndLibraryAgree) {
  unsigned major = 0, minor = 0, patch = 0;
  ASSERT_EQ(sscanf(TQ_PROJECT_VERSION, "%u.%u.%u", &major, &minor, &patch), 3);
  EXPECT_EQ(TQ_VERSION_MAJOR, static_cast<int>(major));
  EXPECT_EQ(TQ_VERSION_MINOR, static_cast<int>(minor));
  EXPECT_EQ(TQ_VERSION_PATCH, static_cast<int>(patch));
  EXPECT_EQ(TQ_VERSION_NUMBER, static_cast<int>(major * 10000 + minor * 100 + patch));
  EXPECT_EQ(tq_version(), TQ_VERSION_NUMBER);
}

TEST_F(ApiTest, DaemonResultCodesReachTheCaller) {
  struct Case {
    uint8_t result;
    tq_error want;
  } cases[] = {{0, TQ_ERR_NONE},    {1, TQ_ERR_NOT_FOUND}, {2, TQ_ERR_TOO_LONG},
               {3, TQ_ERR_ERROR},   {4, TQ_ERR_TYPE},      {5, TQ_ERR_ENCODING},
               {6, TQ_ERR_UNKNOWN}, {255, TQ_ERR_UNKNOWN}};
  for (const Case &c : cases) {
    d.set_handler(reply_with(c.result));
    EXPECT_EQ(tq_lock_table(h, "t"), c.want) << int(c.result);
    EXPECT_EQ(tq_set_int(h, "t", 0, "f", 1), c.want) << int(c.result);
    EXPECT_EQ(tq_subscribe(h, "t", 1), c.want) << int(c.result);
  }
}

// ---------------------------------------------------------------------------
// Typed sets
// ---------------------------------------------------------------------------

TEST_F(ApiTest, TypedSetsSendTypeAndValueBytes) {
  const int32_t minus1 = -1;
  const uint32_t umax = 4294967295u;
  const int64_t big = -1234567890123LL;
  const float f = 2.5f;
  static const uint8_t mac[6] = {2, 0, 0, 0, 0, 9};
  static const uint8_t ip4[4] = {192, 168, 0, 1};
  static const uint8_t ip6[16] = {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  struct Case {
    const char *name;
    std::function<tq_error()> call;
    uint16_t type;
    Bytes value;
  } cases[] = {
      {"bool", [&] { return tq_set_bool(h, "t", 0, "f", 2); }, TQ_TYPE_BOOL, {2}},
      {"uint", [&] { return tq_set_uint(h, "t", 0, "f", umax); }, TQ_TYPE_INT, bytes_of(&umax, 4)},
      {"int", [&] { return tq_set_int(h, "t", 0, "f", -1); }, TQ_TYPE_INT, bytes_of(&minus1, 4)},
      {"int64", [&] { return tq_set_int64(h, "t", 0, "f", big); }, TQ_TYPE_INT64,
       bytes_of(&big, 8)},
      {"float", [&] { return tq_set_float(h, "t", 0, "f", f); }, TQ_TYPE_FLOAT, bytes_of(&f, 4)},
      {"ascii",
       [&] { return tq_set_ascii(h, "t", 0, "f", "abc"); },
       TQ_TYPE_ASCII,
       {'a', 'b', 'c'}},
      {"string",
       [&] { return tq_set_string(h, "t", 0, "f", "x y"); },
       TQ_TYPE_STRING,
       {'x', ' ', 'y'}},
      {"enum",
       [&] { return tq_set_enum(h, "t", 0, "f", "dhcp"); },
       TQ_TYPE_ENUM,
       {'d', 'h', 'c', 'p'}},
      {"mac", [&] { return tq_set_mac(h, "t", 0, "f", mac); }, TQ_TYPE_MAC, bytes_of(mac, 6)},
      {"ipv4", [&] { return tq_set_ipv4(h, "t", 0, "f", ip4); }, TQ_TYPE_IPV4, bytes_of(ip4, 4)},
      {"ipv6", [&] { return tq_set_ipv6(h, "t", 0, "f", ip6); }, TQ_TYPE_IPV6, bytes_of(ip6, 16)},
      {"text_256", [&] { return tq_set_string(h, "t", 0, "f", std::string(256, 'z').c_str()); },
       TQ_TYPE_STRING, Bytes(256, 'z')},
  };
  for (const Case &c : cases) {
    size_t before = d.packet_count();
    ASSERT_EQ(c.call(), TQ_ERR_NONE) << c.name;
    auto p = d.packets();
    ASSERT_EQ(p.size(), before + 1) << c.name;
    const muxdx_pdu &pdu = p.back().pdu;
    ASSERT_EQ(p.back().parse_rc, 0) << c.name;
    EXPECT_EQ(pdu.kind, uint32_t(MUXDX_PDU_SET)) << c.name;
    EXPECT_EQ(pdu.value_type, c.type) << c.name;
    EXPECT_EQ(bytes_of(pdu.value, pdu.value_len), c.value) << c.name;
  }
}

TEST_F(ApiTest, SetOver256BytesIsRefusedUnsent) {
  EXPECT_EQ(tq_set_string(h, "t", 0, "f", std::string(257, 'z').c_str()), TQ_ERR_TOO_LONG);
  uint8_t big[300] = {};
  EXPECT_EQ(tq_set_value(h, "t", 0, "f", TQ_TYPE_STRING, big, 257), TQ_ERR_TOO_LONG);
  // No cookie was drawn: the next request still carries 10.
  ASSERT_EQ(tq_lock_table(h, "t"), TQ_ERR_NONE);
  auto p = d.packets();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].pdu.cookie, 10u);
}

// ---------------------------------------------------------------------------
// Typed gets: the outcomes table
// ---------------------------------------------------------------------------

TEST_F(ApiTest, GetOutcomes) {
  const uint32_t v1500 = 1500;
  struct Case {
    const char *name;
    uint8_t result;
    uint16_t type;
    Bytes value;
    // the call, given an 8-byte buffer prefilled with 0xAA
    std::function<tq_error(uint8_t *)> call;
    tq_error want;
    Bytes buf_after;  // the whole 8-byte buffer afterwards
  };
  const Bytes untouched(8, 0xAA);
  auto get_uint = [&](uint8_t *b) {
    return tq_get_uint(h, "t", 0, "f", reinterpret_cast<uint32_t *>(b));
  };
  auto get_string4 = [&](uint8_t *b) {
    return tq_get_string(h, "t", 0, "f", reinterpret_cast<char *>(b), 4);
  };
  auto get_int = [&](uint8_t *b) {
    return tq_get_int(h, "t", 0, "f", reinterpret_cast<int32_t *>(b));
  };
  auto with_tail = [](Bytes head) {
    head.resize(8, 0xAA);
    return head;
  };
  Bytes u1500 = bytes_of(&v1500, 4);
  Case cases[] = {
      {"fits_same_type", 0, TQ_TYPE_INT, u1500, get_uint, TQ_ERR_NONE, with_tail(u1500)},
      {"int_reads_uint", 0, TQ_TYPE_INT, u1500, get_int, TQ_ERR_NONE, with_tail(u1500)},
      {"short_value_zero_filled",
       0,
       TQ_TYPE_INT,
       {7, 8},
       get_uint,
       TQ_ERR_NONE,
       with_tail({7, 8, 0, 0})},
      {"fits_other_type_copied",
       0,
       TQ_TYPE_STRING,
       {'a', 'b', 'c'},
       get_uint,
       TQ_ERR_TYPE,
       with_tail({'a', 'b', 'c', 0})},
      {"too_long_same_type", 0, TQ_TYPE_INT, {1, 2, 3, 4, 5}, get_uint, TQ_ERR_TOO_LONG, untouched},
      {"too_long_other_type", 0, TQ_TYPE_STRING, {1, 2, 3, 4, 5}, get_uint, TQ_ERR_TYPE, untouched},
      {"text_exactly_cap_no_nul",
       0,
       TQ_TYPE_STRING,
       {'w', 'x', 'y', 'z'},
       get_string4,
       TQ_ERR_NONE,
       with_tail({'w', 'x', 'y', 'z'})},
      {"text_shorter_padded",
       0,
       TQ_TYPE_STRING,
       {'w'},
       get_string4,
       TQ_ERR_NONE,
       with_tail({'w', 0, 0, 0})},
      {"not_found", 1, TQ_TYPE_INT, {}, get_uint, TQ_ERR_NOT_FOUND, untouched},
      // A refusal carries no value, so its type is not compared.
      {"daemon_too_long_not_typed", 2, 0, {}, get_uint, TQ_ERR_TOO_LONG, untouched},
      {"daemon_type", 4, 0, {}, get_string4, TQ_ERR_TYPE, untouched},
      {"daemon_unknown", 7, 0, {}, get_uint, TQ_ERR_UNKNOWN, untouched},
  };
  for (const Case &c : cases) {
    d.set_handler(reply_with(c.result, c.type, c.value));
    uint8_t buf[8];
    memset(buf, 0xAA, sizeof buf);
    EXPECT_EQ(c.call(buf), c.want) << c.name;
    EXPECT_EQ(bytes_of(buf, 8), c.buf_after) << c.name;
  }
}

TEST_F(ApiTest, EveryTypedGetExpectsItsType) {
  struct Case {
    const char *name;
    uint16_t type;
    uint32_t size;
    std::function<tq_error(uint8_t *)> call;
  } cases[] = {
      {"bool", TQ_TYPE_BOOL, 1, [&](uint8_t *b) { return tq_get_bool(h, "t", 0, "f", b); }},
      {"uint", TQ_TYPE_INT, 4,
       [&](uint8_t *b) { return tq_get_uint(h, "t", 0, "f", reinterpret_cast<uint32_t *>(b)); }},
      {"int", TQ_TYPE_INT, 4,
       [&](uint8_t *b) { return tq_get_int(h, "t", 0, "f", reinterpret_cast<int32_t *>(b)); }},
      {"int64", TQ_TYPE_INT64, 8,
       [&](uint8_t *b) { return tq_get_int64(h, "t", 0, "f", reinterpret_cast<int64_t *>(b)); }},
      {"float", TQ_TYPE_FLOAT, 4,
       [&](uint8_t *b) { return tq_get_float(h, "t", 0, "f", reinterpret_cast<float *>(b)); }},
      {"ascii", TQ_TYPE_ASCII, 16,
       [&](uint8_t *b) { return tq_get_ascii(h, "t", 0, "f", reinterpret_cast<char *>(b), 16); }},
      {"string", TQ_TYPE_STRING, 16,
       [&](uint8_t *b) { return tq_get_string(h, "t", 0, "f", reinterpret_cast<char *>(b), 16); }},
      {"enum", TQ_TYPE_ENUM, 16,
       [&](uint8_t *b) { return tq_get_enum(h, "t", 0, "f", reinterpret_cast<char *>(b), 16); }},
      {"mac", TQ_TYPE_MAC, 6, [&](uint8_t *b) { return tq_get_mac(h, "t", 0, "f", b); }},
      {"ipv4", TQ_TYPE_IPV4, 4, [&](uint8_t *b) { return tq_get_ipv4(h, "t", 0, "f", b); }},
      {"ipv6", TQ_TYPE_IPV6, 16, [&](uint8_t *b) { return tq_get_ipv6(h, "t", 0, "f", b); }},
  };
  for (const Case &c : cases) {
    // A value of the call's own size and type is read; the neighbouring
    // type code is refused after the copy.
    Bytes value(c.size);
    for (uint32_t i = 0; i < c.size; ++i) value[i] = static_cast<uint8_t>(0x40 + i);
    uint8_t buf[32];
    memset(buf, 0xAA, sizeof buf);
    d.set_handler(reply_with(0, c.type, value));
    EXPECT_EQ(c.call(buf), TQ_ERR_NONE) << c.name;
    EXPECT_EQ(bytes_of(buf, c.size), value) << c.name;
    EXPECT_EQ(buf[c.size], 0xAA) << c.name << ": wrote past its capacity";
    d.set_handler(reply_with(0, static_cast<uint16_t>((c.type + 3) % 10), value));
    EXPECT_EQ(c.call(buf), TQ_ERR_TYPE) << c.name;
    // One byte more than the capacity does not fit.
    value.push_back(0);
    d.set_handler(reply_with(0, c.type, value));
    EXPECT_EQ(c.call(buf), TQ_ERR_TOO_LONG) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Argument checks: nothing is sent
// ---------------------------------------------------------------------------

TEST_F(ApiTest, ArgumentChecksSendNothing) {
  tq_handle dead;
  memset(&dead, 0, sizeof dead);
  dead.tag = TQ_HANDLE_TAG_DESTROYED;
  tq_handle *bad[] = {nullptr, &dead};
  const std::string big(300, 'x');
  uint8_t out[16];
  int32_t t = 0;
  uint32_t l = 0;
  uint8_t mac[6] = {};
  struct Case {
    const char *name;
    std::function<tq_error()> call;
    tq_error want;
  };
  std::vector<Case> cases;
  for (tq_handle *b : bad) {
    std::string tag = b == nullptr ? "null:" : "dead:";
    cases.push_back({"lock", [=] { return tq_lock_table(b, "t"); }, TQ_ERR_INVALID});
    cases.push_back({"unlock", [=] { return tq_unlock_table(b, "t"); }, TQ_ERR_INVALID});
    cases.push_back({"set", [=] { return tq_set_int(b, "t", 0, "f", 1); }, TQ_ERR_INVALID});
    cases.push_back({"set_long_value", [=] { return tq_set_string(b, "t", 0, "f", big.c_str()); },
                     TQ_ERR_INVALID});
    cases.push_back(
        {"get", [=, &out] { return tq_get_bool(b, "t", 0, "f", out); }, TQ_ERR_INVALID});
    cases.push_back({"info",
                     [=, &t, &l] { return tq_get_fieldinfo(b, "t", 0, "f", &t, &l, nullptr, 0); },
                     TQ_ERR_INVALID});
    cases.push_back({"subscribe", [=] { return tq_subscribe(b, "t", 1); }, TQ_ERR_INVALID});
    cases.push_back(
        {"subscribe_cb", [=] { return tq_subscribe_cb(b, nullptr, nullptr); }, TQ_ERR_INVALID});
    cases.push_back({"error_cb", [=] { return tq_error_cb(b, nullptr, nullptr); }, TQ_ERR_INVALID});
  }
  // With the live handle: missing arguments, in the order each family checks.
  tq_handle *g = h;
  cases.push_back({"lock_no_table", [=] { return tq_lock_table(g, nullptr); }, TQ_ERR_INVALID});
  cases.push_back(
      {"set_no_value", [=] { return tq_set_ascii(g, "t", 0, "f", nullptr); }, TQ_ERR_INVALID});
  cases.push_back(
      {"set_no_mac", [=] { return tq_set_mac(g, "t", 0, "f", nullptr); }, TQ_ERR_INVALID});
  cases.push_back({"set_no_table_long",
                   [=] { return tq_set_value(g, nullptr, 0, "f", 4, big.data(), 300); },
                   TQ_ERR_INVALID});
  cases.push_back({"set_no_field_long",
                   [=] { return tq_set_value(g, "t", 0, nullptr, 4, big.data(), 300); },
                   TQ_ERR_INVALID});
  cases.push_back(
      {"set_no_table", [=, &mac] { return tq_set_mac(g, nullptr, 0, "f", mac); }, TQ_ERR_INVALID});
  cases.push_back(
      {"set_no_field", [=, &mac] { return tq_set_mac(g, "t", 0, nullptr, mac); }, TQ_ERR_INVALID});
  cases.push_back(
      {"get_no_buffer", [=] { return tq_get_uint(g, "t", 0, "f", nullptr); }, TQ_ERR_INVALID});
  cases.push_back(
      {"get_size_0",
       [=, &out] { return tq_get_string(g, "t", 0, "f", reinterpret_cast<char *>(out), 0); },
       TQ_ERR_INVALID});
  cases.push_back(
      {"get_no_table", [=, &out] { return tq_get_bool(g, nullptr, 0, "f", out); }, TQ_ERR_INVALID});
  cases.push_back(
      {"get_no_field", [=, &out] { return tq_get_bool(g, "t", 0, nullptr, out); }, TQ_ERR_INVALID});
  cases.push_back({"info_no_type_out",
                   [=, &l] { return tq_get_fieldinfo(g, "t", 0, "f", nullptr, &l, nullptr, 0); },
                   TQ_ERR_INVALID});
  cases.push_back({"info_no_len_out",
                   [=, &t] {
                     return tq_get_fieldinfo_byindex(g, "t", 0, 1, &t, nullptr, nullptr, 0, nullptr,
                                                     0);
                   },
                   TQ_ERR_INVALID});
  cases.push_back({"info_no_table",
                   [=, &t, &l] { return tq_get_fieldinfo(g, nullptr, 0, "f", &t, &l, nullptr, 0); },
                   TQ_ERR_INVALID});
  cases.push_back(
      {"subscribe_no_table", [=] { return tq_subscribe(g, nullptr, 0); }, TQ_ERR_INVALID});

  for (const Case &c : cases) EXPECT_EQ(c.call(), c.want) << c.name;
  tq_destroy(nullptr);
  tq_destroy(&dead);
  EXPECT_EQ(dead.tag, TQ_HANDLE_TAG_DESTROYED);
  // The live handle still works and nothing was sent before this request.
  ASSERT_EQ(tq_lock_table(h, "t"), TQ_ERR_NONE);
  auto p = d.packets();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].pdu.cookie, 10u);
}

// ---------------------------------------------------------------------------
// Field information
// ---------------------------------------------------------------------------

// An info response with the given items, for the request it answers.
Bytes info_response(const muxdx_pdu &req, uint8_t result, uint16_t type, const char *field,
                    Bytes value, int32_t len_item /* -1: none */) {
  uint8_t buf[1024];
  uint8_t *end = buf + sizeof buf;
  uint8_t *c = muxdx_encode_byte(buf, end, 'i');
  c = muxdx_encode_uint(c, end, 'R', result);
  c = muxdx_encode_uint(c, end, 'C', req.cookie);
  c = muxdx_encode_string(c, end, 'T', req.table);
  c = muxdx_encode_string(c, end, 'F', field);
  c = muxdx_encode_uint(c, end, 'Y', type);
  if (!value.empty())
    c = muxdx_encode_tlv(c, end, 'V', static_cast<uint16_t>(value.size()), value.data());
  if (len_item >= 0) c = muxdx_encode_uint(c, end, 'L', static_cast<uint32_t>(len_item));
  return Bytes(buf, c);
}

// A buffer of n bytes: head, then fill.
Bytes buf_image(Bytes head, size_t n, uint8_t fill = 0xAA) {
  head.resize(n, fill);
  return head;
}

TEST_F(ApiTest, FieldInfoOutputs) {
  const Bytes list = {'o', 'f', 'f', ',', 'o', 'n'};  // 6 bytes
  const Bytes ten = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  constexpr size_t kBuf = 2100;
  struct Case {
    const char *name;
    uint8_t result;
    uint16_t type;
    const char *rsp_field;
    Bytes value;       // V item, none when empty
    int32_t len_item;  // L item after V, -1: none
    uint32_t name_size;
    uint32_t enum_size;
    tq_error want;
    int32_t want_type;
    uint32_t want_len;
    Bytes want_name;  // name buffer image (16 bytes)
    Bytes want_enum;  // enum buffer image (kBuf bytes)
  } cases[] = {
      {"enum_shorter_than_buf_copied", 0, TQ_TYPE_ENUM, "mode", list, -1, 16, 7, TQ_ERR_NONE,
       TQ_TYPE_ENUM, 6, buf_image({'m', 'o', 'd', 'e', 0}, 16),
       buf_image(buf_image(list, 7, 0), kBuf)},
      {"enum_exactly_buf_untouched", 0, TQ_TYPE_ENUM, "mode", list, -1, 16, 6, TQ_ERR_NONE,
       TQ_TYPE_ENUM, 6, buf_image({'m', 'o', 'd', 'e', 0}, 16), buf_image({}, kBuf)},
      {"name_cut_with_nul",
       0,
       TQ_TYPE_INT,
       "abcdefgh",
       {},
       4,
       4,
       0,
       TQ_ERR_NONE,
       TQ_TYPE_INT,
       4,
       buf_image({'a', 'b', 'c', 0}, 16),
       buf_image({}, kBuf)},
      {"name_size_0_untouched",
       0,
       TQ_TYPE_INT,
       "abcdefgh",
       {},
       4,
       0,
       0,
       TQ_ERR_NONE,
       TQ_TYPE_INT,
       4,
       buf_image({}, 16),
       buf_image({}, kBuf)},
      {"not_found_still_writes",
       1,
       0,
       "",
       {},
       -1,
       4,
       4,
       TQ_ERR_NOT_FOUND,
       0,
       0,
       buf_image({0}, 16),
       buf_image({0, 0, 0, 0}, kBuf)},
      {"length_item_beyond_value", 0, TQ_TYPE_ENUM, "mode", ten, 1000, 16, 2000, TQ_ERR_NONE,
       TQ_TYPE_ENUM, 1000, buf_image({'m', 'o', 'd', 'e', 0}, 16),
       buf_image(buf_image(ten, 2000, 0), kBuf)},
      {"non_enum_length_300",
       0,
       TQ_TYPE_STRING,
       "descr",
       {},
       300,
       16,
       301,
       TQ_ERR_NONE,
       TQ_TYPE_STRING,
       300,
       buf_image({'d', 'e', 's', 'c', 'r', 0}, 16),
       buf_image(Bytes(301, 0), kBuf)},
  };
  for (const Case &c : cases) {
    d.set_handler([&c](const Request &r) -> Replies {
      muxdx_pdu rsp = tqtest::response_to(r.pdu, c.result);
      if (c.result != 0) return {tqtest::encode(rsp)};  // R and C only
      int32_t len = c.len_item >= 0 ? c.len_item : static_cast<int32_t>(c.value.size());
      return {info_response(r.pdu, c.result, c.type, c.rsp_field, c.value, len)};
    });
    int32_t type = -5;
    uint32_t len = 77;
    Bytes name(16, 0xAA), en(kBuf, 0xAA);
    EXPECT_EQ(
        tq_get_fieldinfo_byindex(h, "t", 0, 3, &type, &len, reinterpret_cast<char *>(name.data()),
                                 c.name_size, reinterpret_cast<char *>(en.data()), c.enum_size),
        c.want)
        << c.name;
    EXPECT_EQ(type, c.want_type) << c.name;
    EXPECT_EQ(len, c.want_len) << c.name;
    EXPECT_EQ(name, c.want_name) << c.name;
    EXPECT_EQ(en, c.want_enum) << c.name;
  }
}

TEST_F(ApiTest, FieldInfoWithoutBuffersWritesTypeAndLength) {
  d.set_handler([](const Request &r) -> Replies {
    return {info_response(r.pdu, 0, TQ_TYPE_ENUM, "mode", {'a', ',', 'b'}, 3)};
  });
  int32_t type = -1;
  uint32_t len = 0;
  EXPECT_EQ(tq_get_fieldinfo(h, "t", 0, "mode", &type, &len, nullptr, 16), TQ_ERR_NONE);
  EXPECT_EQ(type, TQ_TYPE_ENUM);
  EXPECT_EQ(len, 3u);
}

// ---------------------------------------------------------------------------
// Subscriptions and notifications
// ---------------------------------------------------------------------------

// Subscriber that records deliveries and can hold its callers at a gate.
struct Subscriber {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> seen;  // "table[row].field"
  bool gate_open = true;
  int inside = 0;

  static void cb(const char *table, uint32_t row, const char *field, void *arg) {
    auto *s = static_cast<Subscriber *>(arg);
    std::unique_lock<std::mutex> g(s->mu);
    s->seen.push_back(std::string(table) + "[" + std::to_string(row) + "]." + field);
    ++s->inside;
    s->cv.notify_all();
    s->cv.wait(g, [s] { return s->gate_open; });
    --s->inside;
    s->cv.notify_all();
  }
  void set_gate(bool open) {
    std::lock_guard<std::mutex> g(mu);
    gate_open = open;
    cv.notify_all();
  }
  bool wait_seen(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, limit, [&] { return seen.size() >= n; });
  }
  bool wait_idle(std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> g(mu);
    return cv.wait_for(g, limit, [&] { return inside == 0; });
  }
  size_t count() {
    std::lock_guard<std::mutex> g(mu);
    return seen.size();
  }
};

TEST_F(ApiTest, NotificationsReachTheSubscriber) {
  Subscriber s;
  ASSERT_EQ(tq_subscribe_cb(h, Subscriber::cb, &s), TQ_ERR_NONE);
  ASSERT_EQ(tq_subscribe(h, "net", 1), TQ_ERR_NONE);
  d.send(tqtest::notify_pdu("net", 2, "mtu"));
  d.send(tqtest::notify_pdu("sys", 0, "name"));
  ASSERT_TRUE(s.wait_seen(2));
  std::lock_guard<std::mutex> g(s.mu);
  std::sort(s.seen.begin(), s.seen.end());  // deliveries may overlap
  EXPECT_EQ(s.seen, (std::vector<std::string>{"net[2].mtu", "sys[0].name"}));
}

TEST_F(ApiTest, CallbackChangeAndNullStopDelivery) {
  Subscriber first, second;
  ASSERT_EQ(tq_subscribe_cb(h, Subscriber::cb, &first), TQ_ERR_NONE);
  d.send(tqtest::notify_pdu("t", 1, "a"));
  ASSERT_TRUE(first.wait_seen(1));

  ASSERT_EQ(tq_subscribe_cb(h, nullptr, nullptr), TQ_ERR_NONE);
  d.send(tqtest::notify_pdu("t", 2, "b"));
  // The lock's answer follows the notification on the connection, so the
  // notification is queued before the next change is.
  ASSERT_EQ(tq_lock_table(h, "t"), TQ_ERR_NONE);
  ASSERT_EQ(tq_subscribe_cb(h, Subscriber::cb, &second), TQ_ERR_NONE);
  d.send(tqtest::notify_pdu("t", 3, "c"));
  ASSERT_TRUE(second.wait_seen(1));
  EXPECT_EQ(first.count(), 1u);
  std::lock_guard<std::mutex> g(second.mu);
  EXPECT_EQ(second.seen, std::vector<std::string>{"t[3].c"});
}

// With every pool thread held inside the subscriber by notifications that
// came before the daemon's answer, only a successful unsubscribe waits for
// its sync marker.
TEST_F(ApiTest, UnsubscribeWaitsForItsMarker) {
  struct Case {
    const char *name;
    uint8_t flag;
    uint8_t result;
    tq_error want;
    bool waits;
  } cases[] = {
      {"unsubscribe", 0, 0, TQ_ERR_NONE, true},
      {"subscribe", 1, 0, TQ_ERR_NONE, false},
      {"refused_unsubscribe", 0, MUXDX_RES_NOT_FOUND, TQ_ERR_NOT_FOUND, false},
  };
  for (const Case &c : cases) {
    Subscriber s;
    ASSERT_EQ(tq_subscribe_cb(h, Subscriber::cb, &s), TQ_ERR_NONE);
    s.set_gate(false);
    d.set_handler([&c](const Request &r) -> Replies {
      Replies out;
      for (int i = 0; i < TQNTF_MAX_THREADS; ++i)
        out.push_back(tqtest::encode(tqtest::notify_pdu("t", i, "f")));
      out.push_back(tqtest::encode(tqtest::response_to(r.pdu, c.result)));
      return out;
    });
    auto call = std::async(std::launch::async, [&] { return tq_subscribe(h, "t", c.flag); });
    if (c.waits) {
      // The pool may not have grown to three threads: then notifications
      // and the marker stay queued behind the held ones, which is as good.
      EXPECT_TRUE(s.wait_seen(1)) << c.name;
      EXPECT_EQ(call.wait_for(300ms), std::future_status::timeout) << c.name;
      s.set_gate(true);
    }
    auto ready = call.wait_for(5s);
    s.set_gate(true);
    ASSERT_EQ(ready, std::future_status::ready) << c.name;
    EXPECT_EQ(call.get(), c.want) << c.name;
    s.set_gate(true);
    ASSERT_TRUE(s.wait_seen(TQNTF_MAX_THREADS)) << c.name;
    // Detach the subscriber before it goes out of scope.
    ASSERT_EQ(tq_subscribe_cb(h, nullptr, nullptr), TQ_ERR_NONE);
    ASSERT_TRUE(s.wait_idle()) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

struct ErrCount {
  std::atomic<int> n{0};
  static void cb(void *arg) { static_cast<ErrCount *>(arg)->n++; }
};

TEST_F(ApiTest, DestroyWhileCallsWaitReturnsShutdown) {
  d.set_silent(true);
  ErrCount err;
  ASSERT_EQ(tq_error_cb(h, ErrCount::cb, &err), TQ_ERR_NONE);
  constexpr int kCalls = 4;
  uint8_t bufs[kCalls][4];
  memset(bufs, 0xAA, sizeof bufs);
  std::vector<std::future<tq_error>> calls;
  for (int i = 0; i < kCalls; ++i)
    calls.push_back(std::async(std::launch::async, [&, i] {
      return i % 2 ? tq_lock_table(h, "t") : tq_get_ipv4(h, "t", 0, "f", bufs[i]);
    }));
  ASSERT_TRUE(d.wait_packets(kCalls));
  tq_destroy(h);
  h = nullptr;
  for (auto &c : calls) {
    ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(c.get(), TQ_ERR_SHUTDOWN);
  }
  for (auto &b : bufs) EXPECT_EQ(bytes_of(b, 4), Bytes(4, 0xAA));
  EXPECT_EQ(err.n.load(), 0);
}

TEST_F(ApiTest, ConnectionLossShutsDownOnce) {
  d.set_silent(true);
  ErrCount err;
  ASSERT_EQ(tq_error_cb(h, ErrCount::cb, &err), TQ_ERR_NONE);
  std::vector<std::future<tq_error>> calls;
  for (int i = 0; i < 3; ++i)
    calls.push_back(std::async(std::launch::async, [&] { return tq_lock_table(h, "t"); }));
  ASSERT_TRUE(d.wait_packets(3));
  d.close_connections();
  for (auto &c : calls) {
    ASSERT_EQ(c.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(c.get(), TQ_ERR_SHUTDOWN);
  }
  tqtest::wait_until([&] { return err.n.load() != 0; });
  EXPECT_EQ(err.n.load(), 1);
  uint32_t v = 0;
  int32_t t;
  uint32_t l;
  EXPECT_EQ(tq_lock_table(h, "t"), TQ_ERR_SHUTDOWN);
  EXPECT_EQ(tq_get_uint(h, "t", 0, "f", &v), TQ_ERR_SHUTDOWN);
  EXPECT_EQ(tq_set_uint(h, "t", 0, "f", 1), TQ_ERR_SHUTDOWN);
  EXPECT_EQ(tq_get_fieldinfo(h, "t", 0, "f", &t, &l, nullptr, 0), TQ_ERR_SHUTDOWN);
  EXPECT_EQ(tq_subscribe(h, "t", 0), TQ_ERR_SHUTDOWN);
  // The dispatcher does not depend on the connection.
  EXPECT_EQ(tq_subscribe_cb(h, nullptr, nullptr), TQ_ERR_NONE);
  EXPECT_EQ(d.packet_count(), 3u);
  EXPECT_EQ(err.n.load(), 1);
}

TEST_F(ApiTest, SilentDaemonTimesOutAfter10Seconds) {
  d.set_silent(true);
  auto start = std::chrono::steady_clock::now();
  uint32_t v = 0xAAAAAAAA;
  EXPECT_EQ(tq_get_uint(h, "t", 0, "f", &v), TQ_ERR_TIMEOUT);
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 10000ms);
  EXPECT_EQ(v, 0xAAAAAAAAu);
}

// Many callers on one handle, answered in shuffled order, each get their
// own value.
TEST_F(ApiTest, ConcurrentCallersGetTheirOwnAnswers) {
  constexpr int kThreads = 16;
  d.hold(kThreads, 42);
  d.set_handler([](const Request &r) -> Replies {
    muxdx_pdu rsp = tqtest::response_to(r.pdu, 0);
    rsp.value_type = TQ_TYPE_INT;
    uint32_t v = static_cast<uint32_t>(atoi(r.pdu.field + 1)) * 7 + 1;
    memcpy(rsp.value, &v, 4);
    rsp.value_len = 4;
    return {tqtest::encode(rsp)};
  });
  std::vector<std::future<std::pair<tq_error, uint32_t>>> calls;
  for (int i = 0; i < kThreads; ++i)
    calls.push_back(std::async(std::launch::async, [this, i] {
      uint32_t v = 0;
      std::string f = "f" + std::to_string(i);
      tq_error r = tq_get_uint(h, "t", 0, f.c_str(), &v);
      return std::make_pair(r, v);
    }));
  for (int i = 0; i < kThreads; ++i) {
    ASSERT_EQ(calls[i].wait_for(5s), std::future_status::ready);
    auto [r, v] = calls[i].get();
    EXPECT_EQ(r, TQ_ERR_NONE) << i;
    EXPECT_EQ(v, static_cast<uint32_t>(i) * 7 + 1) << i;
  }
}

void noop_signal(int) {}

TEST_F(ApiTest, SignalDoesNotEndAWaitingCall) {
  struct sigaction sa, old;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = noop_signal;
  sa.sa_flags = 0;  // no SA_RESTART
  sigemptyset(&sa.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
  const uint32_t want = 0xC0FFEE;
  d.set_handler(reply_with(0, TQ_TYPE_INT, bytes_of(&want, 4)));
  d.set_delay_ms(400);
  std::atomic<bool> done{false};
  uint32_t v = 0;
  tq_error r = TQ_ERR_UNKNOWN;
  std::thread caller([&] {
    r = tq_get_uint(h, "t", 0, "f", &v);
    done = true;
  });
  pthread_t id = caller.native_handle();
  ASSERT_TRUE(d.wait_packets(1));
  for (int i = 0; i < 20 && !done; ++i) {
    pthread_kill(id, SIGUSR1);
    std::this_thread::sleep_for(10ms);
  }
  caller.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(r, TQ_ERR_NONE);
  EXPECT_EQ(v, want);
}

// ---------------------------------------------------------------------------
// A send that fails after the transaction was registered
// ---------------------------------------------------------------------------

// A live handle without a worker: the test plays the engine. Its control
// pipe is read by the test, and its daemon socket has lost its peer, so
// every send fails.
struct WorkerlessHandle {
  tq_handle h;
  int ctl[2] = {-1, -1};
  WorkerlessHandle() {
    memset(&h, 0, sizeof h);
    int conn[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, conn), 0);
    close(conn[1]);
    EXPECT_TRUE(tqtest::wait_peer_closed(conn[0]));
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, ctl), 0);
    h.sock = h.trans.sock = conn[0];
    h.trans.ctl_rd = ctl[0];
    h.trans.ctl_wr = ctl[1];
    pthread_mutex_init(&h.trans.lock, nullptr);
    tq_atomic_init(&h.trans.senders, 0);
    tq_atomic_init(&h.next_cookie, TQ_FIRST_COOKIE);
    // The application's reference, never dropped: calls hold the handle too.
    tq_refcnt_init(
        &h.refs, [](void *) {}, nullptr);
    h.tag = TQ_HANDLE_TAG_LIVE;
  }
  ~WorkerlessHandle() {
    close(h.sock);
    close(ctl[0]);
    close(ctl[1]);
    pthread_mutex_destroy(&h.trans.lock);
  }
  // Leaves room for exactly one more command in the control pipe.
  void fill_pipe_but_one() {
    fcntl(ctl[1], F_SETFL, fcntl(ctl[1], F_GETFL) | O_NONBLOCK);
    tqtrans_cmd dummy;
    memset(&dummy, 0, sizeof dummy);  // padding too: the record goes through a socket
    dummy.cmd = 99;
    while (send(ctl[1], &dummy, sizeof dummy, 0) == static_cast<ssize_t>(sizeof dummy)) {
    }
    tqtrans_cmd rec;
    EXPECT_EQ(recv(ctl[0], &rec, sizeof rec, 0), static_cast<ssize_t>(sizeof rec));
  }
  // The commands written so far, dummies left out.
  std::vector<tqtrans_cmd> commands() {
    std::vector<tqtrans_cmd> out;
    tqtrans_cmd rec;
    while (recv(ctl[0], &rec, sizeof rec, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof rec))
      if (rec.cmd != 99) out.push_back(rec);
    return out;
  }
};

// Whatever completes the transaction of a failed send (its cancel, or the
// engine first: a rejected ADD, an expiry while the send was blocked), the
// call returns only after that completion has posted its frame.
class SendFailureCompletion : public testing::TestWithParam<int> {};

TEST_P(SendFailureCompletion, CallWaitsForTheOneCompletionThenReturnsShutdown) {
  WorkerlessHandle w;
  auto call = std::async(std::launch::async, [&] { return tq_lock_table(&w.h, "t"); });
  std::vector<tqtrans_cmd> cmds;
  tqtest::wait_until([&] {
    auto more = w.commands();
    cmds.insert(cmds.end(), more.begin(), more.end());
    return cmds.size() >= 2;
  });
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_EQ(cmds[0].cmd, uint32_t(TQTRANS_CMD_ADD));
  EXPECT_EQ(cmds[1].cmd, uint32_t(TQTRANS_CMD_CANCEL));
  ASSERT_EQ(cmds[0].trans, cmds[1].trans);
  EXPECT_EQ(call.wait_for(300ms), std::future_status::timeout)
      << "the call returned before its transaction was completed";
  tq_transaction *t = cmds[0].trans;
  t->complete_fn(GetParam(), nullptr, t->complete_arg);
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(call.get(), TQ_ERR_SHUTDOWN);
}

INSTANTIATE_TEST_SUITE_P(Statuses, SendFailureCompletion,
                         testing::Values(TQTRANS_CANCELLED, TQTRANS_REJECTED, TQTRANS_TIMEOUT,
                                         TQTRANS_SHUTDOWN));

TEST(SendFailure, RefusedCancelWaitsForTheEngine) {
  WorkerlessHandle w;
  w.fill_pipe_but_one();
  auto call = std::async(std::launch::async, [&] { return tq_lock_table(&w.h, "t"); });
  // The ADD takes the last room, the CANCEL finds none: the call must stay
  // until the engine completes the transaction.
  EXPECT_EQ(call.wait_for(500ms), std::future_status::timeout);
  auto cmds = w.commands();
  ASSERT_FALSE(cmds.empty());
  tq_transaction *t = cmds[0].trans;
  EXPECT_EQ(cmds[0].cmd, uint32_t(TQTRANS_CMD_ADD));
  if (cmds.size() != 1) {  // the cancel got through after all (very slow run)
    t->complete_fn(TQTRANS_CANCELLED, nullptr, t->complete_arg);
    GTEST_SKIP() << "the cancel was not refused";
  }
  t->complete_fn(TQTRANS_SHUTDOWN, nullptr, t->complete_arg);
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(call.get(), TQ_ERR_SHUTDOWN);
}

// A dispatcher that takes neither the change nor the marker (it has
// stopped): the change is reported as not taken, and the refused marker is
// not waited for.
TEST(SubscribeCb, RefusedChangeAndMarkerReturnUnknownWithoutWaiting) {
  // On the heap, and the call on a detached thread: a call that waits for
  // the refused marker never returns, and must fail the test, not hang it.
  auto *w = new WorkerlessHandle;
  w->h.ntf.stop = 1;
  w->h.ntf.ntf_rd = w->h.ntf.ntf_wr = -1;
  tq_atomic_init(&w->h.ntf.senders, 0);
  auto result = std::make_shared<std::promise<tq_error>>();
  std::future<tq_error> call = result->get_future();
  std::thread([w, result] {
    result->set_value(tq_subscribe_cb(
        &w->h, [](const char *, uint32_t, const char *, void *) {}, nullptr));
  }).detach();
  ASSERT_EQ(call.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(call.get(), TQ_ERR_UNKNOWN);
  delete w;
}

// ---------------------------------------------------------------------------
// Opening fails: nothing left behind
// ---------------------------------------------------------------------------

int count_entries(const char *dir) {
  DIR *d = opendir(dir);
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// Thread count once it has stopped changing (threads of earlier tests wind
// down asynchronously).
int settled_threads() {
  int last = count_entries("/proc/self/task");
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(20ms);
    int now = count_entries("/proc/self/task");
    if (now == last) return now;
    last = now;
  }
  return last;
}

TEST(InitFailure, NoDaemonLeavesNothingBehind) {
  char tmpl[] = "/tmp/tqapi_nod.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/sock";
  int threads = settled_threads();
  int fds = count_entries("/proc/self/fd");
  EXPECT_EQ(tq_init_ex(path.c_str()), nullptr);
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  EXPECT_EQ(count_entries("/proc/self/task"), threads);
  rmdir(tmpl);
}

// The later steps of opening fail when the process runs out of
// descriptors: after the connect (no room for the dispatcher's pipe) and
// after the dispatcher (no room for the engine's pipe).
TEST(InitFailure, LaterStepsAreUndone) {
  // A listener that never accepts: connects still succeed.
  tqtest::TempListener listener("tqapi_fd");
  const std::string &path = listener.path();

  int threads = settled_threads();
  for (int spare : {1, 3}) {
    int fds = count_entries("/proc/self/fd");
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &old), 0);
    // Fill every free descriptor below a limit, then free `spare` of them.
    rlimit lim = old;
    lim.rlim_cur = 256;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lim), 0);
    std::vector<int> fill;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fill.push_back(fd);
    for (int i = 0; i < spare; ++i) {
      close(fill.back());
      fill.pop_back();
    }
    tq_handle *h = tq_init_ex(path.c_str());
    for (int fd : fill) close(fd);
    setrlimit(RLIMIT_NOFILE, &old);
    EXPECT_EQ(h, nullptr) << spare;
    if (h != nullptr) tq_destroy(h);
    EXPECT_EQ(count_entries("/proc/self/fd"), fds) << spare;
    EXPECT_EQ(count_entries("/proc/self/task"), threads) << spare;
  }
}

// Once the connection is lost the worker has dropped its reference, and
// with no pool thread ever created the application's reference is the
// last: the release (which closes the engine's and the dispatcher's pipes)
// runs inside tq_destroy itself.
TEST(Release, RunsInsideDestroyWhenNothingElseHoldsTheHandle) {
  FakeDaemon d;
  int threads = settled_threads();
  int fds = count_entries("/proc/self/fd");
  tq_handle *h = tq_init_ex(d.path().c_str());
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(d.wait_connections(1));
  ErrCount err;
  ASSERT_EQ(tq_error_cb(h, ErrCount::cb, &err), TQ_ERR_NONE);
  d.close_connections();
  tqtest::wait_until([&] { return err.n.load() != 0; });
  ASSERT_EQ(err.n.load(), 1);
  // The worker ends right after the error callback.
  tqtest::wait_until([&] { return count_entries("/proc/self/task") == threads; });
  ASSERT_EQ(count_entries("/proc/self/task"), threads);
  // Daemon socket closed by the worker; both pipes still open.
  EXPECT_EQ(count_entries("/proc/self/fd"), fds + 4);
  tq_destroy(h);
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
}

// ---------------------------------------------------------------------------
// tq_destroy while a call waits for its sync marker
// ---------------------------------------------------------------------------

// Spins for us microseconds without giving up the processor, so that the
// close lands at a chosen moment after the signal it follows.
void spin_for(std::chrono::microseconds us) {
  const auto until = std::chrono::steady_clock::now() + us;
  while (std::chrono::steady_clock::now() < until) {
  }
}

int32_t pool_threads_created(tq_handle *h) {
  return std::atomic_ref<int32_t>(h->ntf.nthreads.value).load();
}

// Whether a message waits in the dispatcher's pipe (it stays there).
bool message_queued(tq_handle *h) {
  tqntf_msg m;
  return recv(h->ntf.ntf_rd, &m, sizeof m, MSG_PEEK | MSG_DONTWAIT) == sizeof m;
}

// Waits, without sleeping, until done() holds; false after 30 seconds (a
// bound for a loaded machine, never reached when the code is right).
template <class Pred>
bool spin_until(Pred done) {
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

// An unsubscribe, and a callback change, wait for a sync marker in the
// dispatcher's pipe. tq_destroy comes at a spread of moments around the
// marker: after the daemon's answer leaves (unsubscribe), or after the
// call's change is queued (callback change), with no pool thread yet, with
// one waiting for messages, and with all three held inside the subscriber.
// Every call returns within a second: TQ_ERR_NONE when a pool thread took
// the marker (or the marker could not be queued any more), TQ_ERR_SHUTDOWN
// when the close completed it or came before the answer.
TEST(DestroyAroundMarker, EveryWaitingCallReturns) {
  FakeDaemon d;
  std::atomic<bool> answered{false};
  d.set_handler([&answered](const Request &r) {
    Replies out = tqtest::ok_reply(r);
    answered.store(true);  // the answer is sent right after
    return out;
  });
  Subscriber busy;  // holds the pool threads where the variant asks for it
  // A round that fails must not leave pool threads held in the subscriber.
  struct OpenGate {
    Subscriber &s;
    ~OpenGate() { s.set_gate(true); }
  } open_gate{busy};
  enum Pool { kNone, kIdle, kBusy };
  struct Variant {
    const char *name;
    bool unsubscribe;
    Pool pool;
    int rounds;
  } variants[] = {
      {"unsubscribe, no pool thread", true, kNone, 300},
      {"unsubscribe, idle pool thread", true, kIdle, 600},
      {"callback change, no pool thread", false, kNone, 150},
      {"callback change, every pool thread busy", false, kBusy, 100},
  };
  // Each round's handle makes one connection; the daemon may accept it
  // only after the handle is gone, so the next round's is known by count.
  int handles = 0;
  for (const Variant &v : variants) {
    SCOPED_TRACE(v.name);
    int outcomes[TQ_ERR_CANCELLED + 1] = {};
    for (int i = 0; i < v.rounds; ++i) {
      const int conn = handles++;
      tq_handle *h = tq_init_ex(d.path().c_str());
      ASSERT_NE(h, nullptr);
      if (v.pool == kIdle) {
        ASSERT_EQ(tq_subscribe_cb(
                      h, [](const char *, uint32_t, const char *, void *) {}, nullptr),
                  TQ_ERR_NONE);
      } else if (v.pool == kBusy) {
        busy.set_gate(false);
        ASSERT_EQ(tq_subscribe_cb(h, Subscriber::cb, &busy), TQ_ERR_NONE);
        ASSERT_TRUE(d.wait_connections(conn + 1));
        // Each notification finds the others' threads inside and adds one.
        for (int k = 1; k <= TQNTF_MAX_THREADS; ++k) {
          d.send(tqtest::notify_pdu("t", static_cast<uint32_t>(k), "f"), conn);
          std::unique_lock<std::mutex> g(busy.mu);
          ASSERT_TRUE(busy.cv.wait_for(g, 30s, [&] { return busy.inside == k; }));
        }
      }
      answered.store(false);

      std::promise<tq_error> result;
      std::future<tq_error> returned = result.get_future();
      std::thread call([&result, h, &v] {
        result.set_value(v.unsubscribe ? tq_subscribe(h, "t", 0)
                                       : tq_subscribe_cb(h, nullptr, nullptr));
      });
      // Wait until the call is surely inside (the daemon has its request,
      // the call's change created a pool thread or lies in the pipe), then
      // close at the chosen moment.
      const bool inside = v.unsubscribe ? spin_until([&] { return answered.load(); })
                          : v.pool == kNone
                              ? spin_until([&] { return pool_threads_created(h) > 0; })
                              : spin_until([&] { return message_queued(h); });
      if (!inside) {
        call.detach();
        FAIL() << "round " << i << ": the call never began";
      }
      spin_for(std::chrono::microseconds((i % 32) * 5));
      tq_destroy(h);
      if (v.pool == kBusy) busy.set_gate(true);

      if (returned.wait_for(1s) != std::future_status::ready) {
        call.detach();
        FAIL() << "round " << i << ": the call still waits after tq_destroy";
      }
      call.join();
      const tq_error r = returned.get();
      EXPECT_TRUE(r == TQ_ERR_NONE || r == TQ_ERR_SHUTDOWN) << "round " << i << ": " << r;
      ++outcomes[r];
      // The closed handle's pool threads may still be inside the
      // subscriber: the next round counts only its own.
      if (v.pool == kBusy) {
        ASSERT_TRUE(busy.wait_idle()) << "round " << i;
      }
    }
    ASSERT_TRUE(busy.wait_idle());
    RecordProperty(v.name, std::to_string(outcomes[TQ_ERR_NONE]) + " none, " +
                               std::to_string(outcomes[TQ_ERR_SHUTDOWN]) + " shutdown");
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The library's threads keep the application's signals away from their waits
// ---------------------------------------------------------------------------

// Whether every catchable signal is blocked on the calling thread.
bool all_signals_blocked() {
  sigset_t cur;
  pthread_sigmask(SIG_BLOCK, nullptr, &cur);
  for (int sig : {SIGALRM, SIGUSR1, SIGCHLD, SIGTERM, SIGINT, SIGPIPE})
    if (!sigismember(&cur, sig)) return false;
  return true;
}

TEST(LibraryThreads, RunWithEverySignalBlocked) {
  tqtest::FakeDaemon d;
  tq_handle *h = tq_init_ex(d.path().c_str());
  ASSERT_NE(h, nullptr);
  struct Seen {
    std::promise<bool> pool, worker;
    std::atomic<bool> pool_once{false};
  } seen;
  ASSERT_EQ(tq_subscribe_cb(
                h,
                [](const char *, uint32_t, const char *, void *arg) {
                  auto *s = static_cast<Seen *>(arg);
                  if (!s->pool_once.exchange(true)) s->pool.set_value(all_signals_blocked());
                },
                &seen),
            TQ_ERR_NONE);
  ASSERT_EQ(
      tq_error_cb(
          h, [](void *arg) { static_cast<Seen *>(arg)->worker.set_value(all_signals_blocked()); },
          &seen),
      TQ_ERR_NONE);
  ASSERT_TRUE(d.wait_connections(1));
  d.send(tqtest::notify_pdu("t", 1, "f"));
  auto pool = seen.pool.get_future();
  ASSERT_EQ(pool.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(pool.get()) << "a notification pool thread can be interrupted by signals";
  d.close_connections();  // the worker stops and runs the error callback
  auto worker = seen.worker.get_future();
  ASSERT_EQ(worker.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(worker.get()) << "the worker thread can be interrupted by signals";
  tq_destroy(h);
}

// The worker and the pool threads run on stacks of the size the handle was
// opened with, and on the library's defaults when none is chosen; the
// process default (often 8 MiB) is never taken.
TEST(ThreadStacks, CallbacksRunOnTheChosenStacks) {
  struct Case {
    const char *name;
    uint32_t worker, callback;  // tq_open's stack sizes; 0: the defaults
  } cases[] = {
      {"defaults", 0, 0},
      {"chosen", 256u * 1024u, 192u * 1024u},
      {"worker_only", 200u * 1024u, 0},
  };
  struct Seen {
    std::atomic<size_t> worker{0};
    std::atomic<size_t> pool{0};
    static size_t own_stack() {
      pthread_attr_t attr;
      size_t size = 0;
      if (pthread_getattr_np(pthread_self(), &attr) != 0) return 1;
      pthread_attr_getstacksize(&attr, &size);
      pthread_attr_destroy(&attr);
      return size;
    }
    static void on_error(void *arg) { static_cast<Seen *>(arg)->worker = own_stack(); }
    static void on_ntf(const char *, uint32_t, const char *, void *arg) {
      static_cast<Seen *>(arg)->pool = own_stack();
    }
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeDaemon d;
    Seen seen;
    tq_open_options o;
    tq_open_options_init(&o);
    o.path = d.path().c_str();
    o.worker_stack_size = c.worker;
    o.callback_stack_size = c.callback;
    tq_open_status st;
    tq_handle *h = tq_open(&o, &st);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(tq_error_cb(h, Seen::on_error, &seen), TQ_ERR_NONE);
    ASSERT_EQ(tq_subscribe_cb(h, Seen::on_ntf, &seen), TQ_ERR_NONE);
    ASSERT_TRUE(d.wait_connections(1));  // a packet sent before goes nowhere
    d.send(tqtest::notify_pdu("t", 1, "f"));
    ASSERT_TRUE(tqtest::wait_until([&] { return seen.pool != 0; }));
    d.close_connections();
    ASSERT_TRUE(tqtest::wait_until([&] { return seen.worker != 0; }));
    tq_destroy(h);
    const size_t want_worker = tq_thread_stack_size(c.worker, TQ_WORKER_STACK_DEFAULT);
    const size_t want_pool = tq_thread_stack_size(c.callback, TQ_CALLBACK_STACK_DEFAULT);
    // glibc may hand out a larger stack from its cache of ended threads'
    // stacks, but never one from the process default (8 MiB here).
    const size_t most = tq_thread_stack_size(1024u * 1024u, 0);
    EXPECT_GE(seen.worker.load(), want_worker);
    EXPECT_LE(seen.worker.load(), most);
    EXPECT_GE(seen.pool.load(), want_pool);
    EXPECT_LE(seen.pool.load(), most);
  }
}

TEST(ThreadStacks, SizesAreRoundedToPagesAndTheMinimum) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t least = static_cast<size_t>(PTHREAD_STACK_MIN);  // 128 KiB on MIPS
  EXPECT_EQ(tq_thread_stack_size(0, 100000), std::max(least, (100000 + page - 1) / page * page));
  EXPECT_EQ(tq_thread_stack_size(1, 100000), least);
  const size_t odd = std::max(least, page * 40) + 1;
  EXPECT_EQ(tq_thread_stack_size(static_cast<uint32_t>(odd), 0), odd - 1 + page);
}
