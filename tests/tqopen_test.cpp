// tq_open: options, the reason of a failure, the peer check against a
// listener of this user and an impostor run as another user, and the
// handle's request deadline against a daemon that never answers or answers
// late.

#include "tq_open.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stddef.h>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_daemon.h"
#include "support/impostor.h"
#include "support/listener.h"
#include "tq.h"
#include "tq_batch.h"

namespace {

// A user without a passwd entry gets the decimal id instead, so the by-name case of
// RequiredPeerThatMatchesOpens then repeats the by-number one.
std::string my_name() {
  const passwd *pw = getpwuid(getuid());
  return pw != nullptr ? pw->pw_name : std::to_string(getuid());
}

// Whether the accepted connection is closed by the client without a byte.
bool closed_unused(int conn) {
  char b[64];
  pollfd p = {conn, POLLIN, 0};
  // A connection still open and silent after 10 seconds gives false here, so the recv below cannot
  // hang the test.
  if (poll(&p, 1, 10000) != 1) return false;
  // Data queued before the close would come first, as a positive count; 0 means the end was
  // reached without any.
  return recv(conn, b, sizeof b, 0) == 0;
}

TEST(TqOpen, OptionsOfInitOpenTheDefaultHandle) {
  tqtest::TempListener l;
  tq_open_options o;
  tq_open_options_init(&o);
  // tq_open compares this size: FailuresTellWhy gets EINVAL for a record that is smaller or
  // larger.
  EXPECT_EQ(o.size, sizeof o);
  EXPECT_EQ(o.path, nullptr);
  EXPECT_EQ(o.peer_user, nullptr);
  EXPECT_EQ(o.peer_uid, TQ_OPEN_ANY_PEER);
  EXPECT_EQ(o.worker_stack_size, 0u);
  EXPECT_EQ(o.callback_stack_size, 0u);
  o.path = l.path().c_str();
  tq_open_status st;
  // No accept is needed for this to succeed: the connect completes as soon as the connection is in
  // the listener's queue.
  tq_handle *h = tq_open(&o, &st);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(st.outcome, TQ_OPEN_OK);
  EXPECT_EQ(st.error, TQ_ERR_NONE);
  EXPECT_EQ(st.sys_errno, 0);
  EXPECT_EQ(st.peer_uid, TQ_OPEN_ANY_PEER);  // no check asked for, nothing read
  tq_destroy(h);
}

// A required peer that is this user, by id, by name and by number.
TEST(TqOpen, RequiredPeerThatMatchesOpens) {
  tqtest::TempListener l;
  const std::string name = my_name(), number = std::to_string(getuid());
  // Each case sets just one of the two fields, since a name together with an id is refused with
  // EINVAL (see FailuresTellWhy).
  struct Case {
    const char *user;
    uint32_t uid;
  } cases[] = {{nullptr, static_cast<uint32_t>(getuid())},
               {name.c_str(), TQ_OPEN_ANY_PEER},
               {number.c_str(), TQ_OPEN_ANY_PEER}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.user != nullptr ? c.user : "by uid");
    tq_open_options o;
    tq_open_options_init(&o);
    o.path = l.path().c_str();
    o.peer_user = c.user;
    o.peer_uid = c.uid;
    tq_open_status st;
    tq_handle *h = tq_open(&o, &st);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(st.outcome, TQ_OPEN_OK);
    // With a check asked for, the id read from the connection is reported on success too.
    EXPECT_EQ(st.peer_uid, getuid());
    // Taking the connection out of the queue in each pass makes sure the next case accepts its
    // own.
    const int conn = l.accept_one();
    ASSERT_GE(conn, 0);
    tq_destroy(h);
    close(conn);
  }
}

TEST(TqOpen, WrongPeerClosesBeforeSendingAnything) {
  tqtest::TempListener l;
  tq_open_options o;
  tq_open_options_init(&o);
  o.path = l.path().c_str();
  // An id that differs from the listener's owner, 1 when run as root (0 + 1). Ids are compared as
  // numbers, so no account needs to have it.
  o.peer_uid = getuid() + 1;
  tq_open_status st;
  EXPECT_EQ(tq_open(&o, &st), nullptr);
  EXPECT_EQ(st.outcome, TQ_OPEN_WRONG_PEER);
  EXPECT_EQ(st.error, TQ_ERR_ERROR);
  EXPECT_EQ(st.sys_errno, EACCES);
  // The id that was found, not the one that was required.
  EXPECT_EQ(st.peer_uid, getuid());
  // The connect itself went through, so the connection is still queued here although the client
  // has already closed its end.
  const int conn = l.accept_one();
  ASSERT_GE(conn, 0);
  EXPECT_TRUE(closed_unused(conn));
  close(conn);
}

// Bad options and failed connects: nothing opened, and the reason.
TEST(TqOpen, FailuresTellWhy) {
  tqtest::TempListener l;
  const std::string missing = l.dir() + "/none", stale = l.dir() + "/stale";
  ASSERT_TRUE(tqtest::make_stale_socket(stale));
  const std::string too_long(200, 'x');
  struct Case {
    const char *what;
    const char *path;
    const char *user;
    uint32_t uid;
    uint32_t size;
    tq_error error;
    int sys_errno;
  } cases[] = {
      {"no daemon", missing.c_str(), nullptr, TQ_OPEN_ANY_PEER, 0, TQ_ERR_SHUTDOWN, ENOENT},
      {"stale socket", stale.c_str(), nullptr, TQ_OPEN_ANY_PEER, 0, TQ_ERR_SHUTDOWN, ECONNREFUSED},
      {"path too long", too_long.c_str(), nullptr, TQ_OPEN_ANY_PEER, 0, TQ_ERR_SHUTDOWN,
       ENAMETOOLONG},
      {"unknown user", l.path().c_str(), "no-such-user-tq", TQ_OPEN_ANY_PEER, 0, TQ_ERR_INVALID,
       ENOENT},
      {"empty user", l.path().c_str(), "", TQ_OPEN_ANY_PEER, 0, TQ_ERR_INVALID, ENOENT},
      {"user and uid", l.path().c_str(), "root", 0, 0, TQ_ERR_INVALID, EINVAL},
      {"smaller record", l.path().c_str(), nullptr, TQ_OPEN_ANY_PEER, 4, TQ_ERR_INVALID, EINVAL},
      {"larger record", l.path().c_str(), nullptr, TQ_OPEN_ANY_PEER,
       static_cast<uint32_t>(sizeof(tq_open_options) + 8), TQ_ERR_INVALID, EINVAL},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    tq_open_options o;
    tq_open_options_init(&o);
    if (c.size != 0) o.size = c.size;
    o.path = c.path;
    o.peer_user = c.user;
    o.peer_uid = c.uid;
    tq_open_status st;
    EXPECT_EQ(tq_open(&o, &st), nullptr);
    EXPECT_EQ(st.outcome, TQ_OPEN_FAILED);
    EXPECT_EQ(st.error, c.error);
    EXPECT_EQ(st.sys_errno, c.sys_errno);
    EXPECT_EQ(st.peer_uid, TQ_OPEN_ANY_PEER);
  }
  // A request deadline out of range.
  for (uint32_t ms : {TQ_OPEN_MAX_REQUEST_TIMEOUT_MS + 1, UINT32_MAX}) {
    SCOPED_TRACE(ms);
    tq_open_options o;
    tq_open_options_init(&o);
    o.path = l.path().c_str();
    o.request_timeout_ms = ms;
    tq_open_status st;
    EXPECT_EQ(tq_open(&o, &st), nullptr);
    EXPECT_EQ(st.outcome, TQ_OPEN_FAILED);
    EXPECT_EQ(st.error, TQ_ERR_INVALID);
    EXPECT_EQ(st.sys_errno, EINVAL);
  }
  // None of them reached the listener.
  EXPECT_EQ(l.accept_one(100), -1);
  // A NULL status is allowed.
  tq_open_options o;
  tq_open_options_init(&o);
  o.path = missing.c_str();
  EXPECT_EQ(tq_open(&o, nullptr), nullptr);
}

tq_handle *open_with_deadline(const std::string &path, uint32_t ms, uint32_t size) {
  tq_open_options o;
  tq_open_options_init(&o);
  o.size = size;
  o.path = path.c_str();
  o.request_timeout_ms = ms;
  return tq_open(&o, nullptr);
}

// A daemon that never answers: a get and a batch on a handle of 150 ms
// end with TQ_ERR_TIMEOUT once that deadline has passed, long before the
// library's 10 s.
TEST(TqOpen, RequestDeadlineEndsGetsAndBatches) {
  using namespace std::chrono;
  tqtest::FakeDaemon d;
  d.set_silent(true);
  tq_handle *h = open_with_deadline(d.path(), 150, sizeof(tq_open_options));
  ASSERT_NE(h, nullptr);
  char buf[16];
  auto t0 = steady_clock::now();
  EXPECT_EQ(tq_get_string(h, "t", 0, "f", buf, sizeof buf), TQ_ERR_TIMEOUT);
  auto took = steady_clock::now() - t0;
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 5s);  // not the library's 10 s

  tq_batch_op ops[3];
  memset(ops, 0, sizeof ops);
  int32_t v[3];
  for (int i = 0; i < 3; ++i) {
    ops[i].kind = TQ_BATCH_GET;
    ops[i].table = "t";
    ops[i].row = static_cast<uint32_t>(i);
    ops[i].field = "i";
    ops[i].type = TQ_TYPE_INT;
    ops[i].out = &v[i];
  }
  t0 = steady_clock::now();
  EXPECT_EQ(tq_batch_exec(h, ops, 3), TQ_ERR_TIMEOUT);
  took = steady_clock::now() - t0;
  for (const tq_batch_op &op : ops) EXPECT_EQ(op.result, TQ_ERR_TIMEOUT);
  EXPECT_GE(took, 140ms);
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(d.wait_packets(4));
  tq_destroy(h);
}

// A daemon that answers 1.5 s late, past the deadline of a handle of
// 150 ms by more than the engine's sweep interval (500 ms): answered on a
// handle of the default deadline (0, a record of the size before
// request_timeout_ms whatever lies past it, tq_init_ex) and of the largest
// one. The gets run at once, one thread each.
TEST(TqOpen, DefaultAndLargestDeadlineWaitForALateAnswer) {
  tqtest::FakeDaemon d;
  d.set_delay_ms(1500);
  const uint32_t full = sizeof(tq_open_options);
  const uint32_t older = offsetof(tq_open_options, request_timeout_ms);
  struct Case {
    const char *what;
    uint32_t ms, size;
    tq_error got;
  } cases[] = {{"zero", 0, full, TQ_ERR_UNKNOWN},
               {"older record", 150, older, TQ_ERR_UNKNOWN},
               {"largest", TQ_OPEN_MAX_REQUEST_TIMEOUT_MS, full, TQ_ERR_UNKNOWN},
               {"tq_init_ex", 0, 0, TQ_ERR_UNKNOWN}};
  std::vector<std::thread> gets;
  for (Case &c : cases) {
    gets.emplace_back([&d, &c] {
      tq_handle *h =
          c.size != 0 ? open_with_deadline(d.path(), c.ms, c.size) : tq_init_ex(d.path().c_str());
      if (h == nullptr) return;
      char buf[16];
      c.got = tq_get_string(h, "t", 0, "f", buf, sizeof buf);
      tq_destroy(h);
    });
  }
  for (std::thread &t : gets) t.join();
  for (const Case &c : cases) EXPECT_EQ(c.got, TQ_ERR_NONE) << c.what;
}

// A process of another user listening at the path: refused when this user
// is required, accepted only when its own user is.
TEST(TqOpen, ImpostorOfAnotherUserIsRefused) {
  uid_t uid;
  gid_t gid;
  // The second user's ids come from here; without one the test cannot tell the two listeners apart
  // and is skipped.
  if (!tqtest::other_user(&uid, &gid)) GTEST_SKIP() << tqtest::kNeedRoot;
  const std::string dir = tqtest::open_temp_dir("tqopen-imp");
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "/sock";
  {
    // Each impostor has its own block, so this one is gone before the next listens at the same
    // path.
    tqtest::Impostor imp(path);
    ASSERT_TRUE(imp.ready());
    tq_open_options o;
    tq_open_options_init(&o);
    o.path = path.c_str();
    o.peer_user = "root";
    tq_open_status st;
    EXPECT_EQ(tq_open(&o, &st), nullptr);
    EXPECT_EQ(st.outcome, TQ_OPEN_WRONG_PEER);
    EXPECT_EQ(st.peer_uid, uid);
    // The refusal comes before the first byte, so the other user's process learns nothing from the
    // client.
    EXPECT_EQ(imp.bytes_received(), 0);
  }
  {
    tqtest::Impostor imp(path);
    ASSERT_TRUE(imp.ready());
    tq_open_options o;
    tq_open_options_init(&o);
    o.path = path.c_str();
    o.peer_user = "nobody";
    tq_open_status st;
    tq_handle *h = tq_open(&o, &st);
    ASSERT_NE(h, nullptr);
    // Ties the name to the id: "nobody" has to resolve to the user the impostor runs as.
    EXPECT_EQ(st.peer_uid, uid);
    tq_destroy(h);
  }
  // rmdir removes only an empty directory, so it comes after the last impostor has gone out of
  // scope.
  rmdir(dir.c_str());
}

}  // namespace
