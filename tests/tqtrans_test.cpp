// Tests of the transaction engine: the ordering, the expiry visitor, the
// control pipe, and the worker driven through a socket pair that stands for
// the daemon.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/pdus.h"
#include "support/thread_probe.h"
#include "support/wait.h"
#include "tq.h"
#include "trans/tqtrans_int.h"

namespace {

using namespace std::chrono_literals;
constexpr auto kWait = 5s;

// ---- ordering ---------------------------------------------------------------

int sign(int v) {
  return (v > 0) - (v < 0);
}

TEST(TqtransCompare, OrdersByKindThenWrappingCookie) {
  struct Case {
    uint32_t kind_a, cookie_a, kind_b, cookie_b;
    int expected;
  } cases[] = {
      {3, 10, 3, 10, 0},           // same entry
      {3, 10, 3, 12, -1},          // cookie decides within a kind
      {3, 12, 3, 10, 1},           //
      {1, 500, 3, 10, -1},         // kind decides first
      {5, 10, 3, 500, 1},          //
      {3, 0xFFFFFFFEu, 3, 2, -1},  // just below the wrap sorts before after it
      {3, 2, 3, 0xFFFFFFFEu, 1},   //
      {3, 0x7FFFFFFFu, 3, 0x80000000u, -1},
  };
  for (const Case &c : cases) {
    tq_transaction a{}, b{};
    a.rsp_kind = c.kind_a;
    a.cookie = c.cookie_a;
    b.rsp_kind = c.kind_b;
    b.cookie = c.cookie_b;
    const tq_transaction *pa = &a, *pb = &b;
    EXPECT_EQ(sign(tqtrans_compare(&pa, &pb)), c.expected)
        << c.kind_a << "/" << c.cookie_a << " vs " << c.kind_b << "/" << c.cookie_b;
  }
}

// ---- expiry visitor -----------------------------------------------------------

TEST(TqtransExpiredVisit, SignedDifferenceDecides) {
  // Offsets from now. Together they catch an unsigned "deadline < now" test
  // whatever the clock reads, since some of them wrap the 32-bit sum.
  struct Case {
    int64_t offset;
    bool passed;
  } cases[] = {
      {-1, true},          {1, false},          {-1000, true},       {1000, false},
      {-0x10000000, true}, {0x10000000, false}, {-0x70000000, true}, {0x70000000, false},
      {-0x7FFFF000, true}, {0x7FFFF000, false},
  };
  for (const Case &c : cases) {
    tq_transaction t{};
    t.deadline = static_cast<uint32_t>(tq_nowms()) + static_cast<uint32_t>(c.offset);
    tq_transaction *found = nullptr;
    tqtrans_expired_visit(&t, 0, &found);
    EXPECT_EQ(found == &t, c.passed) << "offset " << c.offset;
  }
}

TEST(TqtransExpiredVisit, DeadlineEqualToNowHasNotPassed) {
  // Only a run in which the clock did not move is conclusive; one comes
  // within a few tries.
  int conclusive = 0;
  for (int i = 0; i < 1000 && conclusive < 20; i++) {
    tq_transaction t{};
    int32_t before = tq_nowms();
    t.deadline = static_cast<uint32_t>(before);
    tq_transaction *found = nullptr;
    tqtrans_expired_visit(&t, 0, &found);
    if (tq_nowms() != before) continue;
    conclusive++;
    EXPECT_EQ(found, nullptr);
  }
  EXPECT_GT(conclusive, 0);
}

TEST(TqtransExpiredVisit, KeepsTheFirstFound) {
  tq_transaction first{}, second{};
  uint32_t now = static_cast<uint32_t>(tq_nowms());
  first.deadline = now - 100;
  second.deadline = now - 200;
  tq_transaction *found = nullptr;
  tqtrans_expired_visit(&first, 0, &found);
  tqtrans_expired_visit(&second, 1, &found);
  EXPECT_EQ(found, &first);
}

// ---- recording transactions ---------------------------------------------------

struct Event {
  std::string what;  // "complete", "err", "release", "ntf"
  int id = -1;
  int status = -1;
  bool has_pdu = false;
  uint32_t kind = 0, cookie = 0;
  uint8_t result = 0;
  std::string table, field;
  uint32_t row = 0;
  bool on_caller_thread = false;
};

class Recorder {
 public:
  void push(Event e) {
    std::lock_guard<std::mutex> g(m_);
    events_.push_back(std::move(e));
    cv_.notify_all();
  }
  // Waits until at least n events are logged; returns a copy of the log.
  std::vector<Event> wait_for(size_t n) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait_for(g, kWait, [&] { return events_.size() >= n; });
    return events_;
  }
  std::vector<Event> snapshot() {
    std::lock_guard<std::mutex> g(m_);
    return events_;
  }
  void clear() {
    std::lock_guard<std::mutex> g(m_);
    events_.clear();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Event> events_;
};

// A one-shot gate a completion can wait on, to hold the worker busy.
class Gate {
 public:
  void enter_and_wait() {
    std::unique_lock<std::mutex> g(m_);
    entered_ = true;
    cv_.notify_all();
    cv_.wait_for(g, kWait, [&] { return open_; });
  }
  bool wait_entered() {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, kWait, [&] { return entered_; });
  }
  void open() {
    std::lock_guard<std::mutex> g(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool entered_ = false, open_ = false;
};

struct TestTx {
  tq_transaction hdr;
  int id;
  Recorder *rec;
  Gate *gate;  // held in the completion when set
};

void tx_complete(int status, const muxdx_pdu *pdu, void *arg) {
  TestTx *tx = static_cast<TestTx *>(arg);
  Event e;
  e.what = "complete";
  e.id = tx->id;
  e.status = status;
  if (pdu != nullptr) {
    e.has_pdu = true;
    e.kind = pdu->kind;
    e.cookie = pdu->cookie;
    e.result = pdu->result;
  }
  Gate *gate = tx->gate;
  tx->rec->push(e);
  if (gate != nullptr) gate->enter_and_wait();
}

// Ids of the "complete" events, with their statuses.
std::vector<std::pair<int, int>> completions(const std::vector<Event> &log) {
  std::vector<std::pair<int, int>> out;
  for (const Event &e : log)
    if (e.what == "complete") out.emplace_back(e.id, e.status);
  return out;
}

using Done = std::vector<std::pair<int, int>>;

// Transactions for the tests of the engine, each completing into rec_.
class TxFixture : public ::testing::Test {
 protected:
  static constexpr int kMaxTx = 400;

  // Transaction `id`, reset: its key, a completion that records into rec_
  // and, with a gate, then holds the worker there.
  TestTx *Tx(int id, uint32_t rsp_kind, uint32_t cookie, Gate *gate = nullptr) {
    TestTx *tx = &tx_[id];
    memset(&tx->hdr, 0, sizeof tx->hdr);
    tx->hdr.cookie = cookie;
    tx->hdr.rsp_kind = rsp_kind;
    tx->hdr.complete_fn = tx_complete;
    tx->hdr.complete_arg = tx;
    tx->id = id;
    tx->rec = &rec_;
    tx->gate = gate;
    return tx;
  }

  Recorder rec_;
  TestTx tx_[kMaxTx];
};

// ---- the engine with a fake daemon and a fake owner -----------------------------

class Engine : public TxFixture {
 protected:
  // with_flush also installs a flush hook that logs a "flush" event.
  void Start(bool with_ntf = true, bool with_flush = false) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    client_ = sv[0];
    peer_ = sv[1];
    caller_ = std::this_thread::get_id();
    tq_refcnt_init(&ref_, &Engine::Release, this);
    memset(&ctx_, 0, sizeof ctx_);
    if (with_ntf) {
      ctx_.ntf_fn = &Engine::Forward;
      ctx_.ntf_arg = this;
    }
    // Garbage where the flush hook lives: tqtrans_init must clear it.
    memset(&ctx_.ntf_flush, 0xa5, sizeof ctx_.ntf_flush);
    if (with_flush) {
      ASSERT_EQ(tqtrans_init_flush(&ctx_, client_, &ref_, &Engine::Flush, nullptr), &ctx_);
    } else {
      ASSERT_EQ(tqtrans_init(&ctx_, client_, &ref_), &ctx_);
    }
    started_ = true;
  }

  void TearDown() override {
    if (started_) {
      if (!owner_dropped_) {
        tqtrans_terminate(&ctx_);
        DropOwner();
      }
      WaitReleased();
    }
    if (peer_ >= 0) close(peer_);
  }

  static void Release(void *arg) {
    Engine *self = static_cast<Engine *>(arg);
    Event e;
    e.what = "release";
    e.on_caller_thread = std::this_thread::get_id() == self->caller_;
    e.status = tqtrans_finalize(&self->ctx_);
    self->rec_.push(e);
    std::lock_guard<std::mutex> g(self->rel_m_);
    self->released_ = true;
    self->rel_cv_.notify_all();
  }

  static int Forward(const char *table, uint32_t row, const char *field, void *arg) {
    Engine *self = static_cast<Engine *>(arg);
    Event e;
    e.what = "ntf";
    e.table = table;
    e.row = row;
    e.field = field;
    self->rec_.push(e);
    return 0;
  }

  static void Flush(void *arg) {
    Engine *self = static_cast<Engine *>(arg);
    Event e;
    e.what = "flush";
    self->rec_.push(e);
  }

  static void ErrCb(void *arg) {
    Engine *self = static_cast<Engine *>(arg);
    Event e;
    e.what = "err";
    self->rec_.push(e);
  }

  void DropOwner() {
    owner_dropped_ = true;
    tq_refcnt_dec(&ref_);
  }

  bool WaitReleased() {
    std::unique_lock<std::mutex> g(rel_m_);
    return rel_cv_.wait_for(g, kWait, [&] { return released_; });
  }

  // Waits until the worker has dropped its reference (the owner still holds
  // its own).
  bool WaitWorkerEnded() {
    return tqtest::wait_until([&] { return tq_atomic_adj(&ref_.count, 0) == 1; }, kWait);
  }

  void Add(TestTx *tx, uint32_t timeout_ms = 10000) {
    ASSERT_EQ(tqtrans_add_transaction(&ctx_, &tx->hdr, timeout_ms), TQ_ERR_NONE);
  }

  // Queues an ADD with a hand-set deadline, past the deadline computation of
  // tqtrans_add_transaction.
  void AddWithDeadline(TestTx *tx, uint32_t deadline) {
    tx->hdr.deadline = deadline;
    tqtrans_cmd cmd;
    memset(&cmd, 0, sizeof cmd);
    cmd.cmd = TQTRANS_CMD_ADD;
    cmd.trans = &tx->hdr;
    ASSERT_EQ(tqtrans_pipe_write(&cmd, ctx_.ctl_wr), 0);
  }

  void Respond(uint32_t kind, uint32_t cookie, uint8_t result = 0) {
    muxdx_pdu pdu = tqtest::make_pdu(kind);
    pdu.cookie = cookie;
    pdu.result = result;
    ASSERT_EQ(tq_send_pdu(peer_, &pdu), 0);
  }

  void Notify(const char *table, uint32_t row, const char *field) {
    const muxdx_pdu pdu = tqtest::notify_pdu(table, row, field);
    ASSERT_EQ(tq_send_pdu(peer_, &pdu), 0);
  }

  static uint32_t Now() { return static_cast<uint32_t>(tq_nowms()); }

  tqtrans_ctx ctx_;
  tq_refcnt ref_;
  int client_ = -1, peer_ = -1;
  bool started_ = false, owner_dropped_ = false;
  std::thread::id caller_;
  std::mutex rel_m_;
  std::condition_variable rel_cv_;
  bool released_ = false;
};

TEST_F(Engine, MatchesByKindAndCookieOnly) {
  Start();
  Add(Tx(0, MUXDX_PDU_GET_RSP, 10));
  Add(Tx(1, MUXDX_PDU_SET_RSP, 12));
  Respond(MUXDX_PDU_GET_RSP, 12);  // kind of one, cookie of the other
  Respond(MUXDX_PDU_SET_RSP, 10);
  Respond(MUXDX_PDU_GET_RSP, 14);  // matches nothing
  Respond(MUXDX_PDU_GET_RSP, 10, MUXDX_RES_TYPE);
  Respond(MUXDX_PDU_SET_RSP, 12);
  auto log = rec_.wait_for(2);
  EXPECT_EQ(completions(log), (Done{{0, TQTRANS_DONE}, {1, TQTRANS_DONE}}));
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].has_pdu);
  EXPECT_EQ(log[0].kind, uint32_t{MUXDX_PDU_GET_RSP});
  EXPECT_EQ(log[0].cookie, 10u);
  EXPECT_EQ(log[0].result, MUXDX_RES_TYPE);
  EXPECT_EQ(log[1].cookie, 12u);
  // A second response to a completed transaction is dropped.
  Respond(MUXDX_PDU_GET_RSP, 10);
  Add(Tx(2, MUXDX_PDU_LOCK_RSP, 16));
  Respond(MUXDX_PDU_LOCK_RSP, 16);
  log = rec_.wait_for(3);
  EXPECT_EQ(completions(log), (Done{{0, 0}, {1, 0}, {2, TQTRANS_DONE}}));
}

TEST_F(Engine, LateResponseBeforeTheSweepCompletesDone) {
  Start();
  Gate gate;
  Add(Tx(0, MUXDX_PDU_GET_RSP, 10, &gate));
  Respond(MUXDX_PDU_GET_RSP, 10);
  ASSERT_TRUE(gate.wait_entered());
  // While the worker is held, queue a response and the ADD of its already
  // expired transaction; the command goes first, and no quiet tick comes
  // between them.
  Respond(MUXDX_PDU_GET_RSP, 20);
  AddWithDeadline(Tx(1, MUXDX_PDU_GET_RSP, 20), Now() - 1000);
  gate.open();
  auto log = rec_.wait_for(2);
  EXPECT_EQ(completions(log), (Done{{0, TQTRANS_DONE}, {1, TQTRANS_DONE}}));
}

TEST_F(Engine, ResponseAfterTheSweepIsDropped) {
  Start();
  AddWithDeadline(Tx(0, MUXDX_PDU_GET_RSP, 20), Now() - 1000);
  auto log = rec_.wait_for(1);
  EXPECT_EQ(completions(log), (Done{{0, TQTRANS_TIMEOUT}}));
  Respond(MUXDX_PDU_GET_RSP, 20);
  Add(Tx(1, MUXDX_PDU_GET_RSP, 22));
  Respond(MUXDX_PDU_GET_RSP, 22);
  log = rec_.wait_for(2);
  EXPECT_EQ(completions(log), (Done{{0, TQTRANS_TIMEOUT}, {1, TQTRANS_DONE}}));
}

TEST_F(Engine, ExpiresAllPassedInOrderAcrossTheWrap) {
  Start();
  // The worker sweeps at the end of the pass that added a passed deadline;
  // a completion held in a gate keeps it in one pass while all six ADDs
  // are queued, so that the next pass takes them together.
  Gate gate;
  Add(Tx(6, MUXDX_PDU_GET_RSP, 100, &gate));
  Respond(MUXDX_PDU_GET_RSP, 100);
  ASSERT_TRUE(gate.wait_entered());
  uint32_t now = Now();
  // Added out of order. Id 3 lies past the 32-bit wrap and has passed by
  // signed difference; id 5 is far ahead and stays pending.
  AddWithDeadline(Tx(4, MUXDX_PDU_SET_RSP, 2), now - 10);
  AddWithDeadline(Tx(1, MUXDX_PDU_GET_RSP, 2), now - 5000);
  AddWithDeadline(Tx(3, MUXDX_PDU_SET_RSP, 0xFFFFFFFEu), now + 0xC0000000u);
  AddWithDeadline(Tx(5, MUXDX_PDU_SET_RSP, 8), now + 0x7FFFFFF0u);
  AddWithDeadline(Tx(0, MUXDX_PDU_GET_RSP, 0xFFFFFFF0u), now - 1);
  AddWithDeadline(Tx(2, MUXDX_PDU_LOCK_RSP, 4), now - 2);
  gate.open();
  auto log = rec_.wait_for(6);
  EXPECT_EQ(completions(log), (Done{{6, TQTRANS_DONE},
                                    {0, TQTRANS_TIMEOUT},
                                    {1, TQTRANS_TIMEOUT},
                                    {3, TQTRANS_TIMEOUT},
                                    {4, TQTRANS_TIMEOUT},
                                    {2, TQTRANS_TIMEOUT}}));
  // The one ahead is still pending and ends at the stop.
  tqtrans_terminate(&ctx_);
  log = rec_.wait_for(7);
  ASSERT_EQ(completions(log).size(), 7u);
  EXPECT_EQ(completions(log).back(), std::make_pair(5, TQTRANS_SHUTDOWN));
}

TEST_F(Engine, ExpiresUnderASteadyStreamOfNotifications) {
  Start(false);  // no forwarder: only completions are logged
  Add(Tx(0, MUXDX_PDU_GET_RSP, 10), 200);
  // A notification every 100 ms: no single wait of the worker ever lasts a
  // whole tick.
  std::atomic<bool> stop{false};
  std::thread stream([&] {
    while (!stop) {
      Notify("t", 1, "f");
      std::this_thread::sleep_for(100ms);
    }
  });
  auto log = rec_.wait_for(1);
  stop = true;
  stream.join();
  EXPECT_EQ(completions(log), (Done{{0, TQTRANS_TIMEOUT}}));
}

TEST_F(Engine, DeadlineCountsFromTheAddCall) {
  Start();
  uint32_t before = Now();
  Add(Tx(0, MUXDX_PDU_GET_RSP, 10), 10000);
  uint32_t after = Now();
  uint32_t d = tx_[0].hdr.deadline;
  EXPECT_GE(static_cast<int32_t>(d - (before + 10000)), 0);
  EXPECT_LE(static_cast<int32_t>(d - (after + 10000)), 0);
}

TEST_F(Engine, CommandBeforeResponseWhenBothAreReady) {
  Start();
  Gate gate;
  Add(Tx(0, MUXDX_PDU_GET_RSP, 10, &gate));
  Respond(MUXDX_PDU_GET_RSP, 10);
  ASSERT_TRUE(gate.wait_entered());
  // The worker is inside a completion: the response and the ADD of its
  // transaction are both ready when it next looks.
  Respond(MUXDX_PDU_GET_RSP, 12);
  Add(Tx(1, MUXDX_PDU_GET_RSP, 12));
  gate.open();
  auto log = rec_.wait_for(2);
  EXPECT_EQ(completions(log), (Done{{0, TQTRANS_DONE}, {1, TQTRANS_DONE}}));
}

TEST_F(Engine, StopCompletesPendingInOrderWithoutErrorCallback) {
  Start();
  tqtrans_set_err_cb(&ctx_, &Engine::ErrCb, this);
  Add(Tx(2, MUXDX_PDU_SET_RSP, 10));
  Add(Tx(1, MUXDX_PDU_GET_RSP, 30));
  Add(Tx(0, MUXDX_PDU_GET_RSP, 0xFFFFFFFEu));
  Add(Tx(3, MUXDX_PDU_LOCK_RSP, 4));
  // The owner lets go first, so the worker's drop is the last one.
  DropOwner();
  EXPECT_EQ(tqtrans_terminate(&ctx_), 0);
  ASSERT_TRUE(WaitReleased());
  auto log = rec_.snapshot();
  EXPECT_EQ(completions(log), (Done{{0, TQTRANS_SHUTDOWN},
                                    {1, TQTRANS_SHUTDOWN},
                                    {2, TQTRANS_SHUTDOWN},
                                    {3, TQTRANS_SHUTDOWN}}));
  ASSERT_EQ(log.size(), 5u);  // no "err"
  EXPECT_EQ(log.back().what, "release");
  EXPECT_FALSE(log.back().on_caller_thread);
  EXPECT_EQ(log.back().status, 0);  // tqtrans_finalize
}

TEST_F(Engine, ConnectionLossCompletesPendingThenCallsErrorCallbackOnce) {
  Start();
  tqtrans_set_err_cb(&ctx_, &Engine::ErrCb, this);
  Add(Tx(1, MUXDX_PDU_SET_RSP, 10));
  Add(Tx(0, MUXDX_PDU_GET_RSP, 12));
  DropOwner();
  close(peer_);
  peer_ = -1;
  ASSERT_TRUE(WaitReleased());
  auto log = rec_.snapshot();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(completions(log), (Done{{0, TQTRANS_SHUTDOWN}, {1, TQTRANS_SHUTDOWN}}));
  EXPECT_EQ(log[2].what, "err");
  EXPECT_EQ(log[3].what, "release");
  EXPECT_FALSE(log[3].on_caller_thread);
}

TEST_F(Engine, ConnectionLossWithoutErrorCallback) {
  Start();
  tqtrans_set_err_cb(&ctx_, &Engine::ErrCb, this);
  tqtrans_set_err_cb(&ctx_, nullptr, nullptr);  // removed again
  Add(Tx(0, MUXDX_PDU_GET_RSP, 12));
  close(peer_);
  peer_ = -1;
  ASSERT_TRUE(WaitWorkerEnded());
  EXPECT_EQ(ctx_.sock, -1);
  auto log = rec_.snapshot();
  EXPECT_EQ(completions(log), (Done{{0, TQTRANS_SHUTDOWN}}));
  EXPECT_EQ(log.size(), 1u);
  // Calls after the loss are refused.
  EXPECT_EQ(tqtrans_add_transaction(&ctx_, &Tx(1, MUXDX_PDU_GET_RSP, 14)->hdr, 100),
            TQ_ERR_SHUTDOWN);
}

TEST_F(Engine, CommandsQueuedBeforeTheStopTakeEffectInTheDrain) {
  Start();
  Gate gate;
  Add(Tx(0, MUXDX_PDU_GET_RSP, 10, &gate));
  Respond(MUXDX_PDU_GET_RSP, 10);
  ASSERT_TRUE(gate.wait_entered());
  // Queued while the worker is held; the pipe holds all of them.
  Add(Tx(1, MUXDX_PDU_GET_RSP, 20));
  Add(Tx(2, MUXDX_PDU_GET_RSP, 22));
  ASSERT_EQ(tqtrans_cancel_transaction(&ctx_, &tx_[2].hdr), TQ_ERR_NONE);  // before the STOP
  EXPECT_EQ(tqtrans_terminate(&ctx_), 0);
  Add(Tx(3, MUXDX_PDU_SET_RSP, 24));                                       // in the drain
  ASSERT_EQ(tqtrans_cancel_transaction(&ctx_, &tx_[1].hdr), TQ_ERR_NONE);  // in the drain
  EXPECT_EQ(tqtrans_terminate(&ctx_), 0);                                  // ignored
  Add(Tx(4, MUXDX_PDU_GET_RSP, 26));                                       // in the drain
  gate.open();
  ASSERT_TRUE(WaitWorkerEnded());
  auto log = rec_.snapshot();
  EXPECT_EQ(completions(log), (Done{{0, TQTRANS_DONE},
                                    {2, TQTRANS_CANCELLED},
                                    {1, TQTRANS_CANCELLED},
                                    {4, TQTRANS_SHUTDOWN},
                                    {3, TQTRANS_SHUTDOWN}}));
  // A third STOP after the end is written and stays unread.
  EXPECT_EQ(tqtrans_terminate(&ctx_), 0);
}

// Starts fn on a detached thread with a small stack, so that hundreds of
// them fit in the address space of a 32-bit target however many are alive
// at once (on a loaded machine the early ones have not ended yet).
void start_detached(std::function<void()> fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
  ASSERT_EQ(pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED), 0);
  auto *f = new std::function<void()>(std::move(fn));
  pthread_t t;
  int rc = pthread_create(
      &t, &attr,
      [](void *p) -> void * {
        std::unique_ptr<std::function<void()>> run(static_cast<std::function<void()> *>(p));
        (*run)();
        return nullptr;
      },
      f);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete f;
  ASSERT_EQ(rc, 0) << strerror(rc);
}

TEST_F(Engine, StopWithAFullPipeAndManyAddersDoesNotHang) {
  Start();
  Gate gate;
  Add(Tx(0, MUXDX_PDU_GET_RSP, 10, &gate));
  Respond(MUXDX_PDU_GET_RSP, 10);
  ASSERT_TRUE(gate.wait_entered());
  ASSERT_EQ(tqtrans_terminate(&ctx_), 0);
  // More adders than the pipe holds (a few hundred records): one of them
  // blocks in its write while it holds the lock the stopping worker needs.
  constexpr int kAdders = 360;
  static_assert(kAdders < kMaxTx);
  std::mutex m;
  std::condition_variable cv;
  int finished = 0, accepted = 0;
  std::vector<std::atomic<long>> tids(kAdders);
  for (int i = 1; i <= kAdders; i++) {
    TestTx *tx = Tx(i, MUXDX_PDU_SET_RSP, 100 + 2 * i);
    start_detached([&, tx, i] {
      tids[i - 1].store(tqtest::current_tid());
      tq_error r = tqtrans_add_transaction(&ctx_, &tx->hdr, 10000);
      std::lock_guard<std::mutex> g(m);
      EXPECT_TRUE(r == TQ_ERR_NONE || r == TQ_ERR_SHUTDOWN) << r;
      accepted += r == TQ_ERR_NONE;
      finished++;
      cv.notify_all();
    });
  }
  // The pipe is full once every adder has either returned or sleeps (in
  // its write, or on the lock the blocked writer holds), twice running.
  int settled_rounds = 0;
  tqtest::wait_until([&] {
    int asleep = 0;
    for (auto &tid : tids) {
      const long t = tid.load();
      if (t == 0) return false;  // not started yet
      const tqtest::ThreadStat st = tqtest::thread_stat(t);
      asleep += st.alive && (st.state == 'S' || st.state == 'D');
    }
    std::lock_guard<std::mutex> g(m);
    settled_rounds = finished + asleep >= kAdders ? settled_rounds + 1 : 0;
    return settled_rounds >= 2;
  });
  gate.open();
  bool all;
  {
    std::unique_lock<std::mutex> g(m);
    all = cv.wait_for(g, kWait, [&] { return finished == kAdders; });
  }
  if (!all) {
    ADD_FAILURE() << "adders still blocked: the stop hangs";
    fflush(stdout);
    _exit(1);
  }
  ASSERT_TRUE(WaitWorkerEnded());
  // Every accepted transaction completed exactly once, at the stop.
  auto log = rec_.snapshot();
  auto done = completions(log);
  ASSERT_EQ(done.size(), static_cast<size_t>(1 + accepted));
  for (size_t i = 1; i < done.size(); i++) EXPECT_EQ(done[i].second, TQTRANS_SHUTDOWN);
}

TEST_F(Engine, CancelAfterCompletionChangesNothing) {
  Start();
  Add(Tx(0, MUXDX_PDU_GET_RSP, 10));
  Respond(MUXDX_PDU_GET_RSP, 10);
  // The answer is read before the expired one is added: nothing orders an
  // answer still in the socket against a command on the control pipe.
  ASSERT_EQ(completions(rec_.wait_for(1)), (Done{{0, TQTRANS_DONE}}));
  AddWithDeadline(Tx(1, MUXDX_PDU_GET_RSP, 12), Now() - 1);
  auto log = rec_.wait_for(2);
  ASSERT_EQ(completions(log), (Done{{0, TQTRANS_DONE}, {1, TQTRANS_TIMEOUT}}));
  EXPECT_EQ(tqtrans_cancel_transaction(&ctx_, &tx_[0].hdr), TQ_ERR_NONE);
  EXPECT_EQ(tqtrans_cancel_transaction(&ctx_, &tx_[1].hdr), TQ_ERR_NONE);
  Add(Tx(2, MUXDX_PDU_GET_RSP, 14));
  Respond(MUXDX_PDU_GET_RSP, 14);
  log = rec_.wait_for(3);
  EXPECT_EQ(completions(log), (Done{{0, TQTRANS_DONE}, {1, TQTRANS_TIMEOUT}, {2, TQTRANS_DONE}}));
}

TEST_F(Engine, AfterTheStopAddCancelAndSendAreRefused) {
  Start();
  muxdx_pdu pdu;
  memset(&pdu, 0, sizeof pdu);
  pdu.kind = MUXDX_PDU_LOCK;
  pdu.cookie = 10;
  snprintf(pdu.table, sizeof pdu.table, "t");
  // Before the stop a send goes out.
  ASSERT_EQ(tqtrans_send_pdu(&ctx_, &pdu), 0);
  char buf[512];
  EXPECT_GT(recv(peer_, buf, sizeof buf, MSG_DONTWAIT), 0);

  EXPECT_EQ(tqtrans_terminate(&ctx_), 0);
  ASSERT_TRUE(WaitWorkerEnded());
  EXPECT_EQ(ctx_.sock, -1);
  TestTx *tx = Tx(0, MUXDX_PDU_GET_RSP, 12);
  tx->hdr.deadline = 0xDEADBEEFu;
  EXPECT_EQ(tqtrans_add_transaction(&ctx_, &tx->hdr, 100), TQ_ERR_SHUTDOWN);
  EXPECT_EQ(tqtrans_cancel_transaction(&ctx_, &tx->hdr), TQ_ERR_SHUTDOWN);
  EXPECT_EQ(tx->hdr.deadline, 0xDEADBEEFu);
  EXPECT_EQ(tqtrans_terminate(&ctx_), 0);
  // A send after the stop writes nothing: the peer sees the end of the
  // connection, not a packet.
  EXPECT_NE(tqtrans_send_pdu(&ctx_, &pdu), 0);
  EXPECT_EQ(recv(peer_, buf, sizeof buf, MSG_DONTWAIT), 0);
  EXPECT_TRUE(rec_.snapshot().empty());
}

TEST_F(Engine, DuplicateKeyIsRejectedAndThePendingOneStays) {
  Start();
  Add(Tx(0, MUXDX_PDU_GET_RSP, 10));
  Add(Tx(1, MUXDX_PDU_GET_RSP, 10));
  auto log = rec_.wait_for(1);
  EXPECT_EQ(completions(log), (Done{{1, TQTRANS_REJECTED}}));
  // Cancelling the rejected one leaves the pending one with the same key.
  ASSERT_EQ(tqtrans_cancel_transaction(&ctx_, &tx_[1].hdr), TQ_ERR_NONE);
  Respond(MUXDX_PDU_GET_RSP, 10);
  log = rec_.wait_for(2);
  EXPECT_EQ(completions(log), (Done{{1, TQTRANS_REJECTED}, {0, TQTRANS_DONE}}));
}

TEST_F(Engine, SecondAddOfAPendingTransactionChangesNothing) {
  Start();
  Add(Tx(0, MUXDX_PDU_GET_RSP, 10));
  // A pass takes its commands before its packets, so once the worker has
  // forwarded a notification sent after the ADD, it has taken the ADD: the
  // second ADD below (which writes the deadline again) comes after the
  // worker read the transaction, not at the same time.
  Notify("t", 0, "f");
  rec_.wait_for(1);
  Add(&tx_[0]);  // the very same transaction again
  Respond(MUXDX_PDU_GET_RSP, 10);
  Add(Tx(1, MUXDX_PDU_GET_RSP, 12));
  Respond(MUXDX_PDU_GET_RSP, 12);
  auto log = rec_.wait_for(3);
  EXPECT_EQ(completions(log), (Done{{0, TQTRANS_DONE}, {1, TQTRANS_DONE}}));
  tqtrans_terminate(&ctx_);
  ASSERT_TRUE(WaitWorkerEnded());
  EXPECT_EQ(completions(rec_.snapshot()).size(), 2u);  // completed once each
}

// Completion that records and then frees its transaction, as a request's
// last reference does.
void tx_complete_and_free(int status, const muxdx_pdu *pdu, void *arg) {
  tx_complete(status, pdu, arg);
  free(arg);
}

TEST_F(Engine, CancelOfAReleasedTransactionReadsNothing) {
  Start();
  // The cancel reaches the worker only after the transaction's completion
  // has freed it; under the address sanitizer any read of it fails here.
  TestTx *heap = static_cast<TestTx *>(malloc(sizeof(TestTx)));
  ASSERT_NE(heap, nullptr);
  *heap = *Tx(0, MUXDX_PDU_GET_RSP, 10);
  heap->hdr.complete_fn = tx_complete_and_free;
  heap->hdr.complete_arg = heap;
  Add(heap);
  Add(Tx(1, MUXDX_PDU_GET_RSP, 12));  // pending, so a lookup would compare
  Respond(MUXDX_PDU_GET_RSP, 10);
  ASSERT_EQ(rec_.wait_for(1).size(), 1u);
  ASSERT_EQ(tqtrans_cancel_transaction(&ctx_, &heap->hdr), TQ_ERR_NONE);
  Respond(MUXDX_PDU_GET_RSP, 12);
  auto log = rec_.wait_for(2);
  EXPECT_EQ(completions(log), (Done{{0, TQTRANS_DONE}, {1, TQTRANS_DONE}}));
}

TEST_F(Engine, StopWakesASenderBlockedOnAStalledDaemon) {
  Start();
  Add(Tx(0, MUXDX_PDU_GET_RSP, 10));
  // The daemon reads nothing, so the sender soon blocks in its write.
  std::atomic<bool> sender_done{false};
  std::atomic<long> sender_tid{0};
  std::thread sender([&] {
    sender_tid.store(tqtest::current_tid());
    muxdx_pdu pdu;
    memset(&pdu, 0, sizeof pdu);
    pdu.kind = MUXDX_PDU_SET;
    pdu.cookie = 20;
    snprintf(pdu.table, sizeof pdu.table, "%s", std::string(63, 't').c_str());
    snprintf(pdu.field, sizeof pdu.field, "%s", std::string(63, 'f').c_str());
    pdu.value_type = TQ_TYPE_STRING;
    pdu.value_len = 200;
    memset(pdu.value, 'v', 200);
    while (tqtrans_send_pdu(&ctx_, &pdu) == 0) {
    }
    sender_done = true;
  });
  ASSERT_TRUE(tqtest::wait_until([&] { return sender_tid.load() != 0; }));
  EXPECT_TRUE(tqtest::wait_blocked(sender_tid.load())) << "the sender never blocked";
  ASSERT_FALSE(sender_done.load());
  EXPECT_EQ(tqtrans_terminate(&ctx_), 0);
  bool ended = WaitWorkerEnded();
  EXPECT_TRUE(ended) << "the stop waits forever for the blocked sender";
  if (!ended) {
    close(peer_);  // unblocks the sender
    peer_ = -1;
  }
  sender.join();
  EXPECT_EQ(completions(rec_.snapshot()), (Done{{0, TQTRANS_SHUTDOWN}}));
}

TEST_F(Engine, NotificationsGoToTheForwarderWithoutLookup) {
  for (bool with_ntf : {true, false}) {
    SCOPED_TRACE(with_ntf ? "forwarder installed" : "no forwarder");
    // A transaction a lookup of the notification (kind 10, cookie 0) would
    // find.
    Start(with_ntf);
    Add(Tx(0, MUXDX_PDU_NOTIFY, 0));
    Notify("ports", 7, "speed");
    Notify("sys", 0, "");
    Add(Tx(1, MUXDX_PDU_GET_RSP, 10));
    Respond(MUXDX_PDU_GET_RSP, 10);
    auto log = rec_.wait_for(with_ntf ? 3 : 1);
    EXPECT_EQ(completions(log), (Done{{1, TQTRANS_DONE}}));
    std::vector<Event> ntfs;
    for (const Event &e : log)
      if (e.what == "ntf") ntfs.push_back(e);
    if (with_ntf) {
      ASSERT_EQ(ntfs.size(), 2u);
      EXPECT_EQ(ntfs[0].table, "ports");
      EXPECT_EQ(ntfs[0].row, 7u);
      EXPECT_EQ(ntfs[0].field, "speed");
      EXPECT_EQ(ntfs[1].table, "sys");
      EXPECT_EQ(ntfs[1].row, 0u);
      EXPECT_EQ(ntfs[1].field, "");
    } else {
      EXPECT_TRUE(ntfs.empty());
    }
    tqtrans_terminate(&ctx_);
    DropOwner();
    ASSERT_TRUE(WaitReleased());
    log = rec_.snapshot();
    EXPECT_EQ(completions(log), (Done{{1, TQTRANS_DONE}, {0, TQTRANS_SHUTDOWN}}));
    // Fresh state for the next round.
    close(peer_);
    peer_ = -1;
    started_ = owner_dropped_ = released_ = false;
    rec_.clear();
  }
}

long g_worker_tid = 0;
void record_tid(int status, const muxdx_pdu *pdu, void *arg) {
  g_worker_tid = tqtest::current_tid();
  tx_complete(status, pdu, arg);
}

// How the worker is seen: every wake-up from a wait adds a voluntary
// context switch, and a worker that spins instead of waiting adds processor
// time. Each measure starts once the worker has settled asleep, so a slow
// or sanitized build that takes longer to get there changes nothing, and
// the counts do not depend on how fast the machine runs.
TEST_F(Engine, IdleWorkerSleepsWithoutTickOnlyWhilePendingIsEmpty) {
  using std::chrono::milliseconds;
  Start();
  TestTx *probe = Tx(0, MUXDX_PDU_GET_RSP, 10);
  probe->hdr.complete_fn = record_tid;
  Add(probe);
  Respond(MUXDX_PDU_GET_RSP, 10);
  ASSERT_EQ(rec_.wait_for(1).size(), 1u);
  const long tid = g_worker_tid;
  ASSERT_GT(tid, 0);

  // Nothing pending: across four tick lengths the worker neither wakes nor
  // runs. A worker that ticks anyway wakes four times; one that polls
  // without waiting uses the processor for most of the time.
  ASSERT_TRUE(tqtest::wait_blocked(tid)) << "the idle worker never went to sleep";
  const tqtest::ThreadStat idle0 = tqtest::thread_stat(tid);
  const auto window = milliseconds(4 * TQTRANS_TICK_MS);
  std::this_thread::sleep_for(window);  // what is watched for must not happen
  const tqtest::ThreadStat idle1 = tqtest::thread_stat(tid);
  const long ticks_per_s = sysconf(_SC_CLK_TCK);
  ASSERT_GE(idle0.voluntary, 0);
  EXPECT_EQ(idle1.voluntary, idle0.voluntary) << "the idle worker woke up";
  EXPECT_LE(idle1.cpu_ticks - idle0.cpu_ticks, ticks_per_s * window.count() / 1000 / 10)
      << "the idle worker ran for more than a tenth of the time";

  // Something pending: the same measure sees the ticks, each a whole tick
  // length after the one before, so three wake-ups take two tick lengths.
  // The limit only ends a test whose worker never ticks.
  Add(Tx(1, MUXDX_PDU_GET_RSP, 12), 60000);
  ASSERT_TRUE(tqtest::wait_blocked(tid)) << "the worker did not settle after the ADD";
  const long busy0 = tqtest::thread_stat(tid).voluntary;
  const auto busy_start = std::chrono::steady_clock::now();
  EXPECT_TRUE(tqtest::wait_until([&] { return tqtest::thread_stat(tid).voluntary - busy0 >= 3; },
                                 milliseconds(30 * TQTRANS_TICK_MS)))
      << "the worker does not tick while a transaction is pending";
  const auto took =
      std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - busy_start);
  EXPECT_GE(took.count(), TQTRANS_TICK_MS) << "the worker wakes more often than once a tick";
  EXPECT_EQ(completions(rec_.snapshot()), (Done{{0, TQTRANS_DONE}}));
}

// ---- control pipe without a worker ------------------------------------------

class Pipe : public TxFixture {
 protected:
  void SetUp() override {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, sv), 0);
    memset(&ctx_, 0, sizeof ctx_);
    ctx_.ctl_rd = sv[0];
    ctx_.ctl_wr = sv[1];
    ctx_.sock = 0;  // any descriptor: add and cancel only test it
    ctx_.pending = sortedSet_init(4, tqtrans_compare);
    ASSERT_NE(ctx_.pending, nullptr);
    pthread_mutex_init(&ctx_.lock, nullptr);
    tq_atomic_init(&ctx_.senders, 0);
  }
  void TearDown() override {
    if (ctx_.ctl_rd >= 0) close(ctx_.ctl_rd);
    if (ctx_.ctl_wr >= 0) close(ctx_.ctl_wr);
    sortedSet_destroy(ctx_.pending);
    pthread_mutex_destroy(&ctx_.lock);
  }
  void Write(uint32_t cmd, tq_transaction *t) {
    tqtrans_cmd rec;
    memset(&rec, 0, sizeof rec);
    rec.cmd = cmd;
    rec.trans = t;
    ASSERT_EQ(tqtrans_pipe_write(&rec, ctx_.ctl_wr), 0);
  }
  tqtrans_ctx ctx_;
};

TEST_F(Pipe, ReadExecutesOneCommandPerCall) {
  TestTx *a = Tx(0, MUXDX_PDU_GET_RSP, 10);
  Write(TQTRANS_CMD_ADD, &a->hdr);
  Write(7, &a->hdr);  // unknown command: nothing
  Write(TQTRANS_CMD_STOP, nullptr);
  Write(TQTRANS_CMD_CANCEL, &a->hdr);
  ASSERT_EQ(send(ctx_.ctl_wr, "abcd", 4, 0), 4);  // not a whole record: skipped
  Write(TQTRANS_CMD_CANCEL, &a->hdr);             // no longer pending

  EXPECT_EQ(tqtrans_pipe_read(&ctx_), 0);
  EXPECT_EQ(sortedSet_find(ctx_.pending, &a->hdr), &a->hdr);
  EXPECT_EQ(tqtrans_pipe_read(&ctx_), 0);
  EXPECT_EQ(sortedSet_len(ctx_.pending), 1u);
  EXPECT_EQ(tqtrans_pipe_read(&ctx_), 1);
  EXPECT_TRUE(rec_.snapshot().empty());
  EXPECT_EQ(tqtrans_pipe_read(&ctx_), 0);
  EXPECT_EQ(sortedSet_len(ctx_.pending), 0u);
  EXPECT_EQ(completions(rec_.snapshot()), (Done{{0, TQTRANS_CANCELLED}}));
  EXPECT_EQ(tqtrans_pipe_read(&ctx_), 0);  // the short one, then the CANCEL
  EXPECT_EQ(completions(rec_.snapshot()).size(), 1u);
  EXPECT_EQ(tqtrans_pipe_read(&ctx_), 2);
  EXPECT_EQ(tqtrans_pipe_read(&ctx_), 2);
}

TEST_F(Pipe, ShortRecordAloneReadsAsEmpty) {
  ASSERT_EQ(send(ctx_.ctl_wr, "ab", 2, 0), 2);
  EXPECT_EQ(tqtrans_pipe_read(&ctx_), 2);
}

TEST_F(Pipe, CompleteRemovesBeforeCalling) {
  TestTx *a = Tx(0, MUXDX_PDU_GET_RSP, 10);
  TestTx *b = Tx(1, MUXDX_PDU_GET_RSP, 12);
  ASSERT_EQ(sortedSet_add(ctx_.pending, &a->hdr), 0);
  ASSERT_EQ(sortedSet_add(ctx_.pending, &b->hdr), 0);
  tqtrans_complete(&ctx_, &a->hdr, TQTRANS_TIMEOUT, nullptr);
  EXPECT_EQ(sortedSet_len(ctx_.pending), 1u);
  EXPECT_EQ(sortedSet_first(ctx_.pending), &b->hdr);
  EXPECT_EQ(completions(rec_.snapshot()), (Done{{0, TQTRANS_TIMEOUT}}));
}

TEST_F(Pipe, FailedWriteIsReported) {
  close(ctx_.ctl_rd);
  ctx_.ctl_rd = -1;
  TestTx *a = Tx(0, MUXDX_PDU_GET_RSP, 10);
  EXPECT_EQ(tqtrans_add_transaction(&ctx_, &a->hdr, 100), TQ_ERR_UNKNOWN);
  EXPECT_EQ(tqtrans_cancel_transaction(&ctx_, &a->hdr), TQ_ERR_UNKNOWN);
  int err = tqtrans_terminate(&ctx_);
  EXPECT_NE(err, 0);
  EXPECT_NE(err, -1);  // an errno value
}

TEST_F(Pipe, RefusedWhenTheSocketIsGone) {
  ctx_.sock = -1;
  TestTx *a = Tx(0, MUXDX_PDU_GET_RSP, 10);
  a->hdr.deadline = 77;
  EXPECT_EQ(tqtrans_add_transaction(&ctx_, &a->hdr, 100), TQ_ERR_SHUTDOWN);
  EXPECT_EQ(tqtrans_cancel_transaction(&ctx_, &a->hdr), TQ_ERR_SHUTDOWN);
  EXPECT_EQ(a->hdr.deadline, 77u);
  EXPECT_EQ(tqtrans_pipe_read(&ctx_), 2);  // nothing was written
}

// ---- one pass takes a batch of packets --------------------------------------

// Packets 1 and 2 are both waiting when the worker next reads the socket,
// so one receive takes them together. While the completion of packet 1
// holds the worker, a command is written; it must take effect before
// packet 2 is handled, as it would if the packets were taken one per pass.
struct BetweenPacketsCase {
  const char *name;
  bool add_second_first;  // tx 2 is pending before its packet arrives
  uint32_t cmd;           // written between the packets, for tx 2 (or STOP)
  int second_status;      // how tx 2 completes
};

void PrintTo(const BetweenPacketsCase &c, std::ostream *os) {
  *os << c.name;
}

class EngineBatch : public Engine, public ::testing::WithParamInterface<BetweenPacketsCase> {};

TEST_P(EngineBatch, CommandBetweenTwoPacketsOfABatchGoesFirst) {
  const BetweenPacketsCase &c = GetParam();
  Start();
  Gate hold, between;
  Add(Tx(0, MUXDX_PDU_LOCK_RSP, 8, &hold));
  Respond(MUXDX_PDU_LOCK_RSP, 8);
  ASSERT_TRUE(hold.wait_entered());
  Add(Tx(1, MUXDX_PDU_GET_RSP, 10, &between));
  if (c.add_second_first) Add(Tx(2, MUXDX_PDU_GET_RSP, 12));
  Respond(MUXDX_PDU_GET_RSP, 10);
  Respond(MUXDX_PDU_GET_RSP, 12);
  hold.open();
  ASSERT_TRUE(between.wait_entered());
  switch (c.cmd) {
    case TQTRANS_CMD_ADD:
      Add(Tx(2, MUXDX_PDU_GET_RSP, 12));
      break;
    case TQTRANS_CMD_CANCEL:
      ASSERT_EQ(tqtrans_cancel_transaction(&ctx_, &tx_[2].hdr), TQ_ERR_NONE);
      break;
    default:
      ASSERT_EQ(tqtrans_terminate(&ctx_), 0);
      break;
  }
  between.open();
  auto log = rec_.wait_for(3);
  EXPECT_EQ(completions(log), (Done{{0, TQTRANS_DONE}, {1, TQTRANS_DONE}, {2, c.second_status}}));
}

INSTANTIATE_TEST_SUITE_P(
    Commands, EngineBatch,
    ::testing::Values(BetweenPacketsCase{"Cancel", true, TQTRANS_CMD_CANCEL, TQTRANS_CANCELLED},
                      BetweenPacketsCase{"Stop", true, TQTRANS_CMD_STOP, TQTRANS_SHUTDOWN},
                      BetweenPacketsCase{"Add", false, TQTRANS_CMD_ADD, TQTRANS_DONE}),
    [](const auto &info) { return std::string(info.param.name); });

// Notifications and a response that one pass takes together: the flush hook
// runs after the notifications that came before the response and before
// its completion, and again after the last notification, before the
// worker waits.
TEST_F(Engine, FlushHookRunsBeforeEachCompletionAndAfterEachPass) {
  Start(true, true);
  Gate hold;
  Add(Tx(0, MUXDX_PDU_LOCK_RSP, 8, &hold));
  Respond(MUXDX_PDU_LOCK_RSP, 8);
  ASSERT_TRUE(hold.wait_entered());
  Add(Tx(1, MUXDX_PDU_GET_RSP, 10));
  Add(Tx(2, MUXDX_PDU_GET_RSP, 12));
  Notify("t", 1, "a");
  Notify("t", 2, "b");
  Respond(MUXDX_PDU_GET_RSP, 10);
  Notify("t", 3, "c");
  Respond(MUXDX_PDU_GET_RSP, 12);
  Notify("t", 4, "d");
  hold.open();
  // Wait for the flush that follows the last notification.
  auto flushed_after_last = [](const std::vector<Event> &log) {
    bool seen = false;
    for (const Event &e : log) {
      if (e.what == "ntf" && e.row == 4) seen = true;
      if (seen && e.what == "flush") return true;
    }
    return false;
  };
  std::vector<Event> log = rec_.snapshot();
  const auto until = std::chrono::steady_clock::now() + kWait;
  while (!flushed_after_last(log) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
    log = rec_.snapshot();
  }
  // Replay the log: no completion may find a notification unflushed.
  std::vector<uint32_t> rows;
  bool unflushed = false;
  for (const Event &e : log) {
    if (e.what == "ntf") {
      rows.push_back(e.row);
      unflushed = true;
    } else if (e.what == "flush") {
      unflushed = false;
    } else if (e.what == "complete") {
      EXPECT_FALSE(unflushed) << "completion of " << e.id << " before the flush";
    }
  }
  EXPECT_FALSE(unflushed) << "the last notification was never flushed";
  EXPECT_EQ(rows, (std::vector<uint32_t>{1, 2, 3, 4}));
  EXPECT_EQ(completions(log), (Done{{0, TQTRANS_DONE}, {1, TQTRANS_DONE}, {2, TQTRANS_DONE}}));
}

// ---- deadlines under a flood, on the test's clock ----------------------------

// The engine reads its time from a clock of the test's that moves 20 ms
// on at each reading; with a flood, each reading also puts one more packet
// on the socket, so that the worker finds a packet waiting at every wait.
class EngineClock : public Engine {
 protected:
  void SetUp() override {
    clock_.now = &EngineClock::Tick;
    clock_.arg = this;
    tqtrans_set_clock(&clock_);
  }
  void TearDown() override {
    Engine::TearDown();  // the worker has ended: nothing reads the clock
    tqtrans_set_clock(nullptr);
  }

  static uint32_t Tick(void *arg) {
    EngineClock *self = static_cast<EngineClock *>(arg);
    const int peer = self->flood_peer_.load();
    if (peer >= 0)
      (void)send(peer, self->packet_.data(), self->packet_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    return self->now_.fetch_add(20) + 20;
  }

  // Starts the flood of packet p: from now on no pass is ever quiet.
  void Flood(const muxdx_pdu &p) {
    packet_ = tqtest::encode(p);
    flood_peer_ = peer_;
    (void)Tick(this);  // a packet waits before the first wait with a deadline
  }

  tqtrans_clock clock_{};
  tqtest::Bytes packet_;
  std::atomic<uint32_t> now_{0xFFFFFF00u};  // deadlines lie past the wrap
  std::atomic<int> flood_peer_{-1};
};

// A silent daemon: the wait runs out, and that quiet pass sweeps.
TEST_F(EngineClock, AQuietPassSweeps) {
  Start();
  Add(Tx(0, MUXDX_PDU_GET_RSP, 10), 100);
  auto log = rec_.wait_for(1);
  EXPECT_EQ(completions(log), (Done{{0, TQTRANS_TIMEOUT}}));
}

// The daemon keeps the socket busy and never answers: the deadline must
// still be kept, and an earlier deadline added after a later one counts.
enum class FloodKind { kNotifications, kUnknownCookies };

void PrintTo(FloodKind k, std::ostream *os) {
  *os << (k == FloodKind::kNotifications ? "Notifications" : "UnknownCookies");
}

class EngineFlood : public EngineClock, public ::testing::WithParamInterface<FloodKind> {
 protected:
  void StartFlood() {
    Start(false);  // no forwarder: only completions are logged
    muxdx_pdu p;
    if (GetParam() == FloodKind::kNotifications) {
      p = tqtest::notify_pdu("t", 1, "f");
    } else {
      p = tqtest::make_pdu(MUXDX_PDU_GET_RSP);
      p.cookie = 99;  // nobody's
    }
    Flood(p);
  }
};

TEST_P(EngineFlood, DeadlineIsKeptWhileTheSocketIsNeverIdle) {
  StartFlood();
  const uint32_t before = now_.load();
  Add(Tx(0, MUXDX_PDU_GET_RSP, 10), 400);
  const uint32_t after = now_.load();
  auto log = rec_.wait_for(1);
  flood_peer_ = -1;
  EXPECT_EQ(completions(log), (Done{{0, TQTRANS_TIMEOUT}}));
  // The deadline counts from a reading of the test's clock during the add
  // (the worker reads it too, meanwhile).
  const uint32_t read_at = tx_[0].hdr.deadline - 400;
  EXPECT_GT(static_cast<int32_t>(read_at - before), 0);
  EXPECT_LE(static_cast<int32_t>(read_at - after), 0);
}

TEST_P(EngineFlood, AnEarlierDeadlineAddedLaterIsKept) {
  StartFlood();
  Add(Tx(0, MUXDX_PDU_GET_RSP, 10), 0x70000000u);  // far beyond the test
  Add(Tx(1, MUXDX_PDU_GET_RSP, 12), 400);
  auto log = rec_.wait_for(1);
  flood_peer_ = -1;
  EXPECT_EQ(completions(log), (Done{{1, TQTRANS_TIMEOUT}}));
  tqtrans_terminate(&ctx_);
  log = rec_.wait_for(2);
  EXPECT_EQ(completions(log), (Done{{1, TQTRANS_TIMEOUT}, {0, TQTRANS_SHUTDOWN}}));
}

INSTANTIATE_TEST_SUITE_P(Floods, EngineFlood,
                         ::testing::Values(FloodKind::kNotifications, FloodKind::kUnknownCookies),
                         [](const auto &info) {
                           return std::string(info.param == FloodKind::kNotifications
                                                  ? "Notifications"
                                                  : "UnknownCookies");
                         });

// ---- a reset with answers queued, on both receive paths -----------------------

// The daemon answers two requests and closes while a request of ours is
// still unread on its side; Linux reports the reset to the next receive
// ahead of the two answers. The worker is held in a completion meanwhile,
// so the reset is surely read first. Both receive paths (the packet batch,
// and one packet per receive when the batch area cannot be mapped) read on
// to the end: the answered transactions complete DONE, the other one at the
// stop, then the error callback runs.
class EngineReset : public Engine, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override { tqtrans_set_area_failure(GetParam()); }
  void TearDown() override {
    Engine::TearDown();
    tqtrans_set_area_failure(false);
  }
};

TEST_P(EngineReset, AnswersQueuedBehindTheResetCompleteFirst) {
  Start();
  tqtrans_set_err_cb(&ctx_, &Engine::ErrCb, this);
  Gate hold;
  Add(Tx(0, MUXDX_PDU_LOCK_RSP, 8, &hold));
  Respond(MUXDX_PDU_LOCK_RSP, 8);
  ASSERT_TRUE(hold.wait_entered());
  Add(Tx(1, MUXDX_PDU_GET_RSP, 10));
  Add(Tx(2, MUXDX_PDU_GET_RSP, 12));
  Add(Tx(3, MUXDX_PDU_SET_RSP, 14));
  Respond(MUXDX_PDU_GET_RSP, 10);
  Respond(MUXDX_PDU_GET_RSP, 12, MUXDX_RES_TYPE);
  const muxdx_pdu unread = tqtest::make_pdu(MUXDX_PDU_SET);
  ASSERT_EQ(tq_send_pdu(client_, &unread), 0);
  close(peer_);
  peer_ = -1;
  hold.open();
  auto log = rec_.wait_for(5);
  EXPECT_EQ(completions(log),
            (Done{{0, TQTRANS_DONE}, {1, TQTRANS_DONE}, {2, TQTRANS_DONE}, {3, TQTRANS_SHUTDOWN}}));
  ASSERT_EQ(log.size(), 5u);
  EXPECT_EQ(log[2].result, MUXDX_RES_TYPE);
  EXPECT_EQ(log[4].what, "err");
}

INSTANTIATE_TEST_SUITE_P(ReceivePaths, EngineReset, ::testing::Bool(), [](const auto &info) {
  return std::string(info.param ? "OnePacketPerReceive" : "Batch");
});

}  // namespace
