// tq::async_client: typed results, callables of any kind called once and
// destroyed, watches, and close from inside a callable.

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_daemon.h"
#include "tq_async.hpp"

using namespace std::chrono_literals;
using tqtest::FakeDaemon;
using tqtest::Replies;
using tqtest::Request;

namespace {

// Gets answer with an int for field "int", a string for "text", and not
// found for anything else.
Replies typed_handler(const Request &r) {
  // An empty Replies sends nothing, so a packet that does not parse leaves its sender waiting.
  // Kinds other than get go to ok_reply, so sets, locks and subscribes need no case here.
  if (r.parse_rc != 0) return {};
  if (r.pdu.kind != MUXDX_PDU_GET) return tqtest::ok_reply(r);
  muxdx_pdu p = tqtest::response_to(r.pdu, MUXDX_RES_OK);
  if (strcmp(r.pdu.field, "int") == 0) {
    int32_t v = -7;
    p.value_type = TQ_TYPE_INT;
    p.value_len = 4;
    memcpy(p.value, &v, 4);
  } else if (strcmp(r.pdu.field, "text") == 0) {
    p.value_type = TQ_TYPE_STRING;
    // Five counts the letters of "hello" without the terminating NUL; the string the client builds
    // must come out as exactly those five.
    p.value_len = 5;
    memcpy(p.value, "hello", 5);
  } else {
    p.result = MUXDX_RES_NOT_FOUND;
  }
  return {tqtest::encode(p)};
}

// Drives the client's loop on the test's thread until pred holds, the client closes, process fails
// or ten seconds pass. The poll waits at most 50 ms at a time, so pred and the time limit are
// looked at again even when the descriptor stays quiet. pred is evaluated once more on return, so
// a callable that meets the condition and closes the client in the same process call still counts
// as success.
template <class Pred>
bool run_until(tq::async_client &c, Pred pred) {
  const auto end = std::chrono::steady_clock::now() + 10s;
  while (!pred() && std::chrono::steady_clock::now() < end && c.is_open()) {
    pollfd p{c.fd(), POLLIN, 0};
    poll(&p, 1, 50);
    if (c.process() < 0) break;
  }
  return pred();
}

TEST(AsyncClient, TypedGetsAndTheirErrors) {
  FakeDaemon d;
  d.set_handler(typed_handler);
  auto c = tq::async_client::open({.path = d.path()});
  ASSERT_TRUE(c) << c.message();
  std::vector<std::string> seen;
  auto note = [&](std::string what) { seen.push_back(std::move(what)); };
  ASSERT_TRUE(c->get<int32_t>("t", 0, "int", [&](const tq::result<int32_t> &r) {
    note(r ? "int " + std::to_string(*r) : std::string("int error ") + r.message());
  }));
  ASSERT_TRUE(c->get<std::string>("t", 0, "text", [&](const tq::result<std::string> &r) {
    note(r ? "text " + *r : std::string("text error ") + r.message());
  }));
  // The daemon answers this get with OK and an int, so the error comes from the client comparing
  // the value's type with the one asked for, not from the daemon.
  ASSERT_TRUE(c->get<float>("t", 0, "int", [&](const tq::result<float> &r) {
    note(r ? "float ok" : std::string("float error ") + r.message());
  }));
  ASSERT_TRUE(c->get<std::string>("t", 0, "int", [&](const tq::result<std::string> &r) {
    note(r ? "text ok" : std::string("text of int ") + r.message());
  }));
  ASSERT_TRUE(c->get_value("t", 0, "missing", [&](const tq::result<tq::async_value> &r) {
    note(std::string("missing ") + r.message());
  }));
  // get_value does no conversion: the int arrives as its type number and its four raw bytes, which
  // note records as "raw type 1 len 4".
  ASSERT_TRUE(c->get_value("t", 0, "int", [&](const tq::result<tq::async_value> &r) {
    note("raw type " + std::to_string(r->type) + " len " + std::to_string(r->bytes.size()));
  }));
  ASSERT_TRUE(run_until(*c, [&] { return seen.size() == 6; }));
  // Comparing whole vectors also checks the order: the callables must run in the order the
  // requests were made.
  EXPECT_EQ(seen, (std::vector<std::string>{"int -7", "text hello", "float error Incorrect type",
                                            "text of int Incorrect type", "missing Item not found",
                                            "raw type 1 len 4"}));
}

TEST(AsyncClient, CallablesRunOnceAndAreDestroyed) {
  FakeDaemon d;
  d.set_handler(typed_handler);
  auto c = tq::async_client::open({.path = d.path()});
  ASSERT_TRUE(c);
  // The use count of token tells how many callables are alive: 1 is the test's own reference, and
  // each callable that captured it adds one.
  auto token = std::make_shared<int>(0);
  int calls = 0;
  // A move-only callable that holds a reference to token.
  auto owned = std::make_unique<int>(5);
  ASSERT_TRUE(c->set("t", 0, "f", int32_t{3},
                     [&calls, token, owned = std::move(owned)](tq::result<void> r) {
                       EXPECT_TRUE(r.ok());
                       EXPECT_EQ(*owned, 5);
                       ++calls;
                     }));
  // Refused at once: never called, destroyed at once.
  auto refused = c->set_string("t", 0, "f", std::string(300, 'x'),
                               [&calls, token](tq::result<void>) { ++calls; });
  EXPECT_EQ(refused.error(), TQ_ERR_TOO_LONG);
  // This has to be checked before the loop runs, while the accepted set is still pending: one
  // reference is the test's, one is that callable's.
  EXPECT_EQ(token.use_count(), 2) << "only the accepted callable holds it";
  ASSERT_TRUE(run_until(*c, [&] { return calls == 1; }));
  EXPECT_EQ(token.use_count(), 1) << "destroyed after its call";

  // A watch's callable lives until its last call.
  int values = 0;
  tq_error last = TQ_ERR_NONE;
  // last is written on each call, so it reads TQ_ERR_NONE after a value and TQ_ERR_CANCELLED only
  // after the call that ends the watch.
  auto w = c->watch<int32_t>("t", 0, "int", [&values, &last, token](tq::result<int32_t> r) {
    if (r) ++values;
    last = r.error();
  });
  ASSERT_TRUE(w);
  ASSERT_TRUE(run_until(*c, [&] { return values == 1; }));
  // Unlike a request's callable, the watch's is kept after it has delivered a value, so the count
  // stays at 2 until the unwatch completes.
  EXPECT_EQ(token.use_count(), 2);
  ASSERT_TRUE(c->unwatch(*w));
  ASSERT_TRUE(run_until(*c, [&] { return last == TQ_ERR_CANCELLED; }));
  EXPECT_EQ(token.use_count(), 1);

  // Pending callables run with TQ_ERR_SHUTDOWN when the client goes.
  d.set_silent(true);
  tq_error at_close = TQ_ERR_NONE;
  ASSERT_TRUE(c->lock("t", [&at_close, token](tq::result<void> r) { at_close = r.error(); }));
  // Nothing runs the loop between here and the checks, so close itself must call the pending
  // callable and destroy it before it returns.
  c->close();
  EXPECT_EQ(at_close, TQ_ERR_SHUTDOWN);
  EXPECT_EQ(token.use_count(), 1);
  EXPECT_EQ(c->get<int32_t>("t", 0, "int", [](tq::result<int32_t>) {}).error(), TQ_ERR_INVALID);
}

TEST(AsyncClient, NamesARequestCannotCarryAreRefusedBeforeSending) {
  FakeDaemon d;
  auto c = tq::async_client::open({.path = d.path()});
  ASSERT_TRUE(c);
  const std::string long_name(64, 'n');
  // The explicit length keeps the bytes after the NUL; built from the literal alone, the string
  // would be "ab", a valid name.
  const std::string with_nul("ab\0cd", 5);
  int called = 0;
  // The generic parameter lets one callable serve results of each type the calls below produce.
  auto count = [&](const auto &) { called++; };
  for (const std::string &bad : {long_name, with_nul}) {
    EXPECT_EQ(c->get<int32_t>("t", 0, bad, count).error(), TQ_ERR_INVALID);
    EXPECT_EQ(c->get<int32_t>(bad, 0, "f", count).error(), TQ_ERR_INVALID);
    EXPECT_EQ(c->get_value("t", 0, bad, count).error(), TQ_ERR_INVALID);
    EXPECT_EQ(c->set<int32_t>("t", 0, bad, 1, count).error(), TQ_ERR_INVALID);
    EXPECT_EQ(c->set_string("t", 0, bad, "x", count).error(), TQ_ERR_INVALID);
    EXPECT_EQ(c->info("t", 0, bad, count).error(), TQ_ERR_INVALID);
    EXPECT_EQ(c->info(bad, 0, 1, count).error(), TQ_ERR_INVALID);
    EXPECT_EQ(c->lock(bad, count).error(), TQ_ERR_INVALID);
    EXPECT_EQ(c->unlock(bad, count).error(), TQ_ERR_INVALID);
    EXPECT_EQ(c->subscribe(bad, count).error(), TQ_ERR_INVALID);
    EXPECT_EQ(c->unsubscribe(bad, count).error(), TQ_ERR_INVALID);
    EXPECT_EQ(c->watch<int32_t>("t", 0, bad, count).error(), TQ_ERR_INVALID);
  }
  // A name of 63 characters goes out whole.
  const std::string longest(63, 'n');
  ASSERT_TRUE(c->get<int32_t>("t", 0, longest, count));
  // process has not been called, so the packet must have left during get itself. For the same
  // reason called is still 0 below, even for the accepted request.
  ASSERT_TRUE(d.wait_packets(1));
  EXPECT_EQ(d.packets()[0].pdu.field, longest);
  EXPECT_EQ(d.packet_count(), 1u) << "nothing refused was sent";
  EXPECT_EQ(called, 0);
}

// The missing directory makes the connect fail with ENOENT. The tq_error only says
// TQ_ERR_SHUTDOWN, so os_error is what tells the cause.
TEST(AsyncClient, AFailedOpenCarriesTheConnectsErrno) {
  auto c = tq::async_client::open({.path = "/tmp/tq-async-hpp-no-such-dir/sock"});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error(), TQ_ERR_SHUTDOWN);
  EXPECT_EQ(c.os_error(), ENOENT);
}

TEST(AsyncClient, CloseFromInsideACallable) {
  FakeDaemon d;
  d.set_handler(typed_handler);
  std::vector<tq_async_state> states;
  auto c = tq::async_client::open({.path = d.path()},
                                  [&](tq_async_state s, int) { states.push_back(s); });
  ASSERT_TRUE(c);
  // The callables below capture client by reference, so the move out of the result has to come
  // before they are made.
  tq::async_client client = std::move(*c);
  tq_error other = TQ_ERR_NONE;
  // Leaves the "slow" get unanswered, so it is still pending when the notification arrives and
  // only the close can end it.
  d.set_handler([](const Request &r) -> Replies {
    if (strcmp(r.pdu.field, "int") == 0) return typed_handler(r);
    return {};
  });
  ASSERT_TRUE(client.get<int32_t>("t", 0, "slow",
                                  [&](const tq::result<int32_t> &r) { other = r.error(); }));
  bool closed = false;
  ASSERT_TRUE(client.on_notify([&](std::string_view table, uint32_t, std::string_view) {
    EXPECT_EQ(table, "t");
    // This runs inside process, called from run_until, so the client has to survive being closed
    // while its own call is still on the stack.
    client.close();
    closed = true;
  }));
  ASSERT_TRUE(d.wait_packets(1));  // connected and accepted
  d.send(tqtest::notify_pdu("t", 0, "x"));
  ASSERT_TRUE(run_until(client, [&] { return closed; }));
  EXPECT_FALSE(client.is_open());
  EXPECT_EQ(other, TQ_ERR_SHUTDOWN);
  // The one state seen is the connect: a close made by the application is not reported as a
  // disconnect.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0], TQ_ASYNC_CONNECTED);
}

TEST(AsyncClient, OpenWithARequiredPeer) {
  FakeDaemon d;
  auto ok = tq::async_client::open({.path = d.path(), .peer_uid = static_cast<uint32_t>(getuid())});
  EXPECT_TRUE(ok.ok());
  // A peer with another uid gives TQ_ERR_ERROR, while a user name that cannot be resolved, as
  // below, gives TQ_ERR_INVALID.
  auto wrong =
      tq::async_client::open({.path = d.path(), .peer_uid = static_cast<uint32_t>(getuid()) + 1});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error(), TQ_ERR_ERROR);
  auto unknown = tq::async_client::open({.path = d.path(), .peer_user = "no-such-user-tq"});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), TQ_ERR_INVALID);
}

}  // namespace
