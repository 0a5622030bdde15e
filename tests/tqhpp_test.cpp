// tq.hpp against a tqd started on a private socket, with the sample tables
// that tqd serves by default.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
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

#include "fake_daemon.h"
#include "support/listener.h"
#include "support/wait.h"
#include "tqd_process.h"

namespace {

using namespace std::chrono_literals;

// Drives the C++ client wrapper over Unix sockets and checks what each call returns, from typed
// gets and sets through names, info, locks and moves to notifications and disconnects. Tests on
// this fixture get a daemon and an open client of their own, while the plain tests use a fake
// daemon, a bare listener or no server at all, so that replies and failures can be scripted.
// Errors come back as codes in the result, and a value is read only where success is asserted or
// expected. Callbacks run on other threads than the test, so what they record is guarded by a
// mutex or atomic.
class TqHppTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use c_ without checking
  // that it is open.
  void SetUp() override {
    auto r = tq::client::open(d_.path());
    ASSERT_TRUE(r.ok()) << r.message();
    c_ = std::move(r.value());
  }
  // Opens a further connection to the same daemon. ASSERT macros expand to a bare return and
  // cannot be used in a function that returns a value, so a failure is recorded with EXPECT and
  // the caller carries on with a default-constructed client.
  tq::client connect() {
    auto r = tq::client::open(d_.path());
    EXPECT_TRUE(r.ok()) << r.message();
    return r.ok() ? std::move(r).value() : tq::client();
  }

  // Members are destroyed in reverse order, so c_ is gone before the daemon it talks to; swapping
  // the two would stop the daemon under an open client.
  tqtest::TqdProcess d_;
  tq::client c_;
};

// T is deduced from v and picks both the set overload and the get, so the exact type of the
// argument matters: int32_t{-5} and uint32_t{5} test different paths. A failed ASSERT leaves only
// this helper, and the calling test goes on with its next field.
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
  // Both values are written, so whatever the row held before, at least one of the two writes has
  // to change it.
  expect_round_trip(c_, "enabled", true);
  expect_round_trip(c_, "enabled", false);
  expect_round_trip(c_, "mtu", int32_t{-5});
  // 4000000000 is above the int32_t maximum of 2147483647, so it compares equal only if all 32
  // bits come back unsigned.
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
  // -1 is 0xFFFFFFFF in 32 bits, which read as unsigned is 4294967295.
  EXPECT_EQ(c_.get<uint32_t>("net", 1, "mtu").value(), 4294967295u);
}

TEST_F(TqHppTest, GetValueReadsAnyTypeAsItsAlternative) {
  const tq::mac_address mac{2, 4, 6, 8, 10, 12};
  const tq::ipv4_address v4{10, 9, 8, 7};
  const tq::ipv6_address v6{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9};
  ASSERT_TRUE(c_.set("net", 2, "enabled", true).ok());
  ASSERT_TRUE(c_.set("net", 2, "mtu", -77).ok());
  // 2 to the 40th does not fit in 32 bits, so a value cut to an int on the way would come back as
  // 0.
  ASSERT_TRUE(c_.set("net", 2, "rx_bytes", int64_t{1} << 40).ok());
  ASSERT_TRUE(c_.set_ascii("net", 2, "hostname", "h2").ok());
  ASSERT_TRUE(c_.set_string("net", 2, "descr", "d\xc3\xa9").ok());
  ASSERT_TRUE(c_.set_enum("net", 2, "mode", "static").ok());
  ASSERT_TRUE(c_.set("net", 2, "mac", mac).ok());
  ASSERT_TRUE(c_.set("net", 2, "gain", -0.5f).ok());
  ASSERT_TRUE(c_.set("net", 2, "ipv4", v4).ok());
  ASSERT_TRUE(c_.set("net", 2, "ipv6", v6).ok());
  // Three of the types are text. The ascii_text, string_text and enum_text wrappers make them
  // distinct alternatives, so the comparison below fails if the right characters arrive under the
  // wrong type.
  const std::pair<const char *, tq::value> cases[] = {
      {"enabled", tq::value(true)},
      {"mtu", tq::value(int32_t{-77})},
      {"rx_bytes", tq::value(int64_t{1} << 40)},
      {"hostname", tq::value(tq::ascii_text{"h2"})},
      {"descr", tq::value(tq::string_text{"d\xc3\xa9"})},
      {"mode", tq::value(tq::enum_text{"static"})},
      {"mac", tq::value(mac)},
      {"gain", tq::value(-0.5f)},
      {"ipv4", tq::value(v4)},
      {"ipv6", tq::value(v6)},
  };
  for (const auto &[field, want] : cases) {
    SCOPED_TRACE(field);
    auto got = c_.get_value("net", 2, field);
    ASSERT_TRUE(got.ok()) << got.message();
    // The index of the variant has to equal the type code that info reports. The
    // std::get<TQ_TYPE_ENUM> below relies on the same order, so alternatives of tq::value cannot
    // be rearranged independently of the codes.
    EXPECT_EQ(static_cast<int32_t>(got->index()), c_.info("net", 2, field)->type);
    EXPECT_TRUE(*got == want);
  }
  EXPECT_EQ(std::get<TQ_TYPE_ENUM>(c_.get_value("net", 2, "mode").value()).text, "static");
  EXPECT_EQ(c_.get_value("net", 2, "nosuchfield").error(), TQ_ERR_NOT_FOUND);
  EXPECT_EQ(c_.get_value("net", 99, "mtu").error(), TQ_ERR_NOT_FOUND);
}

// What the store answers, not what get_value expects: a type code beyond the
// ten, and a field whose type changes between the two requests.
TEST(TqHpp, GetValueRefusesATypeItCannotHold) {
  tqtest::FakeDaemon d;
  // Shared between the test, which changes it between calls, and the handler, which answers while
  // get_value is waiting; hence atomic.
  std::atomic<uint16_t> info_type{12};
  d.set_handler([&](const tqtest::Request &r) {
    muxdx_pdu rsp = tqtest::response_to(r.pdu, MUXDX_RES_OK);
    if (r.pdu.kind == MUXDX_PDU_INFO) {
      rsp.value_type = info_type;
      rsp.value_len = 4;
    } else if (r.pdu.kind == MUXDX_PDU_GET) {
      rsp.value_type = TQ_TYPE_STRING;  // whatever info said
      rsp.value_len = 2;
      std::memcpy(rsp.value, "hi", 2);
    }
    return tqtest::Replies{tqtest::encode(rsp)};
  });
  auto c = tq::client::open(d.path());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->get_value("t", 0, "f").error(), TQ_ERR_TYPE);
  // The single packet is the info request. Opening the client adds nothing to the count, and the
  // type is refused before a get is sent.
  EXPECT_EQ(d.packet_count(), 1u);  // no get for a type it cannot read
  // Now info announces an int but the get reply carries a string, so the refusal has to come from
  // the type in the second reply. With both set to string the same fake replies succeed, which
  // shows that the type alone caused the failures.
  info_type = TQ_TYPE_INT;
  EXPECT_EQ(c->get_value("t", 0, "f").error(), TQ_ERR_TYPE);
  info_type = TQ_TYPE_STRING;
  auto text = c->get_value("t", 0, "f");
  ASSERT_TRUE(text.ok()) << text.message();
  EXPECT_EQ(std::get<tq::string_text>(*text).text, "hi");
}

TEST_F(TqHppTest, ErrorsCarryTheCodeAndItsText) {
  // mtu holds a 32-bit int; asking for it as int64_t is refused, not widened.
  auto wrong_type = c_.get<int64_t>("net", 0, "mtu");
  EXPECT_FALSE(wrong_type.ok());
  EXPECT_EQ(wrong_type.error(), TQ_ERR_TYPE);
  EXPECT_STREQ(wrong_type.message(), "Incorrect type");

  auto missing = c_.get_ascii("net", 0, "nosuchfield");
  EXPECT_EQ(missing.error(), TQ_ERR_NOT_FOUND);
  EXPECT_STREQ(missing.message(), "Item not found");
  EXPECT_EQ(missing.value_or("fallback"), "fallback");

  // The calls run one after another while the array is initialised, and the loop only inspects the
  // stored results. The views with an explicit length keep the NUL: built from the bare literal,
  // "a\0b" would end after the first letter and be a valid value.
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

// Standard error on a read-write file while it lives. The library writes a
// line with perror when a connect fails; glibc's perror sets errno to
// EINVAL when standard error is open for writing only, which is the
// library's to prevent. A read-write standard error keeps these tests about
// what tq.hpp does with the errno it is given.
class ReadWriteStderr {
 public:
  // mkstemp opens the file for reading and writing, and unlinking it at once leaves nothing
  // behind, since the data lives only as long as a descriptor does. The original standard error
  // must be duplicated before dup2 replaces it, or it could not be restored.
  ReadWriteStderr() {
    char path[] = "/tmp/tqhpp-stderr.XXXXXX";
    int fd = mkstemp(path);
    unlink(path);
    saved_ = dup(2);
    dup2(fd, 2);
    close(fd);
  }
  // Restoring first drops the last descriptor of the temporary file; only then can the saved copy
  // be closed.
  ~ReadWriteStderr() {
    dup2(saved_, 2);
    close(saved_);
  }

 private:
  int saved_;
};

TEST(TqHpp, OpenWithoutDaemonFailsWithTheReason) {
  char tmpl[] = "/tmp/tqhpp-open.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, stale = dir + "/stale";
  // A socket file with nobody listening, as a daemon that died leaves it.
  ASSERT_TRUE(tqtest::make_stale_socket(stale));

  // Every case ends in the same TQ_ERR_SHUTDOWN, and only os_error tells them apart. The last path
  // has a 200 character name, more than the 108 bytes that sun_path holds on Linux, so it fails
  // before any file is looked up.
  struct {
    std::string path;
    int os_error;
  } cases[] = {
      {dir + "/missing", ENOENT},
      {stale, ECONNREFUSED},
      {dir + "/" + std::string(200, 'x'), ENAMETOOLONG},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    ReadWriteStderr rw;
    auto r = tq::client::open(c.path);
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(static_cast<bool>(r));
    EXPECT_EQ(r.error(), TQ_ERR_SHUTDOWN);
    EXPECT_EQ(r.os_error(), c.os_error) << std::strerror(r.os_error());
  }
  // rmdir needs an empty directory, so the socket file goes first; the other two paths were never
  // created.
  unlink(stale.c_str());
  rmdir(dir.c_str());

  // Only open carries a reason.
  EXPECT_EQ(tq::result<int32_t>::failure(TQ_ERR_TIMEOUT).os_error(), 0);
}

TEST(TqHpp, OpenWithARequiredPeer) {
  tqtest::TempListener l;
  tq::client_options o;
  o.path = l.path();
  o.peer_uid = static_cast<uint32_t>(getuid());
  auto ok = tq::client::open(o);
  EXPECT_TRUE(ok.ok());
  o.peer_uid = static_cast<uint32_t>(getuid()) + 1;
  ReadWriteStderr rw;
  auto wrong = tq::client::open(o);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), TQ_ERR_ERROR);
  EXPECT_EQ(wrong.os_error(), EACCES);
  // The uid requirement from the previous case is lifted, so that the unknown user name alone
  // decides the outcome.
  o.peer_uid = TQ_OPEN_ANY_PEER;
  o.peer_user = "no-such-user-tq";
  auto unknown = tq::client::open(o);
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), TQ_ERR_INVALID);
}

TEST(TqHppDeathTest, ValueOfAFailedResultSaysWhyBeforeAborting) {
#ifdef TQ_TEST_EMULATED
  // The threadsafe style re-executes this program, which a program under
  // qemu-user cannot do (tests/CMakeLists.txt); no thread runs here, so
  // fork alone is as good.
  GTEST_FLAG_SET(death_test_style, "fast");
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
#endif
  // EXPECT_DEATH runs its statement in a child process and matches the pattern against the child's
  // standard error. The abort never reaches this process, so the same failed result can be used
  // again.
  auto missing = tq::result<int32_t>::failure(TQ_ERR_NOT_FOUND);
  EXPECT_DEATH((void)missing.value(), "value of a failed result: Item not found");
  EXPECT_DEATH((void)*missing, "Item not found");
  auto text = tq::result<std::string>::failure(TQ_ERR_TOO_LONG);
  EXPECT_DEATH((void)text->size(), "Value too long");
  // The value of a temporary, with the reason of a failed connect.
  EXPECT_DEATH((void)tq::result<int32_t>::failure(TQ_ERR_SHUTDOWN, ECONNREFUSED).value(),
               "Shutdown \\(Connection refused\\)");
}

// Names a PDU cannot carry whole are refused before anything is sent; the
// longest one that fits goes out.
TEST(TqHpp, NamesThatWouldBeCutAreRefused) {
  tqtest::FakeDaemon d;
  auto opened = tq::client::open(d.path());
  ASSERT_TRUE(opened.ok());
  tq::client &c = *opened;
  // One byte of the name field is left for the terminating NUL. The first bad name below is
  // exactly one character longer than this.
  const std::string longest(MUXDX_NAME_SIZE - 1, 't');
  const std::string bad_names[] = {std::string(MUXDX_NAME_SIZE, 't'), std::string(300, 'u'),
                                   std::string("net\0x", 5), std::string(1, '\0')};
  using call = std::function<tq_error(tq::client &, std::string_view, std::string_view)>;
  // The calls return results of different value types; reducing each to its error code lets one
  // table hold them all.
  const std::pair<const char *, call> calls[] = {
      {"get", [](auto &c, auto t, auto f) { return c.template get<int32_t>(t, 0, f).error(); }},
      {"get_ascii", [](auto &c, auto t, auto f) { return c.get_ascii(t, 0, f).error(); }},
      {"get_string", [](auto &c, auto t, auto f) { return c.get_string(t, 0, f).error(); }},
      {"get_enum", [](auto &c, auto t, auto f) { return c.get_enum(t, 0, f).error(); }},
      {"get_value", [](auto &c, auto t, auto f) { return c.get_value(t, 0, f).error(); }},
      {"set", [](auto &c, auto t, auto f) { return c.set(t, 0, f, 1).error(); }},
      {"set_ascii", [](auto &c, auto t, auto f) { return c.set_ascii(t, 0, f, "x").error(); }},
      {"set_string", [](auto &c, auto t, auto f) { return c.set_string(t, 0, f, "x").error(); }},
      {"set_enum", [](auto &c, auto t, auto f) { return c.set_enum(t, 0, f, "x").error(); }},
      {"info", [](auto &c, auto t, auto f) { return c.info(t, 0, f).error(); }},
  };
  const std::pair<const char *, std::function<tq_error(tq::client &, std::string_view)>>
      table_calls[] = {
          {"info by number", [](auto &c, auto t) { return c.info(t, 0, 1).error(); }},
          {"lock", [](auto &c, auto t) { return c.lock(t).error(); }},
          {"unlock", [](auto &c, auto t) { return c.unlock(t).error(); }},
          {"subscribe", [](auto &c, auto t) { return c.subscribe(t).error(); }},
          {"unsubscribe", [](auto &c, auto t) { return c.unsubscribe(t).error(); }},
      };
  for (const std::string &bad : bad_names) {
    SCOPED_TRACE(bad.size());
    for (const auto &[name, fn] : calls) {
      SCOPED_TRACE(name);
      // The bad name is tried as the table and then as the field, each time beside a good one, so
      // a check missing on either argument shows up.
      EXPECT_EQ(fn(c, bad, "f"), TQ_ERR_INVALID);
      EXPECT_EQ(fn(c, "net", bad), TQ_ERR_INVALID);
    }
    for (const auto &[name, fn] : table_calls) {
      SCOPED_TRACE(name);
      EXPECT_EQ(fn(c, bad), TQ_ERR_INVALID);
    }
  }
  EXPECT_EQ(d.packet_count(), 0u);

  // The longest name that fits is sent whole.
  ASSERT_TRUE(c.lock(longest).ok());
  ASSERT_TRUE(c.set(longest, 0, longest, 7).ok());
  ASSERT_TRUE(d.wait_packets(2));
  for (const tqtest::Request &r : d.packets()) EXPECT_EQ(r.pdu.table, longest);
  // The lock went out first and carries no field of interest, so the set is packet 1.
  EXPECT_EQ(d.packets()[1].pdu.field, longest);
}

// Text with n commas gives n + 1 parts, empty ones included, so "a," yields two. The empty text is
// the exception and yields none instead of one empty part.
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

TEST(TqHpp, TypeNamesAndCodes) {
  // The position in the array is the type code, so a new type has to be added here in code order.
  const char *names[] = {"bool", "int", "int64", "ascii", "string",
                         "enum", "mac", "float", "ipv4",  "ipv6"};
  for (int32_t code = 0; code <= TQ_TYPE_IPV6; code++) {
    EXPECT_STREQ(tq::type_name(code), names[code]);
    EXPECT_EQ(tq::type_code(names[code]), code);
  }
  EXPECT_EQ(tq::type_code("Int"), -1);
  EXPECT_EQ(tq::type_code(""), -1);
  EXPECT_EQ(tq::type_code("unknown"), -1);
  // The view is four characters long, and its trailing NUL counts in the comparison, so it is not
  // "int".
  EXPECT_EQ(tq::type_code(std::string_view("int\0", 4)), -1);
  EXPECT_STREQ(tq::type_name(TQ_TYPE_IPV6 + 1), "unknown");
  EXPECT_STREQ(tq::type_name(-1), "unknown");
}

TEST_F(TqHppTest, InfoByNameAndByNumber) {
  auto mode = c_.info("net", 0, "mode");
  ASSERT_TRUE(mode.ok()) << mode.message();
  EXPECT_EQ(mode->type, TQ_TYPE_ENUM);
  EXPECT_EQ(mode->name, "mode");
  // Also guards the size() - 1 below, which would wrap around on an empty list.
  ASSERT_FALSE(mode->values.empty());
  EXPECT_NE(std::find(mode->values.begin(), mode->values.end(), "static"), mode->values.end());
  // With the store's comma layout, the length is that of the joined list.
  size_t joined = mode->values.size() - 1;
  // For example, "off", "dhcp" and "static" give 2 commas plus 3 + 4 + 6 characters, 15 in all.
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
  // The first number without a field ends the walk, so n finishes as the count of fields, given
  // that numbering starts at 0 without gaps.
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
  // A lock held by another client is refused at once, not waited for, and it blocks that client's
  // writes as well.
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
  // A moved-from client can be assigned to again; the 2 written through moved is then read back
  // through c_.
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
  // The predicate is tested under the mutex before sleeping, so events that arrived earlier count
  // too. Returns false if fewer than n have come after five seconds.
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
  // i grows with each write, so each one stores a different value. While the thread runs, it alone
  // uses writer.
  std::thread t([&] {
    for (int i = 0; !stop; i++) (void)writer.set("net", 0, "mtu", i);
  });
  for (int round = 0; round < 20; round++) {
    tq::client c = connect();
    // The callback captures its own share of the counter, so the counter lasts as long as the
    // callback does, whichever of the two scopes ends first.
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
  // Testing calls under the mutex covers a callback that ran before this wait began.
  EXPECT_TRUE(cv.wait_for(g, 5s, [&] { return calls > 0; }));
  // The callback takes m, so the lock is released during the get; a second call made meanwhile
  // could then finish and would show in the count below.
  g.unlock();
  EXPECT_EQ(c_.get<int32_t>("net", 0, "mtu").error(), TQ_ERR_SHUTDOWN);
  g.lock();
  EXPECT_EQ(calls, 1);
}

}  // namespace
