// The event-loop client against the scriptable fake daemon and against
// tqd: pipelining, deadlines, cancel, close from inside callbacks, watches
// and reconnect. Every wait is for a condition, with a generous bound.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/tqasync_int.h"
#include "async/tqasync_state_int.h"
#include "fake_daemon.h"
#include "support/impostor.h"
#include "support/listener.h"
#include "support/wait.h"
#include "tq.h"
#include "tq_async.h"
#include "tq_stats.h"
#include "tqd_process.h"

using namespace std::chrono_literals;
using tqtest::FakeDaemon;
using tqtest::Replies;
using tqtest::Request;

namespace {

using Clock = std::chrono::steady_clock;

// One delivered reply, with copies of what is valid during the call only.
struct Got {
  // The id is what ties a reply to its request. Tests keep the id each call hands out and look
  // replies up by it, because answers may arrive in another order than the requests went out.
  tq_async_id id;
  tq_async_op op;
  tq_error status;
  std::string table, field;
  uint32_t row;
  int32_t type;
  std::string value;  // the value bytes
  // The length as the reply states it, kept apart from value.size(): the fieldinfo test gets 1000
  // here together with a value of 256 bytes.
  uint32_t length;
};

// Collects what the callbacks deliver. Its address is the callback argument, so a Log has to
// outlive the requests and watches that use it. Closing a handle still runs the pending callbacks,
// which write into it.
struct Log {
  std::vector<Got> got;
  std::vector<std::string> events;  // "reply:<field>", "ntf:<field>", "state:<n>"
  // A hook may call back into the client, even close the handle. It finds the current reply
  // already in got, as the record is pushed before the hook runs.
  std::function<void(tq_async *, const tq_async_reply *)> hook;  // runs after the record
  // Counts by scanning the whole log. A result of 1 is how the tests show that a callback ran
  // exactly once: 0 would be a lost completion and 2 a repeated one.
  size_t count(tq_async_id id) const {
    size_t n = 0;
    for (const Got &g : got) n += g.id == id;
    return n;
  }
  // Gives the first record with this id, or null when there is none. A watch logs several replies
  // under one id, so this is its earliest. The pointer goes into the vector and a later push_back
  // may invalidate it, so use it at once.
  const Got *find(tq_async_id id) const {
    for (const Got &g : got)
      if (g.id == id) return &g;
    return nullptr;
  }
};

// The callback the tests pass for replies, with a Log as its argument. The strings and value bytes
// are copied before anything else happens. The hook comes last because it may close the handle,
// and neither a nor r is touched after it.
void record(tq_async *a, const tq_async_reply *r, void *arg) {
  Log *log = static_cast<Log *>(arg);
  Got g{r->id,         r->op,
        r->status,     r->table,
        r->field,      r->row,
        r->value.type, std::string(reinterpret_cast<const char *>(r->value.data), r->value.len),
        r->length};
  log->got.push_back(g);
  log->events.push_back(std::string("reply:") + r->field);
  if (log->hook) log->hook(a, r);
}

// A small application loop for one handle: wait on its descriptor no longer than its timer allows,
// then process. It does not own the handle, so whoever opened it closes it, except when a callback
// has already done so.
struct Loop {
  // Processes a until pred holds or limit passes; true when pred holds.
  // Returns early once tq_async_process reports the handle down or gone.
  template <class Pred>
  bool run_until(Pred pred, std::chrono::milliseconds limit = 10s) {
    // The limit runs on the steady clock and not on the handle's clock. A test that holds the
    // handle's time still with TestTime therefore gives up after 10 s of real time all the same.
    const auto end = Clock::now() + limit;
    while (!pred()) {
      // A negative result ends the wait, since more processing would bring nothing. The predicate
      // is asked once more because that same last turn may have delivered what the test waits for.
      // last keeps its value, so a later run_until on this Loop does no more steps either.
      if (Clock::now() >= end || last < 0) return pred();
      // The 50 ms cap bounds each sleep. Some predicates look at the daemon's packet count or at
      // the time, which can change without anything becoming readable on this descriptor.
      step(50);
    }
    return true;
  }
  // One turn of the loop. With step(0) the poll does not wait at all, so the turn handles what is
  // already there and returns.
  void step(int max_wait_ms) {
    pollfd p{tq_async_fd(a), POLLIN, 0};
    int t = tq_async_timeout_ms(a);
    // A negative timeout means that nothing is timed, and the cap takes its place. With a cap of
    // 50, a timeout of -1 gives 50, one of 200 gives 50 and one of 20 stays 20.
    if (t < 0 || t > max_wait_ms) t = max_wait_ms;
    // The result of the poll is not looked at: a turn processes the handle after a timeout as well
    // as after input, because deadlines and reconnect attempts are due without any byte arriving.
    poll(&p, 1, t);
    last = tq_async_process(a);
    // -2 says that a callback closed the handle during this call, so the pointer is dead. Clearing
    // it keeps a later step or close from using it, and gives tests a condition to wait for.
    if (last == -2) a = nullptr;
  }
  tq_async *a = nullptr;
  int last = 0;
};

// Default options for a path. The record keeps a pointer into the caller's string and no copy, so
// the string has to stay alive and unchanged while the record is in use.
tq_async_options options(const std::string &path) {
  tq_async_options o;
  tq_async_options_init(&o);
  o.path = path.c_str();
  return o;
}

// A get response carrying text as a string value.
Replies answer_text(const Request &r, const std::string &text, uint8_t result = MUXDX_RES_OK) {
  // Starts from a response made for this very request, so that it matches, and puts the text in as
  // the value. The length counts the text without a NUL. The text must fit the value array, since
  // the copy takes all of it.
  muxdx_pdu p = tqtest::response_to(r.pdu, result);
  p.value_type = TQ_TYPE_STRING;
  p.value_len = static_cast<uint16_t>(text.size());
  memcpy(p.value, text.data(), text.size());
  return {tqtest::encode(p)};
}

// Answers gets with the field's own name as value, everything else with 0.
Replies echo_field(const Request &r) {
  // A request that did not parse gets no reply at all, because there is nothing reliable in it to
  // answer to.
  if (r.parse_rc != 0) return {};
  if (r.pdu.kind == MUXDX_PDU_GET) return answer_text(r, r.pdu.field);
  return tqtest::ok_reply(r);
}

// A fake store of one text field per name, that notifies its subscribers.
struct Store {
  // put changes a value and sends nothing. A test sends the matching notification itself with
  // d.send, so it decides the order of change, notification and read. Subscribes are simply
  // answered with success.
  std::map<std::string, std::string> values;  // "table/row/field" -> value
  // The daemon can ask for a value while the test's thread is storing one, so both paths to the
  // map take this lock.
  std::mutex mu;
  std::string get(const std::string &k) {
    std::lock_guard<std::mutex> g(mu);
    // Looking up an unknown key creates it with an empty text. A watch on a field no test has put
    // thus still gets a successful first reply, with an empty value.
    return values[k];
  }
  void put(const std::string &k, const std::string &v) {
    std::lock_guard<std::mutex> g(mu);
    values[k] = v;
  }
  // The handler captures this store by pointer, so the store has to live as long as the daemon may
  // call it. The fixture arranges that by the order of its members.
  tqtest::Handler handler() {
    return [this](const Request &r) -> Replies {
      if (r.parse_rc != 0) return {};
      if (r.pdu.kind == MUXDX_PDU_GET)
        return answer_text(
            r, get(std::string(r.pdu.table) + "/" + std::to_string(r.pdu.row) + "/" + r.pdu.field));
      return tqtest::ok_reply(r);
    };
  }
};

// The handles' time, for a test that moves it itself: installed by
// use(), it stands still until advance(), so that a deadline passes when
// the test says and never because the machine was slow to answer.
struct TestTime {
  int64_t now = 1000;
  // Set once use() has installed the clock, so that the destructor leaves the clock setting alone
  // in the tests that did not ask for a test time.
  bool on = false;
  void use() {
    // The clock belongs to the whole process and not to one handle, so it is installed before the
    // open and taken out by the destructor. Only now is supplied here. TestClock further down also
    // supplies arm.
    tq_async_clock c{};
    c.now = [](void *arg) { return static_cast<TestTime *>(arg)->now; };
    c.arg = this;
    tq_async_set_clock(&c);
    on = true;
  }
  // Moving the time completes nothing by itself. An expired request is reported by the next
  // processing, which is why each advance is followed by a run_until.
  void advance(int64_t ms) { now += ms; }
  ~TestTime() {
    if (on) tq_async_set_clock(nullptr);
  }
};

class AsyncFake : public ::testing::Test {
 protected:
  // The assertions here return from this helper and not from the test that called it. err starts
  // as TQ_ERR_UNKNOWN so that finding TQ_ERR_NONE shows the open wrote it.
  void open(tq_async_options o) {
    tq_error err = TQ_ERR_UNKNOWN;
    loop.a = tq_async_open(&o, &err);
    ASSERT_NE(loop.a, nullptr);
    ASSERT_EQ(err, TQ_ERR_NONE);
  }
  void open() { open(options(d.path())); }
  // Closes the handle before the test's own logs go (watches get a last
  // call at the close).
  void close() {
    tq_async_close(loop.a);
    // Cleared so that TearDown can close again after a test has closed early: closing a null
    // handle is accepted. Tests whose callbacks use local objects close before those objects go
    // out of scope.
    loop.a = nullptr;
  }
  void TearDown() override { close(); }

  TestTime time;  // first: the handle is closed before it goes
  Store store;    // before d: its handler may run until d is gone
  FakeDaemon d;
  Loop loop;
  Log log;
  Log wlog;  // for watches: still there when TearDown closes the handle
};

// ---- options and arguments --------------------------------------------------------

TEST(AsyncOpen, RefusesBadOptionsAndAbsentDaemon) {
  // Each case changes one thing in otherwise good options, all with a path where nothing listens.
  // Bad options must give TQ_ERR_INVALID and not the TQ_ERR_SHUTDOWN of the absent daemon, so they
  // are judged before any connect.
  struct Case {
    const char *name;
    std::function<void(tq_async_options &)> change;
    tq_error want;
  };
  const std::string nowhere = "/tmp/tq-async-test-no-such-dir/sock";
  // 200 characters do not fit the path field of a Unix socket address, which holds 108 bytes on
  // Linux.
  const std::string too_long(200, 'x');
  const Case cases[] = {
      {"no daemon", [](tq_async_options &) {}, TQ_ERR_SHUTDOWN},
      {"timeout 0", [](tq_async_options &o) { o.timeout_ms = 0; }, TQ_ERR_INVALID},
      {"in flight 0", [](tq_async_options &o) { o.max_in_flight = 0; }, TQ_ERR_INVALID},
      {"max below min",
       [](tq_async_options &o) {
         o.reconnect_min_ms = 100;
         o.reconnect_max_ms = 50;
       },
       TQ_ERR_INVALID},
      {"path too long", [&](tq_async_options &o) { o.path = too_long.c_str(); }, TQ_ERR_INVALID},
  };
  for (const Case &c : cases) {
    tq_async_options o = options(nowhere);
    c.change(o);
    // Starts as success so that a refusal which forgot to write the error would show up.
    tq_error err = TQ_ERR_NONE;
    EXPECT_EQ(tq_async_open(&o, &err), nullptr) << c.name;
    EXPECT_EQ(err, c.want) << c.name;
  }
  // With reconnect, an absent daemon gives a handle that keeps trying.
  tq_async_options o = options(nowhere);
  // The two reconnect limits switch reconnecting on, and the path that failed in the first case
  // above now yields a handle.
  o.reconnect_min_ms = 10;
  o.reconnect_max_ms = 20;
  tq_error err = TQ_ERR_UNKNOWN;
  tq_async *a = tq_async_open(&o, &err);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(err, TQ_ERR_NONE);
  EXPECT_GE(tq_async_fd(a), 0);
  // Not negative, since the next connection attempt is timed. A handle with nothing timed reports
  // -1.
  EXPECT_GE(tq_async_timeout_ms(a), 0);
  tq_async_close(a);
  tq_async_close(nullptr);
}

// Two ways of having no daemon, told apart by errno: no file at the path gives ENOENT, and a
// socket file left behind without a listener gives ECONNREFUSED. The error code is TQ_ERR_SHUTDOWN
// for both.
TEST(AsyncOpen, AnAbsentDaemonGivesTheConnectsErrno) {
  std::string dir = tqtest::make_temp_dir("tqopen");
  ASSERT_FALSE(dir.empty());
  const std::string stale = dir + "/stale";
  ASSERT_TRUE(tqtest::make_stale_socket(stale));
  const std::pair<std::string, int> cases[] = {{dir + "/none", ENOENT}, {stale, ECONNREFUSED}};
  for (const auto &[path, want] : cases) {
    SCOPED_TRACE(path);
    tq_async_options o = options(path);
    tq_error err = TQ_ERR_NONE;
    // Cleared in each round, so that the value checked afterwards comes from this open and not
    // from the case before.
    errno = 0;
    EXPECT_EQ(tq_async_open(&o, &err), nullptr);
    EXPECT_EQ(errno, want);
    EXPECT_EQ(err, TQ_ERR_SHUTDOWN);
  }
  unlink(stale.c_str());
  rmdir(dir.c_str());
}

// A daemon whose listen backlog is full (a burst of opens it has not
// accepted yet) is no absent daemon: without reconnect too the handle
// comes back connecting and connects once there is room; a backlog that
// never empties because the daemon went away ends it as a loss.
TEST(AsyncOpen, AFullBacklogIsConnecting) {
  const std::string dir = tqtest::make_temp_dir("tqbacklog");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/sock";
  for (const bool daemon_stays : {true, false}) {
    SCOPED_TRACE(daemon_stays ? "accepted" : "daemon gone");
    // A backlog of 1 is filled by a few connections that nobody accepts. The listener is made
    // non-blocking next, so that the accept loop below ends when the queue is empty.
    int lfd = tqtest::listen_seqpacket(path, 1);
    ASSERT_GE(lfd, 0);
    ASSERT_EQ(fcntl(lfd, F_SETFL, O_NONBLOCK), 0);
    std::vector<int> fillers;
    for (int i = 0; i < 64; i++) {  // fill the backlog until a connect is refused
      // Non-blocking is essential here: on a full backlog a blocking connect would sleep, while
      // this one fails at once and tells the loop that the queue is full.
      const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
      const bool in = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0;
      // Closes the socket of the refused attempt. After a success the call gets -1, which does
      // nothing, and the descriptor is kept in fillers to hold its place in the backlog.
      close(in ? -1 : fd);
      if (!in) break;
      fillers.push_back(fd);
    }
    ASSERT_FALSE(fillers.empty());
    struct States {
      std::vector<std::pair<tq_async_state, int>> seen;
      static void cb(tq_async *, tq_async_state st, int reason, void *arg) {
        static_cast<States *>(arg)->seen.push_back({st, reason});
      }
    } states;
    tq_async_options o = options(path);
    // Without reconnect a failed open would return null. Here the handle must come back while
    // still connecting, so success or failure is reported later through this callback.
    o.state_cb = States::cb;
    o.state_arg = &states;
    tq_error err = TQ_ERR_UNKNOWN;
    tq_async *a = tq_async_open(&o, &err);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(err, TQ_ERR_NONE);
    if (daemon_stays) {
      // Closing the fillers' own ends does not free the backlog by itself. The accepts below do
      // that, and they have to go on until the handle's connection has got in.
      for (int fd : fillers) close(fd);
      // Accept whatever comes in, the handle's connection among it.
      std::vector<int> accepted;
      ASSERT_TRUE(tqtest::wait_until([&] {
        for (int c; (c = accept4(lfd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
          accepted.push_back(c);
        // A negative result ends the wait at once, and the checks on the states after it then show
        // what went wrong. Otherwise the wait would run to its limit.
        if (tq_async_process(a) < 0) return true;
        return !states.seen.empty();
      }));
      ASSERT_EQ(states.seen.size(), 1u);
      EXPECT_EQ(states.seen[0].first, TQ_ASYNC_CONNECTED);
      for (int c : accepted) close(c);
    } else {
      close(lfd);  // the daemon is gone: the retry is refused
      // Marks the listener as closed, so that the shared cleanup at the end of the round does not
      // close a descriptor number that may belong to something else by then.
      lfd = -1;
      // With the file gone too, the retry finds nothing at the path. That is why the reason
      // expected below is ENOENT and not ECONNREFUSED. No processing happens between the two
      // steps, so the handle cannot see the state in between.
      unlink(path.c_str());
      ASSERT_TRUE(tqtest::wait_until([&] { return tq_async_process(a) < 0; }));
      ASSERT_EQ(states.seen.size(), 1u);
      EXPECT_EQ(states.seen[0].first, TQ_ASYNC_DISCONNECTED);
      EXPECT_EQ(states.seen[0].second, ENOENT);
      for (int fd : fillers) close(fd);
    }
    tq_async_close(a);
    if (lfd >= 0) close(lfd);
    unlink(path.c_str());
  }
  rmdir(dir.c_str());
}

// Every refused call must return its error directly and leave no trace: no packet to the daemon
// and no callback. The good request at the end proves it, by being the sole packet and the sole
// reply.
TEST_F(AsyncFake, BadArgumentsQueueNothing) {
  open();
  tq_async *a = loop.a;
  tq_async_value v;
  ASSERT_EQ(tq_async_value_int(&v, 7), TQ_ERR_NONE);
  tq_async_value huge = v;
  // Just the length is raised, one past the maximum. The call has to refuse from the length alone,
  // before it copies any bytes.
  huge.len = TQ_MAX_VALUE_LEN + 1;
  struct Case {
    const char *name;
    std::function<tq_error()> call;
    tq_error want;
  };
  const Case cases[] = {
      {"get no handle", [&] { return tq_async_get(nullptr, "t", 0, "f", record, &log, nullptr); },
       TQ_ERR_INVALID},
      {"get no table", [&] { return tq_async_get(a, nullptr, 0, "f", record, &log, nullptr); },
       TQ_ERR_INVALID},
      {"get no field", [&] { return tq_async_get(a, "t", 0, nullptr, record, &log, nullptr); },
       TQ_ERR_INVALID},
      {"set no value", [&] { return tq_async_set(a, "t", 0, "f", nullptr, record, &log, nullptr); },
       TQ_ERR_INVALID},
      {"set no field", [&] { return tq_async_set(a, "t", 0, nullptr, &v, record, &log, nullptr); },
       TQ_ERR_INVALID},
      {"set too long", [&] { return tq_async_set(a, "t", 0, "f", &huge, record, &log, nullptr); },
       TQ_ERR_TOO_LONG},
      {"set too long, no handle",
       [&] { return tq_async_set(nullptr, "t", 0, "f", &huge, record, &log, nullptr); },
       TQ_ERR_INVALID},
      {"info no table",
       [&] { return tq_async_fieldinfo(a, nullptr, 0, "f", record, &log, nullptr); },
       TQ_ERR_INVALID},
      {"byindex no table",
       [&] { return tq_async_fieldinfo_byindex(a, nullptr, 0, 1, record, &log, nullptr); },
       TQ_ERR_INVALID},
      {"lock no table", [&] { return tq_async_lock(a, nullptr, record, &log, nullptr); },
       TQ_ERR_INVALID},
      {"unlock no table", [&] { return tq_async_unlock(a, nullptr, record, &log, nullptr); },
       TQ_ERR_INVALID},
      {"subscribe no table",
       [&] { return tq_async_subscribe(a, nullptr, 1, record, &log, nullptr); }, TQ_ERR_INVALID},
      {"watch no field", [&] { return tq_async_watch(a, "t", 0, nullptr, record, &log, nullptr); },
       TQ_ERR_INVALID},
      {"cancel no handle", [&] { return tq_async_cancel(nullptr, 1); }, TQ_ERR_INVALID},
      {"cancel unknown", [&] { return tq_async_cancel(a, 12345); }, TQ_ERR_NOT_FOUND},
      {"unwatch unknown", [&] { return tq_async_unwatch(a, 12345); }, TQ_ERR_NOT_FOUND},
      {"on_notify no handle", [&] { return tq_async_on_notify(nullptr, nullptr, nullptr); },
       TQ_ERR_INVALID},
  };
  for (const Case &c : cases) EXPECT_EQ(c.call(), c.want) << c.name;
  // A request after all of them is the first thing the daemon sees.
  tq_async_id id = 0;
  ASSERT_EQ(tq_async_get(a, "t", 0, "last", record, &log, &id), TQ_ERR_NONE);
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 1; }));
  EXPECT_EQ(log.got[0].id, id);
  // One packet in all: had one of the refused calls been queued, it would have gone out ahead of
  // this request and the count would be higher.
  ASSERT_EQ(d.packet_count(), 1u);
  EXPECT_STREQ(d.packets()[0].pdu.field, "last");
  EXPECT_EQ(tq_async_fd(nullptr), -1);
}

// ---- values ---------------------------------------------------------------------------

TEST(AsyncValue, ConstructorsCarryTypeAndBytes) {
  const uint8_t mac[6] = {1, 2, 3, 4, 5, 6};
  const uint8_t ip4[4] = {10, 0, 0, 1};
  const uint8_t ip6[16] = {0x20, 1, 0xd, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  const int32_t minus_one = -1;
  const uint32_t all_ones = 0xFFFFFFFFu;
  const int64_t big = 1LL << 40;
  const float gain = -0.75f;
  // The boolean case passes 0x102, which does not fit one byte. The low byte, 2, is what must be
  // stored, neither reduced to 1 nor refused.
  const uint8_t two = 2;
  struct Case {
    const char *name;
    std::function<tq_error(tq_async_value *)> make;
    int32_t type;
    std::string bytes;
  };
  auto raw = [](const void *p, size_t n) { return std::string(static_cast<const char *>(p), n); };
  const Case cases[] = {
      {"bool keeps the byte", [](tq_async_value *v) { return tq_async_value_bool(v, 0x102); },
       TQ_TYPE_BOOL, raw(&two, 1)},
      {"int", [](tq_async_value *v) { return tq_async_value_int(v, -1); }, TQ_TYPE_INT,
       raw(&minus_one, 4)},
      {"uint", [](tq_async_value *v) { return tq_async_value_uint(v, 0xFFFFFFFFu); }, TQ_TYPE_INT,
       raw(&all_ones, 4)},
      {"int64", [](tq_async_value *v) { return tq_async_value_int64(v, 1LL << 40); }, TQ_TYPE_INT64,
       raw(&big, 8)},
      {"float", [](tq_async_value *v) { return tq_async_value_float(v, -0.75f); }, TQ_TYPE_FLOAT,
       raw(&gain, 4)},
      {"ascii", [](tq_async_value *v) { return tq_async_value_ascii(v, "abc"); }, TQ_TYPE_ASCII,
       "abc"},
      {"string", [](tq_async_value *v) { return tq_async_value_string(v, ""); }, TQ_TYPE_STRING,
       ""},
      {"enum", [](tq_async_value *v) { return tq_async_value_enum(v, "static"); }, TQ_TYPE_ENUM,
       "static"},
      {"mac", [&](tq_async_value *v) { return tq_async_value_mac(v, mac); }, TQ_TYPE_MAC,
       raw(mac, 6)},
      {"ipv4", [&](tq_async_value *v) { return tq_async_value_ipv4(v, ip4); }, TQ_TYPE_IPV4,
       raw(ip4, 4)},
      {"ipv6", [&](tq_async_value *v) { return tq_async_value_ipv6(v, ip6); }, TQ_TYPE_IPV6,
       raw(ip6, 16)},
      {"text of 256",
       [](tq_async_value *v) { return tq_async_value_string(v, std::string(256, 'a').c_str()); },
       TQ_TYPE_STRING, std::string(256, 'a')},
  };
  for (const Case &c : cases) {
    tq_async_value v;
    // Filling the record first makes the NUL check mean something: a constructor that left out the
    // terminator would leave 0xAB there. For the 256-byte text this looks at data[256], so the
    // array has room for one byte more than the longest value.
    memset(&v, 0xAB, sizeof v);
    ASSERT_EQ(c.make(&v), TQ_ERR_NONE) << c.name;
    EXPECT_EQ(v.type, c.type) << c.name;
    EXPECT_EQ(std::string(reinterpret_cast<char *>(v.data), v.len), c.bytes) << c.name;
    EXPECT_EQ(v.data[v.len], 0) << c.name << ": a NUL follows the bytes";
  }
}

// A failing constructor must leave the record as it was. 257 characters is the first length
// refused, next to the 256 accepted in the test above.
TEST(AsyncValue, RefusalsLeaveTheRecord) {
  struct Case {
    const char *name;
    std::function<tq_error(tq_async_value *)> make;
    tq_error want;
  };
  const std::string t257(257, 'a');
  const Case cases[] = {
      {"text of 257", [&](tq_async_value *v) { return tq_async_value_ascii(v, t257.c_str()); },
       TQ_ERR_TOO_LONG},
      {"no text", [](tq_async_value *v) { return tq_async_value_enum(v, nullptr); },
       TQ_ERR_INVALID},
      {"no mac", [](tq_async_value *v) { return tq_async_value_mac(v, nullptr); }, TQ_ERR_INVALID},
      {"no ipv4", [](tq_async_value *v) { return tq_async_value_ipv4(v, nullptr); },
       TQ_ERR_INVALID},
      {"no ipv6", [](tq_async_value *v) { return tq_async_value_ipv6(v, nullptr); },
       TQ_ERR_INVALID},
  };
  for (const Case &c : cases) {
    tq_async_value v, before;
    memset(&v, 0x5A, sizeof v);
    // The copy is compared field by field after the call, so a partial write, such as a changed
    // type with the old bytes, is found as well.
    before = v;
    EXPECT_EQ(c.make(&v), c.want) << c.name;
    EXPECT_EQ(v.type, before.type) << c.name;
    EXPECT_EQ(v.len, before.len) << c.name;
    EXPECT_EQ(memcmp(v.data, before.data, sizeof v.data), 0) << c.name;
  }
  EXPECT_EQ(tq_async_value_int(nullptr, 1), TQ_ERR_INVALID);
}

// Reads the two-byte text "hi" with different types and capacities. The type is judged before the
// size, so a wrong type wins over a short buffer. A short buffer is left untouched in both cases.
TEST(AsyncValue, ReadFollowsTheTypedGetRules) {
  tq_async_value two;
  ASSERT_EQ(tq_async_value_string(&two, "hi"), TQ_ERR_NONE);
  struct Case {
    const char *name;
    int32_t type;
    uint32_t cap;
    tq_error want;
    std::string buf;  // after the call, from a buffer of '#'
  };
  const Case cases[] = {
      {"fits, zero-filled", TQ_TYPE_STRING, 4, TQ_ERR_NONE, std::string("hi\0\0", 4)},
      {"exactly fits, no NUL", TQ_TYPE_STRING, 2, TQ_ERR_NONE, "hi"},
      {"too long, untouched", TQ_TYPE_STRING, 1, TQ_ERR_TOO_LONG, "#"},
      {"other type, copied", TQ_TYPE_INT, 4, TQ_ERR_TYPE, std::string("hi\0\0", 4)},
      {"other type over too long", TQ_TYPE_INT, 1, TQ_ERR_TYPE, "#"},
  };
  for (const Case &c : cases) {
    // The buffer is exactly cap bytes of '#', so the comparison shows which bytes were written.
    // With capacity 4 the two spare bytes become zero, and with capacity 1 the '#' must still be
    // there.
    std::string buf(c.cap, '#');
    EXPECT_EQ(tq_async_value_read(&two, c.type, buf.data(), c.cap), c.want) << c.name;
    EXPECT_EQ(buf, c.buf) << c.name;
  }
  char b[4];
  EXPECT_EQ(tq_async_value_read(&two, TQ_TYPE_STRING, b, 0), TQ_ERR_INVALID);
  EXPECT_EQ(tq_async_value_read(&two, TQ_TYPE_STRING, nullptr, 4), TQ_ERR_INVALID);
  EXPECT_EQ(tq_async_value_read(nullptr, TQ_TYPE_STRING, b, 4), TQ_ERR_INVALID);
}

// ---- requests on the wire ---------------------------------------------------------------

TEST_F(AsyncFake, EveryRequestKindGoesOutAndComesBack) {
  d.set_handler([](const Request &r) -> Replies {
    if (r.parse_rc != 0) return {};
    muxdx_pdu p = tqtest::response_to(r.pdu, MUXDX_RES_OK);
    if (r.pdu.kind == MUXDX_PDU_INFO) {
      p.value_type = TQ_TYPE_ENUM;
      p.value_len = 5;
      memcpy(p.value, "a,b,c", 5);
      // A request by index comes with an empty field name, and the daemon fills in a name made
      // from the number. The reply to the caller must carry this name, since the caller had none
      // to give.
      if (r.pdu.field[0] == '\0') snprintf(p.field, sizeof p.field, "no%u", r.pdu.field_no);
    }
    if (r.pdu.kind == MUXDX_PDU_GET) {
      p.value_type = TQ_TYPE_INT;
      p.value_len = 4;
      // The integer travels as the raw four bytes of this machine, and the check at the end of the
      // test reads it back with the same kind of copy.
      int32_t v = 1400;
      memcpy(p.value, &v, 4);
    }
    return {tqtest::encode(p)};
  });
  open();
  tq_async *a = loop.a;
  tq_async_value v;
  ASSERT_EQ(tq_async_value_ascii(&v, "router"), TQ_ERR_NONE);
  // 70 characters, more than a table name on the wire can hold. The packet check below expects the
  // first 63 of them.
  const std::string long_name(70, 'n');
  tq_async_id ids[8];
  ASSERT_EQ(tq_async_get(a, "net", 1, "mtu", record, &log, &ids[0]), TQ_ERR_NONE);
  ASSERT_EQ(tq_async_set(a, "net", 2, "host", &v, record, &log, &ids[1]), TQ_ERR_NONE);
  ASSERT_EQ(tq_async_fieldinfo(a, "net", 0, "mode", record, &log, &ids[2]), TQ_ERR_NONE);
  ASSERT_EQ(tq_async_fieldinfo_byindex(a, "net", 0, 300, record, &log, &ids[3]), TQ_ERR_NONE);
  ASSERT_EQ(tq_async_lock(a, "net", record, &log, &ids[4]), TQ_ERR_NONE);
  ASSERT_EQ(tq_async_unlock(a, "net", record, &log, &ids[5]), TQ_ERR_NONE);
  ASSERT_EQ(tq_async_subscribe(a, long_name.c_str(), 1, record, &log, &ids[6]), TQ_ERR_NONE);
  ASSERT_EQ(tq_async_fieldinfo(a, "net", 0, nullptr, record, &log, &ids[7]), TQ_ERR_NONE);
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 8; }));
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(log.count(ids[i]), 1u) << i;
    EXPECT_EQ(log.find(ids[i])->status, TQ_ERR_NONE) << i;
  }

  auto pk = d.packets();
  ASSERT_EQ(pk.size(), 8u);
  // Kinds, cookies 10, 12, ... and the fields of each request.
  const uint32_t kinds[] = {MUXDX_PDU_GET,  MUXDX_PDU_SET,  MUXDX_PDU_INFO,      MUXDX_PDU_INFO,
                            MUXDX_PDU_LOCK, MUXDX_PDU_LOCK, MUXDX_PDU_SUBSCRIBE, MUXDX_PDU_INFO};
  for (int i = 0; i < 8; i++) {
    EXPECT_EQ(pk[i].parse_rc, 0) << i;
    EXPECT_EQ(pk[i].pdu.kind, kinds[i]) << i;
    // Cookies start at 10 and rise by 2 per request, so the eight requests carry 10, 12 and so on
    // up to 24.
    EXPECT_EQ(pk[i].pdu.cookie, 10u + 2u * i) << i;
  }
  EXPECT_EQ(pk[0].pdu.row, 1u);
  EXPECT_STREQ(pk[0].pdu.field, "mtu");
  EXPECT_EQ(pk[1].pdu.value_type, TQ_TYPE_ASCII);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(pk[1].pdu.value), pk[1].pdu.value_len), "router");
  // The index travels in one byte: 300 is 256 + 44, so 44 arrives. The daemon's made-up name
  // "no44" below follows from the same number.
  EXPECT_EQ(pk[3].pdu.field_no, 44) << "only the low 8 bits of 300";
  // Lock and unlock share one packet kind, and the flag tells them apart: 1 locks and 0 unlocks.
  // The caller still sees two different operations in the replies.
  EXPECT_EQ(pk[4].pdu.flag, 1);
  EXPECT_EQ(pk[5].pdu.flag, 0);
  EXPECT_EQ(std::string(pk[6].pdu.table), std::string(63, 'n'));
  EXPECT_EQ(pk[6].pdu.flag, 1);
  EXPECT_EQ(pk[7].pdu.field_no, 0);
  EXPECT_STREQ(pk[7].pdu.field, "");

  const Got *get = log.find(ids[0]);
  EXPECT_EQ(get->op, TQ_ASYNC_GET);
  EXPECT_EQ(get->type, TQ_TYPE_INT);
  int32_t mtu = 0;
  ASSERT_EQ(get->value.size(), 4u);
  memcpy(&mtu, get->value.data(), 4);
  EXPECT_EQ(mtu, 1400);
  EXPECT_EQ(get->table, "net");
  EXPECT_EQ(get->row, 1u);
  const Got *info = log.find(ids[2]);
  EXPECT_EQ(info->op, TQ_ASYNC_FIELDINFO);
  EXPECT_EQ(info->type, TQ_TYPE_ENUM);
  EXPECT_EQ(info->length, 5u);
  EXPECT_EQ(info->value, "a,b,c");
  EXPECT_EQ(log.find(ids[3])->field, "no44") << "the name the daemon sent";
  EXPECT_EQ(log.find(ids[4])->op, TQ_ASYNC_LOCK);
  EXPECT_EQ(log.find(ids[5])->op, TQ_ASYNC_UNLOCK);
  EXPECT_EQ(log.find(ids[6])->op, TQ_ASYNC_SUBSCRIBE);
}

// Sends each result code the daemon might use and checks the error the caller gets. Codes 6 and
// 255 stand for values without a meaning of their own, which become TQ_ERR_UNKNOWN.
TEST_F(AsyncFake, DaemonResultCodesMapAsInTheBlockingClient) {
  const std::pair<uint8_t, tq_error> cases[] = {
      {0, TQ_ERR_NONE}, {1, TQ_ERR_NOT_FOUND}, {2, TQ_ERR_TOO_LONG}, {3, TQ_ERR_ERROR},
      {4, TQ_ERR_TYPE}, {5, TQ_ERR_ENCODING},  {6, TQ_ERR_UNKNOWN},  {255, TQ_ERR_UNKNOWN},
  };
  d.set_handler([](const Request &r) -> Replies {
    // The field name is the wanted result code in decimal, so one handler serves all cases: a get
    // of "4" is answered with code 4.
    muxdx_pdu p = tqtest::response_to(r.pdu, static_cast<uint8_t>(atoi(r.pdu.field)));
    p.value_type = TQ_TYPE_INT;
    // A value of four bytes is attached to the failures too, so that the check below can show it
    // is withheld from the caller when the status is not success.
    p.value_len = 4;
    return {tqtest::encode(p)};
  });
  open();
  std::map<tq_async_id, tq_error> want;
  for (auto [code, err] : cases) {
    tq_async_id id;
    std::string f = std::to_string(code);
    ASSERT_EQ(tq_async_get(loop.a, "t", 0, f.c_str(), record, &log, &id), TQ_ERR_NONE);
    want[id] = err;
  }
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == want.size(); }));
  for (const Got &g : log.got) {
    EXPECT_EQ(g.status, want[g.id]) << g.field;
    if (g.status != TQ_ERR_NONE) {
      EXPECT_EQ(g.value.size(), 0u) << "no value without success";
    }
  }
}

// Because the daemon answers a get with the field's name, the value tells which request an answer
// was made for, and the id tells which request it was delivered to. The two must agree for each of
// the 20.
TEST_F(AsyncFake, AnswersOutOfOrderReachTheirRequests) {
  d.set_handler(echo_field);
  d.hold(20, 7);
  open();
  std::map<tq_async_id, std::string> want;
  for (int i = 0; i < 20; i++) {
    std::string f = "f" + std::to_string(i);
    tq_async_id id;
    ASSERT_EQ(tq_async_get(loop.a, "t", 0, f.c_str(), record, &log, &id), TQ_ERR_NONE);
    // Remembered by id, since the position in the log says nothing about which request a reply
    // belongs to.
    want[id] = f;
  }
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 20; }));
  std::vector<std::string> order;
  for (const Got &g : log.got) {
    EXPECT_EQ(g.status, TQ_ERR_NONE);
    EXPECT_EQ(g.value, want[g.id]);
    EXPECT_EQ(log.count(g.id), 1u);
    order.push_back(g.value);
  }
  EXPECT_FALSE(std::is_sorted(order.begin(), order.end())) << "the daemon shuffled them";
}

TEST_F(AsyncFake, OnlyTheUnansweredRequestTimesOut) {
  d.set_handler([](const Request &r) -> Replies {
    if (strcmp(r.pdu.field, "never") == 0) return {};
    return echo_field(r);
  });
  tq_async_options o = options(d.path());
  o.timeout_ms = 200;
  time.use();  // the answers come before the deadline however slow they are
  open(o);
  tq_async_id lost, a1, a2;
  ASSERT_EQ(tq_async_get(loop.a, "t", 0, "one", record, &log, &a1), TQ_ERR_NONE);
  ASSERT_EQ(tq_async_get(loop.a, "t", 0, "never", record, &log, &lost), TQ_ERR_NONE);
  ASSERT_EQ(tq_async_get(loop.a, "t", 0, "two", record, &log, &a2), TQ_ERR_NONE);
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 2; }));
  // The clock stood at 1000 when the requests were made, so with a timeout of 200 they fall due at
  // 1200. The advance lands exactly there, so a deadline counts as passed once it is reached.
  time.advance(200);
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 3; }));
  EXPECT_EQ(log.find(a1)->status, TQ_ERR_NONE);
  EXPECT_EQ(log.find(a2)->status, TQ_ERR_NONE);
  EXPECT_EQ(log.find(lost)->status, TQ_ERR_TIMEOUT);
  EXPECT_EQ(tq_async_timeout_ms(loop.a), -1) << "nothing is timed any more";
  // The connection stayed.
  tq_async_id after;
  ASSERT_EQ(tq_async_get(loop.a, "t", 0, "after", record, &log, &after), TQ_ERR_NONE);
  ASSERT_TRUE(loop.run_until([&] { return log.count(after) == 1; }));
  EXPECT_EQ(log.find(after)->status, TQ_ERR_NONE);
  // Still the first connection: a request timing out must not make the handle drop the connection
  // and open another.
  EXPECT_EQ(d.connections(), 1);
}

// Both requests ask for the same table, row and field, so the cookie alone separates them. The
// late answer to the first must neither complete it a second time nor be taken as the answer to
// the second.
TEST_F(AsyncFake, LateAnswerIsDropped) {
  d.set_silent(true);
  tq_async_options o = options(d.path());
  o.timeout_ms = 100;
  time.use();  // only the first request's deadline passes
  open(o);
  tq_async_id first;
  ASSERT_EQ(tq_async_get(loop.a, "t", 0, "f", record, &log, &first), TQ_ERR_NONE);
  ASSERT_TRUE(d.wait_packets(1));
  // From 1000 to 1100, the first deadline. The second request is made after this and is due at
  // 1200, which the clock does not reach.
  time.advance(100);
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 1; }));
  EXPECT_EQ(log.got[0].status, TQ_ERR_TIMEOUT);
  Request req = d.packets()[0];
  // The late answer is in the socket before the next request goes out.
  d.send(answer_text(req, "late")[0]);
  tq_async_id second;
  ASSERT_EQ(tq_async_get(loop.a, "t", 0, "f", record, &log, &second), TQ_ERR_NONE);
  ASSERT_TRUE(d.wait_packets(2));
  d.send(answer_text(d.packets()[1], "fresh")[0]);
  ASSERT_TRUE(loop.run_until([&] { return log.count(second) == 1; }));
  EXPECT_EQ(log.count(first), 1u);
  EXPECT_EQ(log.find(second)->value, "fresh");
  EXPECT_NE(d.packets()[1].pdu.cookie, req.pdu.cookie);
}

// With a limit of 4, ten gets are accepted at once but four are on the socket. The rest wait in
// the handle and leave in the order they were made, one for each answer.
TEST_F(AsyncFake, InFlightLimitQueuesInOrder) {
  d.set_silent(true);
  tq_async_options o = options(d.path());
  o.max_in_flight = 4;
  open(o);
  for (int i = 0; i < 10; i++) {
    std::string f = "f" + std::to_string(i);
    ASSERT_EQ(tq_async_get(loop.a, "t", 0, f.c_str(), record, &log, nullptr), TQ_ERR_NONE);
  }
  ASSERT_TRUE(d.wait_packets(4));
  // The one wait here that is meant to run out: a fifth packet would have to show up within 100 ms
  // to fail the test.
  EXPECT_FALSE(d.wait_packets(5, 100ms)) << "only four on the socket";
  // Answer them one by one: each answer lets the next request out.
  for (size_t answered = 0; answered < 10; answered++) {
    // The packets expected so far: the answered ones plus four in flight, ending at ten. After 0
    // answers that is 4, after 3 it is 7, and from 6 on it stays 10.
    ASSERT_TRUE(d.wait_packets(std::min<size_t>(answered + 4, 10)));
    auto pk = d.packets();
    d.send(answer_text(pk[answered], pk[answered].pdu.field)[0]);
    ASSERT_TRUE(loop.run_until([&] { return log.got.size() == answered + 1; }));
  }
  auto pk = d.packets();
  ASSERT_EQ(pk.size(), 10u);
  for (int i = 0; i < 10; i++) {
    EXPECT_EQ(std::string(pk[i].pdu.field), "f" + std::to_string(i)) << "sent in order";
    EXPECT_EQ(log.got[i].value, "f" + std::to_string(i));
  }
}

// A cancelled request gives up its place on the socket at once: the next
// queued request goes out from inside the cancel, before any processing.
TEST_F(AsyncFake, ACancelLetsTheNextQueuedRequestOutAtOnce) {
  // Silent, so the first request keeps the single place on the socket until it is cancelled. The
  // second cannot get out because of an answer.
  d.set_silent(true);
  tq_async_options o = options(d.path());
  o.max_in_flight = 1;
  open(o);
  tq_async_id first;
  ASSERT_EQ(tq_async_get(loop.a, "t", 0, "a", record, &log, &first), TQ_ERR_NONE);
  ASSERT_EQ(tq_async_get(loop.a, "t", 0, "b", record, &log, nullptr), TQ_ERR_NONE);
  ASSERT_TRUE(d.wait_packets(1));
  ASSERT_EQ(tq_async_cancel(loop.a, first), TQ_ERR_NONE);
  // The loop is not run between the cancel and this wait, so the packet can have been sent by
  // nothing but the cancel itself. The cancelled request's callback, in contrast, waits for the
  // processing below.
  ASSERT_TRUE(d.wait_packets(2)) << "the queued request waited for the next processing";
  EXPECT_EQ(std::string(d.packets()[1].pdu.field), "b");
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 1; }));
  EXPECT_EQ(log.got[0].status, TQ_ERR_CANCELLED);
}

// Packets that must not complete the pending get are sent ahead of its real answer. They arrive in
// order on one connection, so once "right" is delivered all of them have been read and passed
// over.
TEST_F(AsyncFake, GarbageAndStrayAnswersAreDropped) {
  d.set_silent(true);
  open();
  tq_async_id id;
  ASSERT_EQ(tq_async_get(loop.a, "t", 0, "f", record, &log, &id), TQ_ERR_NONE);
  ASSERT_TRUE(d.wait_packets(1));
  Request req = d.packets()[0];
  muxdx_pdu wrong_kind = tqtest::response_to(req.pdu, 0);
  // The cookie matches the pending get and the kind does not. Matching by cookie alone would
  // complete the get with an answer meant for a set.
  wrong_kind.kind = MUXDX_PDU_SET_RSP;  // the cookie of the get, another kind
  muxdx_pdu unknown = tqtest::response_to(req.pdu, 0);
  unknown.cookie += 1000;
  muxdx_pdu request_kind = req.pdu;  // a request sent back
  // (An empty packet reads as the end of the connection, as in the
  // blocking client, so it is not among them.)
  const tqtest::Bytes garbage[] = {{0x67},
                                   {0x67, 0x54, 0xFF, 0xFF},
                                   {'Z', 'Z'},
                                   tqtest::encode(wrong_kind),
                                   tqtest::encode(unknown),
                                   tqtest::encode(request_kind),
                                   tqtest::Bytes(40000, 0x67)};
  for (const auto &g : garbage) d.send(g);
  d.send(answer_text(req, "right")[0]);
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 1; }));
  EXPECT_EQ(log.got[0].value, "right");
  // The handle is still up: unreadable packets are dropped one by one and do not end the
  // connection.
  EXPECT_GE(loop.last, 0);
}

TEST_F(AsyncFake, FieldInfoLengthPastTheValueIsNotTrusted) {
  // The packet is put together by hand because its stated length disagrees with the bytes it
  // carries. The cookie goes into one byte, which is enough for the first request of a connection,
  // whose cookie is 10.
  d.set_handler([](const Request &r) -> Replies {
    // An enumeration whose L item, after the V item, claims 1000 bytes.
    tqtest::Bytes b = {'i',  'R', 0,
                       1,    0,   'C',
                       0,    1,   static_cast<uint8_t>(r.pdu.cookie),
                       'T',  0,   1,
                       't',  'F', 0,
                       1,    'f', 'Y',
                       0,    1,   TQ_TYPE_ENUM,
                       'V',  0,   3,
                       'a',  ',', 'b',
                       'L',  0,   2,
                       0x03, 0xE8};
    return {b};
  });
  open();
  ASSERT_EQ(tq_async_fieldinfo(loop.a, "t", 0, "f", record, &log, nullptr), TQ_ERR_NONE);
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 1; }));
  EXPECT_EQ(log.got[0].status, TQ_ERR_NONE);
  // The stated length is passed on as it came, while the value is held to the 256 bytes a record
  // has room for. A caller has to take the byte count from the value and not from this length.
  EXPECT_EQ(log.got[0].length, 1000u);
  EXPECT_EQ(log.got[0].value.size(), 256u) << "no more than the record holds";
  EXPECT_EQ(log.got[0].value.substr(0, 3), "a,b");
}

// ---- loss of the connection ---------------------------------------------------------------

struct StateLog {
  // State changes in the order reported, each with its reason. The reason is an errno value for a
  // loss or a refused peer.
  std::vector<std::pair<tq_async_state, int>> seen;
  std::function<void(tq_async *)> hook;
};

// Records before it calls the hook, so the hook finds the current state in seen.back(). The hook
// comes last because it may close the handle.
void on_state(tq_async *a, tq_async_state st, int reason, void *arg) {
  StateLog *s = static_cast<StateLog *>(arg);
  s->seen.push_back({st, reason});
  if (s->hook) s->hook(a);
}

// All 100 requests must end with TQ_ERR_SHUTDOWN, each exactly once, when the daemon drops the
// connection. Without reconnect the handle then stays down: new requests are refused and
// processing keeps returning a negative value.
TEST_F(AsyncFake, LossCompletesEveryRequestOnce) {
  d.set_silent(true);
  StateLog states;
  tq_async_options o = options(d.path());
  o.state_cb = on_state;
  o.state_arg = &states;
  open(o);
  std::vector<tq_async_id> ids;
  for (int i = 0; i < 100; i++) {
    tq_async_id id;
    ASSERT_EQ(tq_async_get(loop.a, "t", 0, "f", record, &log, &id), TQ_ERR_NONE);
    ids.push_back(id);
  }
  // Waits until the daemon has all 100, so that the loss hits requests on the socket and not some
  // still queued in the handle.
  ASSERT_TRUE(d.wait_packets(100));
  d.close_connections();
  ASSERT_TRUE(loop.run_until([&] { return loop.last < 0; }));
  EXPECT_EQ(loop.last, -1) << "down for good without reconnect";
  ASSERT_EQ(log.got.size(), 100u);
  for (tq_async_id id : ids) {
    ASSERT_EQ(log.count(id), 1u);
    EXPECT_EQ(log.find(id)->status, TQ_ERR_SHUTDOWN);
  }
  ASSERT_EQ(states.seen.size(), 2u);
  EXPECT_EQ(states.seen[0].first, TQ_ASYNC_CONNECTED);
  EXPECT_EQ(states.seen[1].first, TQ_ASYNC_DISCONNECTED);
  EXPECT_EQ(states.seen[1].second, ECONNRESET);
  EXPECT_EQ(tq_async_get(loop.a, "t", 0, "f", record, &log, nullptr), TQ_ERR_SHUTDOWN);
  EXPECT_LT(tq_async_process(loop.a), 0);
}

TEST(AsyncLoss, AnswersQueuedBeforeTheLossCompleteFirst) {
  // The daemon answers three gets and closes; the client finds the loss
  // by a failed send before it has read the answers. They are read and
  // complete with success, then the loss is reported.
  for (bool reconnect : {false, true}) {
    SCOPED_TRACE(reconnect ? "with reconnect" : "without reconnect");
    FakeDaemon daemon;
    daemon.set_handler(echo_field);
    Log log;
    StateLog states;
    size_t replies_at_loss = 0;
    states.hook = [&](tq_async *) {
      // Notes how many replies had been delivered at the moment the loss was reported. Comparing
      // this number later shows the order of the two kinds of callback, which use separate logs.
      if (states.seen.back().first == TQ_ASYNC_DISCONNECTED) replies_at_loss = log.got.size();
    };
    tq_async_options o = options(daemon.path());
    o.state_cb = on_state;
    o.state_arg = &states;
    if (reconnect) {
      // Five seconds is long compared with what the rest of this round waits for, so that the
      // checks run while the handle is still disconnected.
      o.reconnect_min_ms = 5000;
      o.reconnect_max_ms = 5000;
    }
    Loop l;
    l.a = tq_async_open(&o, nullptr);
    ASSERT_NE(l.a, nullptr);
    ASSERT_TRUE(l.run_until([&] { return states.seen.size() == 1; }));  // connected
    for (const char *f : {"a", "b", "c"})
      ASSERT_EQ(tq_async_get(l.a, "t", 0, f, record, &log, nullptr), TQ_ERR_NONE);
    ASSERT_TRUE(daemon.wait_packets(3));
    pollfd p{tq_async_fd(l.a), POLLIN, 0};
    // Looks without reading: the answers must still lie in the socket when the next request is
    // sent, since the test is about what happens to them.
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "the answers are there, unread";
    daemon.close_connections();
    // Looks at the handle's own socket, so that the close has surely reached this side. Sending
    // earlier could succeed, and the loss would then be found by a read and not by the failed
    // send.
    ASSERT_TRUE(tqtest::wait_peer_closed(l.a->sock));
    tq_async_id last;
    ASSERT_EQ(tq_async_get(l.a, "t", 0, "d", record, &log, &last), TQ_ERR_NONE);
    ASSERT_TRUE(l.run_until([&] { return states.seen.size() == 2; }));
    EXPECT_EQ(states.seen[1].first, TQ_ASYNC_DISCONNECTED);
    ASSERT_GE(log.got.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
      EXPECT_EQ(log.got[i].status, TQ_ERR_NONE) << i;
      EXPECT_EQ(log.got[i].value, std::string(1, static_cast<char>('a' + i)));
    }
    // Without reconnect the request "d" is completed with TQ_ERR_SHUTDOWN before the loss is
    // reported, which makes 3 + 1 = 4. With reconnect it stays queued for the next connection, so
    // the count is 3.
    EXPECT_EQ(replies_at_loss, reconnect ? 3u : 4u) << "the answers first, then the loss";
    if (!reconnect) {
      EXPECT_EQ(log.find(last)->status, TQ_ERR_SHUTDOWN);
    }
    tq_stats st;
    memset(&st, 0, sizeof st);
    st.size = sizeof st;
    ASSERT_EQ(tq_async_get_stats(l.a, &st), TQ_ERR_NONE);
    EXPECT_EQ(st.requests_answered, 3u);
    EXPECT_EQ(st.connections_lost, 1u);
    // Closed inside the round, while log and states still exist. With reconnect the request "d" is
    // still waiting and gets its callback from this close.
    tq_async_close(l.a);
  }
}

// Produces one of each event the counters follow and then reads them. Three gets end in three
// ways, answered, timed out and cancelled, so those counters must each be 1.
TEST_F(AsyncFake, StatsCountWhatTheHandleDidAndLost) {
  d.set_handler([](const Request &r) -> Replies {
    if (strcmp(r.pdu.field, "silent") == 0) return {};
    return echo_field(r);
  });
  tq_async_options o = options(d.path());
  o.timeout_ms = 300;
  time.use();  // the answered request is answered before its deadline
  open(o);
  tq_async_id cancel_me;
  ASSERT_EQ(tq_async_get(loop.a, "t", 0, "a", record, &log, nullptr), TQ_ERR_NONE);
  ASSERT_EQ(tq_async_get(loop.a, "t", 0, "silent", record, &log, nullptr), TQ_ERR_NONE);
  ASSERT_EQ(tq_async_get(loop.a, "t", 0, "silent", record, &log, &cancel_me), TQ_ERR_NONE);
  ASSERT_EQ(tq_async_cancel(loop.a, cancel_me), TQ_ERR_NONE);
  tq_async_on_notify(
      loop.a, [](tq_async *, const char *, uint32_t, const char *, void *) {}, nullptr);
  ASSERT_TRUE(d.wait_packets(2));
  d.send(tqtest::notify_pdu("t", 0, "x"));
  d.send(tqtest::Bytes{0xFF, 0x01});                                            // does not parse
  d.send(tqtest::response_to(tqtest::request(MUXDX_PDU_GET, "t", 0, "z"), 0));  // cookie 0
  // The answer, the cancel and the three packets, all before the deadline.
  auto read_all = [&] {
    tq_stats now;
    now.size = sizeof now;
    return tq_async_get_stats(loop.a, &now) == TQ_ERR_NONE && now.packets_unparsable == 1 &&
           now.packets_unmatched >= 1 && now.notifications_delivered == 1;
  };
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 2 && read_all(); }));
  // Everything that should happen before the deadline has happened, so this ends the one request
  // still open, the silent get that was not cancelled. It is the third entry in the log.
  time.advance(300);
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 3; }));
  tq_stats st;
  memset(&st, 0xAB, sizeof st);
  st.size = sizeof st;
  ASSERT_EQ(tq_async_get_stats(loop.a, &st), TQ_ERR_NONE);
  EXPECT_EQ(st.size, sizeof st);
  EXPECT_EQ(st.reserved, 0u);
  // At least 2, as the cancelled get may or may not have reached the socket before its cancel.
  EXPECT_GE(st.requests_sent, 2u);
  EXPECT_EQ(st.requests_answered, 1u);
  EXPECT_EQ(st.requests_timed_out, 1u);
  EXPECT_EQ(st.requests_cancelled, 1u);
  EXPECT_EQ(st.requests_shutdown, 0u);
  EXPECT_EQ(st.notifications_delivered, 1u);
  EXPECT_EQ(st.notifications_lost_full, 0u) << "not counted by this family";
  EXPECT_EQ(st.notifications_lost_stopping, 0u);
  EXPECT_EQ(st.packets_unparsable, 1u);
  EXPECT_GE(st.packets_unmatched, 1u);
  EXPECT_EQ(st.connections_lost, 0u);
  EXPECT_EQ(st.reconnects, 0u);

  // A shorter, older record: only what fits is written.
  tq_stats older;
  memset(&older, 0xAB, sizeof older);
  // A size that ends right before requests_timed_out. The counter before it, requests_answered,
  // must be filled in, and the 0xAB pattern must survive from there on, so a caller built with a
  // shorter record is not overwritten.
  older.size = offsetof(tq_stats, requests_timed_out);
  ASSERT_EQ(tq_async_get_stats(loop.a, &older), TQ_ERR_NONE);
  EXPECT_EQ(older.requests_answered, 1u);
  EXPECT_EQ(older.requests_timed_out, 0xABABABABABABABABull) << "beyond size: untouched";
  older.size = 4;
  EXPECT_EQ(tq_async_get_stats(loop.a, &older), TQ_ERR_INVALID);
  EXPECT_EQ(tq_async_get_stats(nullptr, &st), TQ_ERR_INVALID);
  EXPECT_EQ(tq_async_get_stats(loop.a, nullptr), TQ_ERR_INVALID);
}

// The daemon is told to delay its answers by 60 s, far longer than the 10 s the loop waits. None
// of the 100 gets can be answered before the kill.
TEST_F(AsyncFake, KilledDaemonWithRequestsInFlight) {
  // The same against a real daemon process killed outright.
  tqtest::TqdProcess tqd({"--delay-ms", "60000"});
  ASSERT_TRUE(tqd.ready()) << tqd.errors();
  open(options(tqd.path()));
  std::vector<tq_async_id> ids;
  for (int i = 0; i < 100; i++) {
    tq_async_id id;
    ASSERT_EQ(tq_async_get(loop.a, "net", 1, "mtu", record, &log, &id), TQ_ERR_NONE);
    ids.push_back(id);
  }
  tqd.stop(SIGKILL);
  ASSERT_TRUE(loop.run_until([&] { return loop.last < 0; }));
  ASSERT_EQ(log.got.size(), 100u);
  for (tq_async_id id : ids) {
    ASSERT_EQ(log.count(id), 1u);
    EXPECT_EQ(log.find(id)->status, TQ_ERR_SHUTDOWN);
  }
}

// ---- close and cancel from inside callbacks --------------------------------------------------

TEST(AsyncClose, FromInsideEveryKindOfCallback) {
  // One round for each kind of callback that may close the handle. In all four the pending gets
  // and the watch must get exactly one last call with TQ_ERR_SHUTDOWN, and the processing that ran
  // the callback must return -2.
  enum Kind { kReply, kNotify, kWatch, kState };
  const std::pair<const char *, Kind> cases[] = {
      {"reply", kReply}, {"notification", kNotify}, {"watch", kWatch}, {"state", kState}};
  for (auto [name, kind] : cases) {
    SCOPED_TRACE(name);
    FakeDaemon daemon;
    // Answers subscribes and gets of "answered"; the rest stay pending.
    daemon.set_handler([](const Request &r) -> Replies {
      if (strcmp(r.pdu.field, "answered") == 0 || r.pdu.kind == MUXDX_PDU_SUBSCRIBE)
        return echo_field(r);
      return {};
    });
    StateLog states;
    // Closes at the first state call, which reports the connection. The loop must therefore not
    // run before the final wait in this round.
    if (kind == kState) states.hook = [](tq_async *h) { tq_async_close(h); };
    tq_async_options o = options(daemon.path());
    o.state_cb = on_state;
    o.state_arg = &states;
    tq_error err;
    Loop l;
    l.a = tq_async_open(&o, &err);
    ASSERT_NE(l.a, nullptr);
    Log pending;
    std::vector<tq_async_id> ids;
    for (int i = 0; i < 5; i++) {
      tq_async_id id;
      ASSERT_EQ(tq_async_get(l.a, "t", 0, "silent", record, &pending, &id), TQ_ERR_NONE);
      ids.push_back(id);
    }
    tq_async_id w;
    // The subscribe for this watch is answered and its read is not, so the watch is caught with a
    // read in flight when the handle closes.
    ASSERT_EQ(tq_async_watch(l.a, "u", 0, "silent", record, &pending, &w), TQ_ERR_NONE);
    Log closing;
    closing.hook = [](tq_async *a, const tq_async_reply *) { tq_async_close(a); };
    if (kind != kState) {
      // Everything is on the socket, the watch's read included.
      ASSERT_TRUE(l.run_until([&] { return daemon.packet_count() == 7; }));
      ASSERT_EQ(states.seen.size(), 1u);
    }
    switch (kind) {
      case kReply:
        ASSERT_EQ(tq_async_get(l.a, "t", 0, "answered", record, &closing, nullptr), TQ_ERR_NONE);
        break;
      case kNotify:
        tq_async_on_notify(
            l.a,
            [](tq_async *h, const char *, uint32_t, const char *, void *) { tq_async_close(h); },
            nullptr);
        daemon.send(tqtest::notify_pdu("t", 0, "x"));
        break;
      case kWatch:
        ASSERT_EQ(tq_async_watch(l.a, "t", 0, "answered", record, &closing, nullptr), TQ_ERR_NONE);
        break;
      case kState:
        break;
    }
    ASSERT_TRUE(l.run_until([&] { return l.a == nullptr; })) << "the handle closed itself";
    EXPECT_EQ(l.last, -2);
    for (tq_async_id id : ids) {
      ASSERT_EQ(pending.count(id), 1u);
      EXPECT_EQ(pending.find(id)->status, TQ_ERR_SHUTDOWN);
    }
    ASSERT_EQ(pending.count(w), 1u) << "the watch's last call";
    EXPECT_EQ(pending.find(w)->status, TQ_ERR_SHUTDOWN);
    if (kind == kReply) {
      EXPECT_EQ(closing.got.size(), 1u);
    }
    if (kind == kWatch) {
      // The hook closes the handle on the first value, and the watch being torn down gets its last
      // call in the same log, which makes two entries.
      ASSERT_EQ(closing.got.size(), 2u) << "the value, then the last call";
      EXPECT_EQ(closing.got[1].status, TQ_ERR_SHUTDOWN);
    }
  }
}

TEST(AsyncClose, FromAReplyCallbackDuringALossWithAWatchReadOut) {
  // A get that is never answered closes the handle from its callback when
  // the connection goes; a watch's read is on the socket behind it. Every
  // callback still runs once, and nothing touches what the loss freed.
  for (bool reconnect : {false, true}) {
    SCOPED_TRACE(reconnect ? "with reconnect" : "without reconnect");
    FakeDaemon daemon;
    // Subscribes are answered and gets are not. The watch gets as far as its read, which then
    // waits on the socket behind the first get.
    daemon.set_handler([](const Request &r) -> Replies {
      if (r.pdu.kind == MUXDX_PDU_SUBSCRIBE) return tqtest::ok_reply(r);
      return {};
    });
    tq_async_options o = options(daemon.path());
    if (reconnect) {
      o.reconnect_min_ms = 50;
      o.reconnect_max_ms = 100;
    }
    tq_error err;
    Loop l;
    l.a = tq_async_open(&o, &err);
    ASSERT_NE(l.a, nullptr);
    Log closing;
    closing.hook = [](tq_async *a, const tq_async_reply *) { tq_async_close(a); };
    tq_async_id g;
    ASSERT_EQ(tq_async_get(l.a, "t", 0, "never", record, &closing, &g), TQ_ERR_NONE);
    Log watched;
    tq_async_id w;
    ASSERT_EQ(tq_async_watch(l.a, "u", 0, "f", record, &watched, &w), TQ_ERR_NONE);
    // The get, the subscribe and then the watch's read.
    ASSERT_TRUE(l.run_until([&] { return daemon.packet_count() == 3; }));
    daemon.close_connections();
    ASSERT_TRUE(l.run_until([&] { return l.a == nullptr; }));
    EXPECT_EQ(l.last, -2);
    ASSERT_EQ(closing.count(g), 1u);
    EXPECT_EQ(closing.find(g)->status, TQ_ERR_SHUTDOWN);
    // The read that was lost must not be reported to the watch on its own. The watch hears of the
    // close once and of nothing else.
    ASSERT_EQ(watched.count(w), 1u) << "only the watch's last call";
    EXPECT_EQ(watched.find(w)->status, TQ_ERR_SHUTDOWN);
  }
}

TEST(AsyncClose, TheHeadersLoopTellsDownFromGone) {
  // The loop of tq_async.h's example, with a reply callback that closes
  // the handle (gone: -2) and with a daemon that goes away (down: -1).
  for (bool close_in_callback : {true, false}) {
    SCOPED_TRACE(close_in_callback ? "closed by a callback" : "daemon gone");
    FakeDaemon daemon;
    // In the second round the get must stay open until the connection goes, so the daemon gives no
    // answer.
    if (!close_in_callback) daemon.set_silent(true);
    tq_async_options o = options(daemon.path());
    tq_async *a = tq_async_open(&o, nullptr);
    ASSERT_NE(a, nullptr);
    Log log;
    if (close_in_callback)
      log.hook = [](tq_async *h, const tq_async_reply *) { tq_async_close(h); };
    ASSERT_EQ(tq_async_get(a, "net", 0, "mtu", record, &log, nullptr), TQ_ERR_NONE);
    if (!close_in_callback) {
      ASSERT_TRUE(daemon.wait_packets(1));
      daemon.close_connections();
    }
    // Filled once, before the loop, as in the header's example. This works as long as the handle
    // keeps the same descriptor through its life.
    struct pollfd p = {tq_async_fd(a), POLLIN, 0};
    int rc = 0;
    // (its poll without a limit bounded here: 10 s with nothing to do ends
    // the loop, and the test fails instead of hanging)
    while (rc >= 0 && poll(&p, 1, 10000) > 0) rc = tq_async_process(a);
    // After -1 the handle still exists and has to be closed by its owner. After -2 it is gone, and
    // closing it again would touch freed memory.
    if (rc != -2) tq_async_close(a);  // -2: a callback closed it, it is gone
    EXPECT_EQ(rc, close_in_callback ? -2 : -1);
    ASSERT_EQ(log.got.size(), 1u);
    EXPECT_EQ(log.got[0].status, close_in_callback ? TQ_ERR_NONE : TQ_ERR_SHUTDOWN);
  }
}

TEST_F(AsyncFake, CancelFromInsideACallback) {
  d.set_handler([](const Request &r) -> Replies {
    if (strcmp(r.pdu.field, "first") == 0) return echo_field(r);
    return {};  // the others wait
  });
  tq_async_options o = options(d.path());
  // Three places, taken by "first", "second" and "third". The fourth get stays in the handle, so
  // one cancel meets a request on the socket and the other a request that was not sent.
  o.max_in_flight = 3;
  open(o);
  tq_async_id on_socket, queued, done;
  Log other;
  // The queued request is cancelled first on purpose. Cancelling the one on the socket frees a
  // place at once, and the queued request would go out through it. The ids are captured by
  // reference because they are filled in below, before the loop runs this.
  log.hook = [&](tq_async *a, const tq_async_reply *) {
    EXPECT_EQ(tq_async_cancel(a, queued), TQ_ERR_NONE);
    EXPECT_EQ(tq_async_cancel(a, on_socket), TQ_ERR_NONE);
    EXPECT_EQ(tq_async_cancel(a, on_socket), TQ_ERR_NOT_FOUND) << "already cancelled";
    EXPECT_EQ(tq_async_cancel(a, done), TQ_ERR_NOT_FOUND) << "the running one has completed";
    // The cancels have been accepted by now, but their callbacks come from a later part of the
    // processing, so a callback is not entered from within another one.
    EXPECT_EQ(other.got.size(), 0u) << "never from inside the cancel";
  };
  ASSERT_EQ(tq_async_get(loop.a, "t", 0, "first", record, &log, &done), TQ_ERR_NONE);
  ASSERT_EQ(tq_async_get(loop.a, "t", 0, "second", record, &other, &on_socket), TQ_ERR_NONE);
  ASSERT_EQ(tq_async_get(loop.a, "t", 0, "third", record, &other, nullptr), TQ_ERR_NONE);
  ASSERT_EQ(tq_async_get(loop.a, "t", 0, "queued", record, &other, &queued), TQ_ERR_NONE);
  ASSERT_TRUE(loop.run_until([&] { return other.got.size() == 2; }));
  EXPECT_EQ(other.find(on_socket)->status, TQ_ERR_CANCELLED);
  EXPECT_EQ(other.find(queued)->status, TQ_ERR_CANCELLED);
  // The cancelled one's answer comes and is dropped; the queued one never
  // went out.
  ASSERT_TRUE(d.wait_packets(3));
  auto pk = d.packets();
  ASSERT_EQ(pk.size(), 3u);
  // Packet 1 belongs to the cancelled "second" and packet 2 to "third". Once "third" is delivered,
  // the late answer ahead of it has been read and dropped.
  d.send(answer_text(pk[1], "late")[0]);
  d.send(answer_text(pk[2], "third")[0]);
  ASSERT_TRUE(loop.run_until([&] { return other.got.size() == 3; }));
  EXPECT_EQ(other.got[2].value, "third");
  EXPECT_EQ(other.count(on_socket), 1u);
  EXPECT_EQ(d.packet_count(), 3u);
  // Closed here and not left to TearDown, because the callbacks point to a Log that is local to
  // this test. It also lets the counts below cover the close itself.
  tq_async_close(loop.a);
  loop.a = nullptr;
  EXPECT_EQ(log.got.size(), 1u);
  EXPECT_EQ(other.got.size(), 3u) << "nothing ran twice at the close";
}

TEST_F(AsyncFake, CloseRunsEveryPendingCallbackOnce) {
  d.set_silent(true);
  open();
  Log l2;
  std::vector<tq_async_id> ids;
  // Runs inside the close, for each pending request. The handle can still be called at that point,
  // but it takes no new work, so the close cannot go on for ever.
  l2.hook = [&](tq_async *a, const tq_async_reply *) {
    // Calls made while closing are refused.
    EXPECT_EQ(tq_async_get(a, "t", 0, "f", record, &l2, nullptr), TQ_ERR_SHUTDOWN);
  };
  for (int i = 0; i < 5; i++) {
    tq_async_id id;
    ASSERT_EQ(tq_async_get(loop.a, "t", 0, "f", record, &l2, &id), TQ_ERR_NONE);
    ids.push_back(id);
  }
  tq_async_id cancelled = ids[2];
  // The loop is not run after this, so the cancel's callback is still due when the handle closes.
  // It must keep its own status, TQ_ERR_CANCELLED, and not turn into a shutdown like the others.
  ASSERT_EQ(tq_async_cancel(loop.a, cancelled), TQ_ERR_NONE);
  tq_async_close(loop.a);
  loop.a = nullptr;
  ASSERT_EQ(l2.got.size(), 5u);
  for (tq_async_id id : ids) EXPECT_EQ(l2.count(id), 1u);
  EXPECT_EQ(l2.find(cancelled)->status, TQ_ERR_CANCELLED);
  EXPECT_EQ(l2.find(ids[0])->status, TQ_ERR_SHUTDOWN);
}

// ---- notifications and watches ------------------------------------------------------------

void note(tq_async *, const char *table, uint32_t row, const char *field, void *arg) {
  static_cast<Log *>(arg)->events.push_back(std::string("ntf:") + table + "/" +
                                            std::to_string(row) + "/" + field);
}

// One request makes the daemon send a notification, the answer and another notification. The
// callbacks must run in that order, without gathering replies ahead of notifications or the other
// way round.
TEST_F(AsyncFake, NotificationsAndRepliesRunInPacketOrder) {
  d.set_handler([](const Request &r) -> Replies {
    Replies out;
    out.push_back(tqtest::encode(tqtest::notify_pdu("t", 1, "before")));
    out.push_back(answer_text(r, "v")[0]);
    out.push_back(tqtest::encode(tqtest::notify_pdu("t", 2, "after")));
    return out;
  });
  open();
  ASSERT_EQ(tq_async_on_notify(loop.a, note, &log), TQ_ERR_NONE);
  ASSERT_EQ(tq_async_get(loop.a, "t", 0, "mid", record, &log, nullptr), TQ_ERR_NONE);
  ASSERT_TRUE(loop.run_until([&] { return log.events.size() == 3; }));
  EXPECT_EQ(log.events, (std::vector<std::string>{"ntf:t/1/before", "reply:mid", "ntf:t/2/after"}));
  // A null callback takes the old one out. The get that follows is sent after the notification, so
  // its answer shows that the notification has been read by then.
  ASSERT_EQ(tq_async_on_notify(loop.a, nullptr, nullptr), TQ_ERR_NONE);
  d.send(tqtest::notify_pdu("t", 3, "unheard"));
  ASSERT_EQ(tq_async_get(loop.a, "t", 0, "end", record, &log, nullptr), TQ_ERR_NONE);
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 2; }));
  EXPECT_EQ(log.events.back(), "reply:end");
  EXPECT_EQ(std::count(log.events.begin(), log.events.end(), "ntf:t/3/unheard"), 0)
      << "a removed callback hears nothing";
}

TEST_F(AsyncFake, WatchSubscribesFirstThenFollowsChanges) {
  store.put("t/1/f", "one");
  d.set_handler(store.handler());
  open();
  tq_async_id w;
  ASSERT_EQ(tq_async_watch(loop.a, "t", 1, "f", record, &log, &w), TQ_ERR_NONE);
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 1; }));
  EXPECT_EQ(log.got[0].op, TQ_ASYNC_WATCH);
  EXPECT_EQ(log.got[0].id, w);
  EXPECT_EQ(log.got[0].value, "one");
  auto pk = d.packets();
  // Subscribe, then read. Reading first would leave a gap in which a change is neither read nor
  // notified.
  ASSERT_EQ(pk.size(), 2u);
  EXPECT_EQ(pk[0].pdu.kind, MUXDX_PDU_SUBSCRIBE) << "subscribed before the first read";
  EXPECT_EQ(pk[0].pdu.flag, 1);
  EXPECT_EQ(pk[1].pdu.kind, MUXDX_PDU_GET);

  // Notifications of other fields and rows cause no read.
  d.send(tqtest::notify_pdu("t", 2, "f"));
  d.send(tqtest::notify_pdu("t", 1, "g"));
  d.send(tqtest::notify_pdu("u", 1, "f"));
  store.put("t/1/f", "two");
  d.send(tqtest::notify_pdu("t", 1, "f"));
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 2; }));
  EXPECT_EQ(log.got[1].value, "two");
  // Subscribe, first read and one more read. The three foreign notifications came before the
  // matching one on the same connection, so a read caused by them would be counted here.
  EXPECT_EQ(d.packet_count(), 3u);

  // A change to the same value delivers nothing; an empty field name counts
  // as a change of every watched field of the row.
  d.send(tqtest::notify_pdu("t", 1, "f"));
  // The value has not changed, so no callback can be waited for. The fourth packet shows that the
  // notification did cause a read.
  ASSERT_TRUE(loop.run_until([&] { return d.packet_count() == 4; }));
  store.put("t/1/f", "three");
  d.send(tqtest::notify_pdu("t", 1, ""));
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 3; }));
  EXPECT_EQ(log.got[2].value, "three");
  EXPECT_EQ(log.count(w), 3u);

  // Unwatch: the last call says cancelled, and the handle's own
  // subscription goes.
  ASSERT_EQ(tq_async_unwatch(loop.a, w), TQ_ERR_NONE);
  EXPECT_EQ(tq_async_unwatch(loop.a, w), TQ_ERR_NOT_FOUND);
  EXPECT_EQ(log.got.size(), 3u) << "not from inside the unwatch";
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 4; }));
  EXPECT_EQ(log.got[3].status, TQ_ERR_CANCELLED);
  EXPECT_EQ(log.got[3].field, "f");
  // The sixth packet is the unsubscribe, after one subscribe and four reads. It goes out because
  // this was the last watch of the table and the application had not subscribed to it itself.
  ASSERT_TRUE(loop.run_until([&] { return d.packet_count() == 6; }));
  EXPECT_EQ(d.packets()[5].pdu.kind, MUXDX_PDU_SUBSCRIBE);
  EXPECT_EQ(d.packets()[5].pdu.flag, 0);
}

// A change notified before the watch's subscribe is answered causes no
// read: the field is read once the subscription is in. The daemon holds
// the subscribe's answer while the notification comes in.
TEST_F(AsyncFake, ANotificationBeforeTheSubscriptionIsInReadsNothing) {
  store.put("t/1/f", "one");
  std::mutex mu;
  std::vector<Request> held;
  d.set_handler([&](const Request &r) -> Replies {
    if (r.parse_rc == 0 && r.pdu.kind == MUXDX_PDU_SUBSCRIBE) {
      std::lock_guard<std::mutex> g(mu);
      // Kept so that the test can build the matching answer later, once it has checked that
      // nothing was read.
      held.push_back(r);
      return {};
    }
    return store.handler()(r);
  });
  open();
  ASSERT_EQ(tq_async_watch(loop.a, "t", 1, "f", record, &wlog, nullptr), TQ_ERR_NONE);
  ASSERT_TRUE(d.wait_packets(1));
  d.send(tqtest::notify_pdu("t", 1, "f"));
  // The first probe's answer comes after the notification, so the
  // notification has been handled once it is in; the second probe goes out
  // behind whatever that handling sent, so once its answer is in, the
  // daemon has recorded all of it.
  for (const char *field : {"g", "h"}) {
    tq_async_id probe;
    ASSERT_EQ(tq_async_get(loop.a, "u", 0, field, record, &log, &probe), TQ_ERR_NONE);
    ASSERT_TRUE(loop.run_until([&] { return log.count(probe) == 1; }));
  }
  // The probes read table u, so a get of table t could only come from the watch.
  for (const Request &r : d.packets())
    EXPECT_FALSE(r.pdu.kind == MUXDX_PDU_GET && strcmp(r.pdu.table, "t") == 0)
        << "read before the subscription was in";
  Request sub;
  {
    std::lock_guard<std::mutex> g(mu);
    ASSERT_EQ(held.size(), 1u);
    sub = held[0];
  }
  d.send(tqtest::response_to(sub.pdu, MUXDX_RES_OK));
  ASSERT_TRUE(loop.run_until([&] { return wlog.got.size() == 1; }));
  EXPECT_EQ(wlog.got[0].value, "one");
}

// A subscribe the daemon refuses leaves the table unsubscribed: its watch
// hears why, and a later watch of the table subscribes again.
TEST_F(AsyncFake, AfterARefusedSubscribeALaterWatchSubscribesAgain) {
  store.put("t/1/g", "later");
  std::atomic<int> subscribes{0};
  d.set_handler([&](const Request &r) -> Replies {
    // fetch_add returns the count before the increment, so it is 0 for the first subscribe alone.
    // The kind is tested before it, so other requests do not count.
    if (r.parse_rc == 0 && r.pdu.kind == MUXDX_PDU_SUBSCRIBE && subscribes.fetch_add(1) == 0)
      return {tqtest::encode(tqtest::response_to(r.pdu, MUXDX_RES_ERROR))};
    return store.handler()(r);
  });
  open();
  ASSERT_EQ(tq_async_watch(loop.a, "t", 1, "f", record, &wlog, nullptr), TQ_ERR_NONE);
  ASSERT_TRUE(loop.run_until([&] { return wlog.got.size() == 1; }));
  EXPECT_EQ(wlog.got[0].status, TQ_ERR_ERROR);
  tq_async_id later;
  ASSERT_EQ(tq_async_watch(loop.a, "t", 1, "g", record, &wlog, &later), TQ_ERR_NONE);
  ASSERT_TRUE(loop.run_until([&] { return wlog.count(later) == 1; }, 5s))
      << "the later watch never subscribed";
  EXPECT_EQ(wlog.find(later)->value, "later");
  // One refused and one accepted. If the handle had taken the refused subscribe as done, the
  // second watch would have gone without its own.
  EXPECT_EQ(subscribes.load(), 2);
}

// The daemon takes a subscribe and an unsubscribe of a table in the order
// they went out, whatever order their answers come in: a subscribe answered
// after the unsubscribe that followed it leaves the table unsubscribed, and
// a watch of it then subscribes for itself.
TEST_F(AsyncFake, ASubscribeAnsweredAfterTheLaterUnsubscribeDoesNotCount) {
  std::mutex mu;
  Replies held;
  bool first = true;
  d.set_handler([&](const Request &r) -> Replies {
    if (r.parse_rc != 0) return {};
    if (r.pdu.kind == MUXDX_PDU_GET) return answer_text(r, "v");
    std::lock_guard<std::mutex> g(mu);
    // Swallows the first subscribe and keeps its answer. The unsubscribe that follows gets its own
    // answer with the held one behind it, so the client sees the two in reverse order.
    if (r.pdu.kind == MUXDX_PDU_SUBSCRIBE && r.pdu.flag == 1 && first) {
      first = false;
      held = tqtest::ok_reply(r);  // answered after the unsubscribe
      return {};
    }
    Replies out = tqtest::ok_reply(r);
    out.insert(out.end(), held.begin(), held.end());
    // Emptied so that the held answer goes out once. The watch's own subscribe later finds first
    // already false and is answered straight away.
    held.clear();
    return out;
  });
  open();
  tq_async_id sub, unsub, w;
  ASSERT_EQ(tq_async_subscribe(loop.a, "t", 1, record, &log, &sub), TQ_ERR_NONE);
  ASSERT_EQ(tq_async_subscribe(loop.a, "t", 0, record, &log, &unsub), TQ_ERR_NONE);
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 2; }));
  EXPECT_EQ(log.got[0].id, unsub);
  EXPECT_EQ(log.got[1].id, sub);
  ASSERT_EQ(tq_async_watch(loop.a, "t", 1, "f", record, &log, &w), TQ_ERR_NONE);
  ASSERT_TRUE(loop.run_until([&] { return log.count(w) == 1; }));
  EXPECT_EQ(log.find(w)->value, "v");
  auto pk = d.packets();
  // The subscribe, the unsubscribe, the watch's subscribe and its read. With the late answer
  // wrongly counted there would be three, and the watch would sit on a table the daemon sends no
  // changes for.
  ASSERT_EQ(pk.size(), 4u);
  EXPECT_EQ(pk[2].pdu.kind, MUXDX_PDU_SUBSCRIBE) << "the watch subscribes: the daemon holds none";
  EXPECT_EQ(pk[2].pdu.flag, 1);
  EXPECT_EQ(pk[3].pdu.kind, MUXDX_PDU_GET);
}

TEST_F(AsyncFake, AWatchWithoutMemoryHearsWhy) {
  d.set_handler(store.handler());
  store.put("t/0/f", "one");
  open();
  tq_async_id w;
  ASSERT_EQ(tq_async_watch(loop.a, "t", 0, "f", record, &wlog, &w), TQ_ERR_NONE);
  ASSERT_TRUE(loop.run_until([&] { return wlog.got.size() == 1; }));
  EXPECT_EQ(wlog.got[0].value, "one");

  // No memory: a watch cannot be made, and the read a change needs
  // cannot either, which the watch hears.
  static bool fail_allocs;
  fail_allocs = true;
  tq_async_set_alloc_failure([](void *) { return fail_allocs; }, nullptr);
  tq_async_id other = 0;
  // The refused call must leave other at 0, and the last check of the test relies on it: no reply
  // may ever carry that id.
  EXPECT_EQ(tq_async_watch(loop.a, "t", 0, "g", record, &wlog, &other), TQ_ERR_ERROR);
  store.put("t/0/f", "two");
  d.send(tqtest::notify_pdu("t", 0, "f"));
  ASSERT_TRUE(loop.run_until([&] { return wlog.got.size() == 2; }));
  EXPECT_EQ(wlog.got[1].id, w);
  // The watch is told of the missed read and stays in place. The next change, once memory is there
  // again, is read and delivered as usual.
  EXPECT_EQ(wlog.got[1].status, TQ_ERR_ERROR);

  // With memory again, the next change is read.
  fail_allocs = false;
  // The failure setting is not tied to a handle, so it has to be taken out again or it would reach
  // the tests that follow.
  tq_async_set_alloc_failure(nullptr, nullptr);
  store.put("t/0/f", "three");
  d.send(tqtest::notify_pdu("t", 0, "f"));
  ASSERT_TRUE(loop.run_until([&] { return wlog.got.size() == 3; }));
  EXPECT_EQ(wlog.got[2].status, TQ_ERR_NONE);
  EXPECT_EQ(wlog.got[2].value, "three");
  EXPECT_EQ(wlog.count(other), 0u) << "a refused watch has no callback";
}

// A reconnect whose renewing subscribe cannot be made (no memory) leaves the
// table unsubscribed: its watch hears that, instead of going quiet.
TEST_F(AsyncFake, AWatchHearsARenewalThatCouldNotBeMade) {
  d.set_handler(store.handler());
  store.put("t/0/f", "one");
  tq_async_options o = options(d.path());
  o.reconnect_min_ms = 5;
  o.reconnect_max_ms = 20;
  open(o);
  tq_async_id w;
  ASSERT_EQ(tq_async_watch(loop.a, "t", 0, "f", record, &wlog, &w), TQ_ERR_NONE);
  ASSERT_TRUE(loop.run_until([&] { return wlog.got.size() == 1; }));
  EXPECT_EQ(wlog.got[0].value, "one");

  static bool fail_allocs;
  // Switched on after the first subscribe and read have worked, so the first thing to fail is what
  // the handle tries to do after the connection is lost.
  fail_allocs = true;
  tq_async_set_alloc_failure([](void *) { return fail_allocs; }, nullptr);
  const int before = d.connections();
  d.close_connections();
  // Searches the whole log, because the watch may hear more than one thing around the reconnect
  // and the order is not what is tested here.
  ASSERT_TRUE(loop.run_until([&] {
    for (const Got &g : wlog.got)
      if (g.id == w && g.status == TQ_ERR_ERROR) return true;
    return false;
  }));
  fail_allocs = false;
  tq_async_set_alloc_failure(nullptr, nullptr);
  EXPECT_TRUE(d.wait_connections(before + 1)) << "told once connected again";
}

TEST_F(AsyncFake, ManyWatchersOfOneFieldAllHear) {
  // More watchers than any fixed list holds: every one hears each value.
  d.set_handler(store.handler());
  store.put("t/0/f", "one");
  open();
  // One notification must lead to 200 more replies: 200 first values and 200 new ones make the 400
  // waited for below.
  constexpr size_t kWatchers = 200;
  for (size_t i = 0; i < kWatchers; i++)
    ASSERT_EQ(tq_async_watch(loop.a, "t", 0, "f", record, &wlog, nullptr), TQ_ERR_NONE);
  ASSERT_TRUE(loop.run_until([&] { return wlog.got.size() >= kWatchers; }));
  store.put("t/0/f", "two");
  d.send(tqtest::notify_pdu("t", 0, "f"));
  ASSERT_TRUE(loop.run_until([&] { return wlog.got.size() >= 2 * kWatchers; }));
  size_t two = 0;
  for (const Got &g : wlog.got) two += g.value == "two";
  EXPECT_EQ(two, kWatchers);
}

TEST_F(AsyncFake, BurstOfChangesIsCoalesced) {
  store.put("t/0/f", "v0");
  d.set_handler(store.handler());
  open();
  ASSERT_EQ(tq_async_watch(loop.a, "t", 0, "f", record, &log, nullptr), TQ_ERR_NONE);
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 1; }));
  // Taken after the first value is in, so that the subscribe and the first read are left out of
  // the count of reads.
  const size_t reads_before = d.packet_count();
  // 1000 changes, notified in batches that land in the socket between two
  // turns of the loop.
  const int kBatches = 20, kPerBatch = 50;
  for (int b = 1; b <= kBatches; b++) {
    for (int i = 0; i < kPerBatch; i++) {
      // Each change has a value of its own, from v50 (b = 1, i = 0) to v1049 (b = 20, i = 49), so
      // the last one can be told from all the others.
      store.put("t/0/f", "v" + std::to_string(b * kPerBatch + i));
      d.send(tqtest::notify_pdu("t", 0, "f"));
    }
    loop.step(0);
  }
  const std::string final_value = "v" + std::to_string(kBatches * kPerBatch + kPerBatch - 1);
  ASSERT_TRUE(loop.run_until([&] { return log.got.back().value == final_value; }));
  const size_t reads = d.packet_count() - reads_before;
  // A batch can meet a read already in flight and cause one more after it, so two reads a batch
  // are allowed: 2 * 20 + 2 = 42 for 1000 changes. One read per notification would give 1000.
  EXPECT_LE(reads, static_cast<size_t>(2 * kBatches + 2)) << "at most two reads a batch";
  // A read delivers one value at most, and the 1 is the value the watch had before the burst.
  EXPECT_LE(log.got.size(), reads + 1);
  for (const Got &g : log.got) EXPECT_EQ(g.status, TQ_ERR_NONE);
}

TEST_F(AsyncFake, UnsubscribeKeepsWhatAWatchNeeds) {
  d.set_handler(store.handler());
  open();
  ASSERT_EQ(tq_async_subscribe(loop.a, "t", 1, record, &log, nullptr), TQ_ERR_NONE);
  ASSERT_EQ(tq_async_watch(loop.a, "t", 0, "f", record, &wlog, nullptr), TQ_ERR_NONE);
  // The table field was not stored, so the watch's first value is an empty text. It is delivered
  // all the same, as a first value counts even when empty.
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 1 && wlog.got.size() == 1; }));
  const size_t before = d.packet_count();
  tq_async_id id;
  ASSERT_EQ(tq_async_subscribe(loop.a, "t", 0, record, &log, &id), TQ_ERR_NONE);
  EXPECT_EQ(log.got.size(), 1u) << "not from inside the call";
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 2; }));
  EXPECT_EQ(log.got[1].status, TQ_ERR_NONE);
  EXPECT_EQ(log.got[1].op, TQ_ASYNC_UNSUBSCRIBE);
  store.put("t/0/f", "new");
  d.send(tqtest::notify_pdu("t", 0, "f"));
  ASSERT_TRUE(loop.run_until([&] { return wlog.got.size() == 2; }));
  EXPECT_EQ(wlog.got[1].value, "new");
  // The unsubscribe is answered by the handle itself, without a packet, because the watch still
  // depends on the daemon's subscription. The callback comes from the processing and reports
  // success like a real one.
  EXPECT_EQ(d.packet_count(), before + 1) << "only the read: the watch keeps the subscription";
  close();
}

// ---- reconnect ------------------------------------------------------------------------------

TEST_F(AsyncFake, ReconnectRenewsSubscriptionsAndRereadsWatches) {
  store.put("w/0/f", "before");
  d.set_handler(store.handler());
  StateLog states;
  tq_async_options o = options(d.path());
  o.reconnect_min_ms = 5;
  o.reconnect_max_ms = 40;
  o.state_cb = on_state;
  o.state_arg = &states;
  open(o);
  ASSERT_EQ(tq_async_subscribe(loop.a, "s", 1, record, &log, nullptr), TQ_ERR_NONE);
  ASSERT_EQ(tq_async_watch(loop.a, "w", 0, "f", record, &wlog, nullptr), TQ_ERR_NONE);
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 1 && wlog.got.size() == 1; }));
  ASSERT_EQ(states.seen.size(), 1u);

  // A request the daemon never answers is lost with the connection.
  d.set_handler([&](const Request &r) -> Replies {
    if (strcmp(r.pdu.field, "hang") == 0) return {};
    return store.handler()(r);
  });
  tq_async_id hung;
  // The number of packets once the hanging get has arrived. Waiting for it makes sure the request
  // was on the socket when the connection went.
  const size_t first_conn_packets = d.packet_count() + 1;
  ASSERT_EQ(tq_async_get(loop.a, "t", 0, "hang", record, &log, &hung), TQ_ERR_NONE);
  ASSERT_TRUE(d.wait_packets(first_conn_packets));
  // Changed without a notification, so the watch can find the new value in no other way than by
  // reading again after the reconnect.
  store.put("w/0/f", "after");
  d.close_connections();
  ASSERT_TRUE(loop.run_until([&] { return states.seen.size() == 3; }));
  EXPECT_EQ(states.seen[1].first, TQ_ASYNC_DISCONNECTED);
  EXPECT_EQ(states.seen[1].second, ECONNRESET);
  EXPECT_EQ(states.seen[2].first, TQ_ASYNC_CONNECTED);
  ASSERT_EQ(log.count(hung), 1u);
  EXPECT_EQ(log.find(hung)->status, TQ_ERR_SHUTDOWN);
  // Connected is said after the renewal: both tables subscribed again and
  // the watch read again, whose value changed meanwhile.
  ASSERT_EQ(wlog.got.size(), 2u);
  EXPECT_EQ(wlog.got[1].value, "after");
  std::vector<std::string> renewed;
  bool hang_again = false;
  for (const Request &r : d.packets()) {
    // Connections are numbered from 0, so this keeps the packets of the second one.
    if (r.conn != 1) continue;
    if (r.pdu.kind == MUXDX_PDU_SUBSCRIBE && r.pdu.flag == 1) renewed.push_back(r.pdu.table);
    hang_again |= strcmp(r.pdu.field, "hang") == 0;
  }
  // Sorted because the order in which the tables are subscribed again is not part of what is
  // promised.
  std::sort(renewed.begin(), renewed.end());
  EXPECT_EQ(renewed, (std::vector<std::string>{"s", "w"}));
  EXPECT_FALSE(hang_again) << "a request lost with the connection is never sent again";
  // The handle works on the new connection.
  tq_async_id after;
  ASSERT_EQ(tq_async_get(loop.a, "w", 0, "f", record, &log, &after), TQ_ERR_NONE);
  ASSERT_TRUE(loop.run_until([&] { return log.count(after) == 1; }));
  EXPECT_EQ(log.find(after)->value, "after");
  close();
}

// A watch whose field changes while its read is in flight reads again. The
// daemon reads a value when the request arrives, as tqd does: it takes
// "one" for the first read, then the field changes to "two" and its
// notification goes out ahead of the answer "one". The watch must not end
// on the stale answer.
TEST_F(AsyncFake, AChangeWhileTheReadIsInFlightIsReadAgain) {
  store.put("t/1/f", "one");
  std::atomic<int> reads{0};
  d.set_handler([&](const Request &r) -> Replies {
    if (r.parse_rc != 0 || r.pdu.kind != MUXDX_PDU_GET) return store.handler()(r);
    // The answer is built before the store is changed. It therefore carries "one" even though the
    // store already holds "two" when the answer is sent.
    Replies out = store.handler()(r);  // the value held on arrival
    if (reads.fetch_add(1) == 0) {
      store.put("t/1/f", "two");
      // Put in front of the answer, so the client hears of the change while its read is still
      // open. It must remember that and read again after the answer, otherwise it would stay on
      // "one" with no further notification to come.
      out.insert(out.begin(), tqtest::encode(tqtest::notify_pdu("t", 1, "f")));
    }
    return out;
  });
  open();
  ASSERT_EQ(tq_async_watch(loop.a, "t", 1, "f", record, &wlog, nullptr), TQ_ERR_NONE);
  ASSERT_TRUE(
      loop.run_until([&] { return !wlog.got.empty() && wlog.got.back().value == "two"; }, 5s))
      << "the change during the read was never read";
  ASSERT_EQ(wlog.got.size(), 2u);
  EXPECT_EQ(wlog.got[0].value, "one");
  EXPECT_EQ(wlog.got[1].status, TQ_ERR_NONE);
  // The first read and the repeated one. The second read brings no new notification, so there is
  // no third.
  EXPECT_EQ(reads.load(), 2);
}

// ---- deadlines on the test's clock -------------------------------------------------

// A clock of the test's in place of the real one, installed for one scope:
// time moves only when the test moves it, and the timer the handle arms is
// recorded instead of set.
class TestClock {
 public:
  TestClock() {
    c_.now = [](void *arg) { return static_cast<TestClock *>(arg)->now; };
    c_.arm = [](void *arg, int32_t when) {
      TestClock *self = static_cast<TestClock *>(arg);
      // The time to fire is a point in time on the handle's 32-bit clock, not a duration. ms_after
      // turns it into a distance from now.
      self->armed = when;
      self->arms++;
    };
    c_.arg = this;
    tq_async_set_clock(&c_);
  }
  ~TestClock() { tq_async_set_clock(nullptr); }
  // Not copyable, since the installed clock points to this very object.
  TestClock(const TestClock &) = delete;
  TestClock &operator=(const TestClock &) = delete;

  int64_t now = 7000000;
  int32_t armed = 0;  // the last time armed
  int arms = 0;

 private:
  tq_async_clock c_{};
};

// Milliseconds from b to a on the handle's wrapping 32-bit clock.
int32_t ms_after(int64_t a, int64_t b) {
  return static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
}

// No daemon, and a reconnect delay (at least 3750 ms with its jitter) far
// longer than the deadline (100 ms) of a request queued meanwhile. The
// application waits on the handle's descriptor, which only the timer can
// wake: the request's earlier deadline must re-arm it, and the request
// times out at its deadline, not at the next attempt.
TEST(AsyncDeadline, ARequestQueuedWhileWaitingToReconnectArmsItsDeadline) {
  TestClock clock;
  char tmpl[] = "/tmp/tq-async-clock.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/sock";  // nobody listens
  tq_async_options o = options(path);
  o.reconnect_min_ms = 5000;
  o.reconnect_max_ms = 5000;
  o.timeout_ms = 100;
  tq_error err;
  tq_async *a = tq_async_open(&o, &err);
  ASSERT_NE(a, nullptr);
  ASSERT_GT(clock.arms, 0);
  EXPECT_GE(ms_after(clock.armed, clock.now), 3000) << "the next attempt";
  const int64_t start = clock.now;
  Log log;
  int64_t answered_at = -1;
  // Notes the test time at which the callback runs. The clock stands still between the jumps, so
  // the time can be checked exactly.
  log.hook = [&](tq_async *, const tq_async_reply *) { answered_at = clock.now; };
  ASSERT_EQ(tq_async_get(a, "t", 0, "f", record, &log, nullptr), TQ_ERR_NONE);
  // The get itself must have set the timer earlier, with no processing in between. The application
  // is asleep at this point and would not come back in time to do it.
  EXPECT_LE(ms_after(clock.armed, start + 100), 0) << "the timer still waits for the attempt";
  // The loop of an application: sleep until the timer fires, then process.
  for (int turn = 0; turn < 4 && log.got.empty(); turn++) {
    // Jumps straight to the time the timer was set for. If that has already passed the clock
    // stays, since going backwards would disturb the handle's other times.
    if (ms_after(clock.armed, clock.now) > 0) clock.now += ms_after(clock.armed, clock.now);
    ASSERT_GE(tq_async_process(a), 0);
  }
  ASSERT_EQ(log.got.size(), 1u);
  EXPECT_EQ(log.got[0].status, TQ_ERR_TIMEOUT);
  // Exactly the deadline, as the clock was moved to the armed time. A handle that waited for the
  // reconnect attempt would show several seconds here.
  EXPECT_EQ(answered_at, start + 100);
  tq_async_close(a);
  rmdir(tmpl);
}

// The reconnect delay doubles with each failed attempt up to its maximum,
// and starts again from the minimum after a connection that lasted. Each
// delay is read off the timer the handle arms on the test's clock.
TEST(AsyncReconnect, TheDelayDoublesToItsMaximumAndStartsAgainAfterAConnection) {
  TestClock clock;
  char tmpl[] = "/tmp/tq-async-backoff.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/sock";
  tq_async_options o = options(path);
  o.reconnect_min_ms = 100;
  o.reconnect_max_ms = 1600;
  StateLog states;
  o.state_cb = on_state;
  o.state_arg = &states;
  tq_error err;
  tq_async *a = tq_async_open(&o, &err);
  ASSERT_NE(a, nullptr);
  // Sleeps until the timer fires and processes; the delay slept.
  auto attempt = [&] {
    const int32_t d = ms_after(clock.armed, clock.now);
    if (d > 0) clock.now += d;
    EXPECT_GE(tq_async_process(a), 0);
    return d;
  };
  // Each delay lies within its jitter: at most the delay, at least 3/4 of it.
  std::vector<int32_t> delays;
  for (int i = 0; i < 7; i++) delays.push_back(attempt());
  const int32_t expected[] = {100, 200, 400, 800, 1600, 1600, 1600};
  for (size_t i = 0; i < delays.size(); i++) {
    SCOPED_TRACE("attempt " + std::to_string(i));
    EXPECT_LE(delays[i], expected[i]);
    // The jitter takes off up to a quarter: for 100 the delay lies between 75 and 100, and for
    // 1600 between 1200 and 1600.
    EXPECT_GE(delays[i], expected[i] - expected[i] / 4);
  }
  // A daemon comes; the connection lasts longer than the maximum delay.
  const int lfd = tqtest::listen_seqpacket(path);
  ASSERT_GE(lfd, 0);
  (void)attempt();
  ASSERT_FALSE(states.seen.empty());
  EXPECT_EQ(states.seen.back().first, TQ_ASYNC_CONNECTED);
  const int conn = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  // The listener and its path go while the connection is still up, so that no attempt after the
  // loss can succeed and hide the delay that is measured.
  close(lfd);
  unlink(path.c_str());
  // 2000 ms is more than the maximum delay of 1600, which is what makes the connection count as
  // one that lasted.
  clock.now += 2000;
  close(conn);
  // Waits until the close can be seen on the handle's own socket. The few processing calls below
  // then find the loss without having to wait in real time.
  ASSERT_TRUE(tqtest::wait_peer_closed(a->sock));
  for (int i = 0; i < 4 && states.seen.back().first != TQ_ASYNC_DISCONNECTED; i++)
    ASSERT_GE(tq_async_process(a), 0);
  ASSERT_EQ(states.seen.back().first, TQ_ASYNC_DISCONNECTED);
  const int32_t after = ms_after(clock.armed, clock.now);
  // Between 75 and 100 again, the minimum with its jitter. Carrying on from before would give 1200
  // or more.
  EXPECT_LE(after, 100) << "the delay did not start again from the minimum";
  EXPECT_GE(after, 75);
  tq_async_close(a);
  rmdir(tmpl);
}

TEST(AsyncReconnect, RequestsMadeWhileDisconnectedWaitForTheDaemon) {
  char tmpl[] = "/tmp/tq-async-wait.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string path = std::string(tmpl) + "/sock";
  tq_async_options o = options(path);
  o.reconnect_min_ms = 5;
  o.reconnect_max_ms = 20;
  StateLog states;
  o.state_cb = on_state;
  o.state_arg = &states;
  tq_error err;
  Loop loop;
  loop.a = tq_async_open(&o, &err);
  ASSERT_NE(loop.a, nullptr);
  Log log;
  tq_async_id id;
  ASSERT_EQ(tq_async_get(loop.a, "net", 1, "mtu", record, &log, &id), TQ_ERR_NONE);
  // Let a few attempts fail before the daemon comes.
  const auto until = Clock::now() + 50ms;
  // The predicate is nothing but the time, so this just runs the loop for 50 ms. With delays of 5
  // to 20 ms that leaves room for several failed attempts.
  loop.run_until([&] { return Clock::now() >= until; });
  EXPECT_EQ(log.got.size(), 0u);
  pid_t pid = fork();
  if (pid == 0) {
    execl(TQD_BIN, TQD_BIN, "--socket", path.c_str(), static_cast<char *>(nullptr));
    // _exit leaves the child without running the exit handlers and flushing the buffers it shares
    // with the test program.
    _exit(127);
  }
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 1; }));
  EXPECT_EQ(log.got[0].status, TQ_ERR_NONE);
  EXPECT_EQ(log.got[0].type, TQ_TYPE_INT);
  ASSERT_GE(states.seen.size(), 1u);
  EXPECT_EQ(states.seen[0].first, TQ_ASYNC_CONNECTED);
  tq_async_close(loop.a);
  kill(pid, SIGTERM);
  tqtest::wait_exit(pid);
  unlink(path.c_str());
  // The directory must be empty for rmdir to succeed, so the lock file beside the socket is
  // removed too.
  unlink((path + ".lock").c_str());
  rmdir(tmpl);
}

// tqd on a fixed path, restartable.
class TqdAt {
 public:
  explicit TqdAt(std::string path) : path_(std::move(path)) {}
  ~TqdAt() { stop(SIGTERM); }
  // Starts the daemon and waits until it accepts connections. On a failure the process id is kept,
  // so the destructor still stops whatever was started.
  bool start() {
    pid_ = fork();
    if (pid_ == 0) {
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) dup2(null, 2);
      execl(TQD_BIN, TQD_BIN, "--socket", path_.c_str(), static_cast<char *>(nullptr));
      _exit(127);
    }
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
      if (tqtest::can_connect(path_)) return true;
      // A poll on no descriptors serves as a sleep of 2 ms between the attempts.
      poll(nullptr, 0, 2);
    }
    return false;
  }
  void stop(int sig) {
    // May be called again after a stop, and after a fork that failed. The check is essential in
    // that case: kill with -1 would signal every process the user may signal.
    if (pid_ <= 0) return;
    kill(pid_, sig);
    // Waits for the process to be gone, so a start right after it does not meet the old daemon on
    // the same path.
    tqtest::wait_exit(pid_);
    pid_ = -1;
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

TEST(AsyncReconnect, WatchFollowsTheFieldAcrossDaemonRestarts) {
  char tmpl[] = "/tmp/tq-async-restart.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/sock";
  TqdAt tqd(path);
  ASSERT_TRUE(tqd.start());

  tq_async_options o = options(path);
  o.reconnect_min_ms = 2;
  o.reconnect_max_ms = 50;
  StateLog wstates;
  o.state_cb = on_state;
  o.state_arg = &wstates;
  tq_error err;
  tq_async *watcher = tq_async_open(&o, &err);
  ASSERT_NE(watcher, nullptr);
  // The setter goes through the same losses, and its state changes would otherwise end up in the
  // watcher's log and spoil the count at the end.
  o.state_cb = nullptr;
  tq_async *setter = tq_async_open(&o, &err);
  ASSERT_NE(setter, nullptr);

  Log wlog;
  ASSERT_EQ(tq_async_watch(watcher, "net", 1, "mtu", record, &wlog, nullptr), TQ_ERR_NONE);
  // The setter keeps setting mtu to 1, 2, 3, ...: the next set goes out
  // when the last one has completed, whatever its outcome.
  struct Setter {
    tq_async *a;
    int32_t next = 1;
    int32_t confirmed = 0;
    bool busy = false;
    bool running = true;
    static void done(tq_async *, const tq_async_reply *r, void *arg) {
      Setter *s = static_cast<Setter *>(arg);
      s->busy = false;
      // next was already moved on when the set was made, so the value just confirmed is next - 1.
      // This holds because one set at a time is under way.
      if (r->status == TQ_ERR_NONE) s->confirmed = s->next - 1;
    }
    void kick() {
      if (busy || !running) return;
      tq_async_value v;
      tq_async_value_int(&v, next++);
      // busy is set when the call was accepted. A refused call gets no callback, and a busy flag
      // without one would stop the setter for good.
      if (tq_async_set(a, "net", 1, "mtu", &v, done, this, nullptr) == TQ_ERR_NONE) busy = true;
    }
  } s{setter};

  auto turn = [&] {
    pollfd p[2] = {{tq_async_fd(watcher), POLLIN, 0}, {tq_async_fd(setter), POLLIN, 0}};
    poll(p, 2, 20);
    EXPECT_GE(tq_async_process(watcher), 0);
    EXPECT_GE(tq_async_process(setter), 0);
    s.kick();
  };
  // Gives -1 unless the newest reply is a success with a four-byte value. The sets start at 1, so
  // -1 cannot be mistaken for one of them.
  auto last_watched = [&]() -> int32_t {
    if (wlog.got.empty() || wlog.got.back().status != TQ_ERR_NONE ||
        wlog.got.back().value.size() != 4)
      return -1;
    int32_t v;
    memcpy(&v, wlog.got.back().value.data(), 4);
    return v;
  };
  auto run_until = [&](auto pred) {
    const auto end = Clock::now() + 20s;
    while (!pred() && Clock::now() < end) turn();
    return pred();
  };

  for (int restart = 0; restart < 20; restart++) {
    SCOPED_TRACE(restart);
    // Some sets land and the watch sees them, then the daemon dies.
    const int32_t target = s.next + 3;
    // The target lies ahead of all values sent so far. With next at 5 it is 8, so reaching it
    // takes sets and watched values made after the latest restart, not ones left from before it.
    ASSERT_TRUE(run_until([&] { return s.confirmed >= target && last_watched() >= target; }));
    // Even rounds let the daemon shut down in order, and odd ones kill it, which leaves its socket
    // file behind for the next start to deal with.
    tqd.stop(restart % 2 ? SIGKILL : SIGTERM);
    ASSERT_TRUE(tqd.start());
  }
  // Stop setting; the watch settles on the daemon's value.
  s.running = false;
  // A set still under way could change the value after it has been read below, so the last one has
  // to complete first.
  ASSERT_TRUE(run_until([&] { return !s.busy; }));
  // Asks the daemon through the blocking client, on a connection of its own, so the comparison
  // does not depend on the code under test.
  tq_handle *check = tq_init_ex(path.c_str());
  ASSERT_NE(check, nullptr);
  int32_t daemon_value = 0;
  ASSERT_EQ(tq_get_int(check, "net", 1, "mtu", &daemon_value), TQ_ERR_NONE);
  tq_destroy(check);
  EXPECT_TRUE(run_until([&] { return last_watched() == daemon_value; }))
      << "last delivered " << last_watched() << ", daemon has " << daemon_value;
  // One connect at the start, then a loss and a connect for each of 20 restarts: 1 + 2 * 20 = 41.
  // Attempts that connect and are lost again may add more.
  EXPECT_GE(wstates.seen.size(), 41u) << "connected, then 20 times lost and back";
  EXPECT_EQ(wstates.seen.back().first, TQ_ASYNC_CONNECTED);
  tq_async_close(watcher);
  tq_async_close(setter);
  tqd.stop(SIGTERM);
  unlink(path.c_str());
  unlink((path + ".lock").c_str());
  rmdir(tmpl);
}

// ---- the peer check -------------------------------------------------------------------------

TEST(AsyncPeer, RequiredPeerMatchesOrTheOpenFails) {
  tqtest::TempListener l;
  const passwd *me = getpwuid(getuid());
  ASSERT_NE(me, nullptr);
  // Copied because getpwuid returns storage that a later user lookup may overwrite, such as the
  // one needed when peer_user is resolved.
  const std::string name = me->pw_name;
  tq_async_options o = options(l.path());
  EXPECT_EQ(o.peer_uid, TQ_ASYNC_ANY_PEER);
  EXPECT_EQ(o.peer_user, nullptr);
  struct Case {
    const char *what;
    const char *user;
    uint32_t uid;
    tq_error err;
  } cases[] = {
      {"this user by id", nullptr, static_cast<uint32_t>(getuid()), TQ_ERR_NONE},
      {"this user by name", name.c_str(), TQ_ASYNC_ANY_PEER, TQ_ERR_NONE},
      {"another user", nullptr, static_cast<uint32_t>(getuid()) + 1, TQ_ERR_ERROR},
      {"no such user", "no-such-user-tq", TQ_ASYNC_ANY_PEER, TQ_ERR_INVALID},
      {"name and id", name.c_str(), 0, TQ_ERR_INVALID},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    o.peer_user = c.user;
    o.peer_uid = c.uid;
    tq_error err = TQ_ERR_UNKNOWN;
    errno = 0;
    tq_async *a = tq_async_open(&o, &err);
    // Saved at once, since the checks that follow may make calls that change errno.
    const int open_errno = errno;
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(a != nullptr, c.err == TQ_ERR_NONE);
    if (c.err == TQ_ERR_ERROR) {
      EXPECT_EQ(open_errno, EACCES);
    }
    tq_async_close(a);
    // Bad options are refused before a connect, so there is nothing to accept and waiting for a
    // connection would be in vain.
    if (c.err == TQ_ERR_INVALID) continue;  // nothing connected
    const int conn = l.accept_one();
    ASSERT_GE(conn, 0);
    if (c.err == TQ_ERR_ERROR) {
      char b[64];
      // A result of 0 is the end of the connection with no data before it: the handle did connect,
      // looked at who was listening and closed without sending a byte.
      EXPECT_EQ(recv(conn, b, sizeof b, 0), 0) << "closed before anything was sent";
    }
    close(conn);
  }
}

// The daemon's user is read again at every reconnect: an impostor of
// another user at the path is refused, and the requests made meanwhile
// wait for the real daemon.
TEST(AsyncPeer, ReconnectToAnImpostorIsRefused) {
  uid_t uid;
  gid_t gid;
  // Running something as another user needs privileges, so without them the test is skipped and
  // not failed.
  if (!tqtest::other_user(&uid, &gid)) GTEST_SKIP() << tqtest::kNeedRoot;
  std::string dir = tqtest::make_temp_dir("tq-async-peer");
  ASSERT_FALSE(dir.empty());
  chmod(dir.c_str(), 01777);  // the impostor may bind there, tqd still trusts it
  const std::string path = dir + "/sock";
  TqdAt tqd(path);
  ASSERT_TRUE(tqd.start());
  tq_async_options o = options(path);
  o.peer_user = "root";
  o.reconnect_min_ms = 5;
  o.reconnect_max_ms = 40;
  StateLog states;
  o.state_cb = on_state;
  o.state_arg = &states;
  tq_error err;
  Loop loop;
  loop.a = tq_async_open(&o, &err);
  ASSERT_NE(loop.a, nullptr);
  Log log;
  tq_async_id id;
  ASSERT_EQ(tq_async_get(loop.a, "net", 1, "mtu", record, &log, &id), TQ_ERR_NONE);
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 1; }));
  EXPECT_EQ(log.got[0].status, TQ_ERR_NONE);

  tqd.stop(SIGTERM);
  // Counts how often a state has been reported. Refused attempts can repeat while the impostor
  // stays, so the test asks for at least one of those but for exact numbers of the others.
  auto seen = [&](tq_async_state st) {
    return std::count_if(states.seen.begin(), states.seen.end(),
                         [&](const auto &e) { return e.first == st; });
  };
  ASSERT_TRUE(loop.run_until([&] { return seen(TQ_ASYNC_DISCONNECTED) == 1; }));
  {
    // Lives for this block only, so the path is free again when the real daemon starts after it.
    tqtest::Impostor imp(path);
    ASSERT_TRUE(imp.ready());
    ASSERT_EQ(tq_async_get(loop.a, "net", 2, "mtu", record, &log, &id), TQ_ERR_NONE);
    ASSERT_TRUE(loop.run_until([&] { return seen(TQ_ASYNC_WRONG_PEER) >= 1; }));
    // Nothing was sent to the wrong process, although a request was waiting in the handle. It
    // stays queued and is answered once the real daemon is back.
    EXPECT_EQ(imp.bytes_received(), 0);
    EXPECT_EQ(log.got.size(), 1u) << "the request waits";
    for (const auto &e : states.seen) {
      if (e.first == TQ_ASYNC_WRONG_PEER) {
        EXPECT_EQ(e.second, EACCES);
      }
    }
  }
  ASSERT_TRUE(tqd.start());
  ASSERT_TRUE(loop.run_until([&] { return log.got.size() == 2; }));
  EXPECT_EQ(log.got[1].status, TQ_ERR_NONE);
  EXPECT_EQ(seen(TQ_ASYNC_CONNECTED), 2);  // the first, and the one after the impostor
  tq_async_close(loop.a);
  tqd.stop(SIGTERM);
  unlink(path.c_str());
  unlink((path + ".lock").c_str());
  rmdir(dir.c_str());
}

}  // namespace
