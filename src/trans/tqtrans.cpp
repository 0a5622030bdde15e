/*
 * tqtrans.cpp - the per-handle transaction engine.
 *
 * One worker thread (dbtrans_task) owns the set of pending transactions. It
 * waits on the control pipe (a private AF_UNIX datagram socket pair) and
 * the daemon socket, executes commands, matches responses by (rsp_kind,
 * cookie), forwards notifications and expires transactions whose deadline
 * has passed. Other threads reach the pending set only through commands.
 *
 * Sends of request PDUs are excluded against the worker's close of the
 * daemon socket by the sender gate (base/tqsync_int.h): `senders` counts
 * the sends in progress, and `sock` set to -1 is the mark. The worker
 * stores -1 under `lock`, then drains the gate and only then closes the
 * descriptor. While it waits for `lock` it keeps executing commands, since
 * the holder may be blocked writing to a full control pipe.
 *
 * add and cancel read `sock` under `lock` (atomically too, since senders
 * read it without the lock), so a command they wrote is always in the pipe
 * before the worker drains it, and none is written after the worker began
 * to stop.
 */
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include "base/tqatomic_int.h"
#include "base/tqcount_int.h"
#include "base/tqreport_int.h"
#include "base/tqsync_int.h"
#include "base/tqthread_int.h"
#include "tq.h"
#include "trans/tqtrans_int.h"

static_assert(sizeof(tqtrans_cmd) == 16 || sizeof(void *) != 8,
              "a command is one 16-byte datagram on 64-bit targets");

namespace {

/* The clock of deadlines: tqtrans_set_clock's, else tq_nowms. */
const tqtrans_clock *g_clock = nullptr;
bool g_area_fails = false;

uint32_t now_ms() {
  const tqtrans_clock *c = tqsync::load(&g_clock, std::memory_order_acquire);
  return c != nullptr ? c->now(c->arg) : static_cast<uint32_t>(tq_nowms());
}

/* Pipe-read outcomes beyond the public 0/1/2: a read failed. */
constexpr int kReadFailed = 3;
/* Command preset by the reader so that a read yielding nothing executes
 * nothing. */
constexpr uint32_t kNoCommand = 3;

int load_sock(tqtrans_ctx *ctx) {
  return tqsync::load(&ctx->sock);
}

/* Hands the notifications that the forwarder staged to the owner's flush
 * hook, so that everything forwarded so far is delivered before whatever
 * the worker does next (a completion, the error callback, a wait). */
void flush_notifications(const tqtrans_ctx *ctx) {
  if (ctx->ntf_flush != nullptr) ctx->ntf_flush(ctx->ntf_arg);
}

/* Slots of the pending set made at init: the worker never calls malloc,
 * realloc or free while no more requests are pending than this (glibc
 * would give it a malloc arena of its own, 64 MiB of address space). */
constexpr uint32_t kPendingSlots = 64;

/* Takes the transaction with trans's key out of the pending set, as
 * sortedSet_rem does, but keeps the slot array at its size: a set that grew
 * for a burst of requests stays grown instead of being reallocated again
 * by the worker each time the count falls and rises. */
void pending_remove(sortedSet *set, const tq_transaction *trans) {
  const void *key = trans;
  uint32_t lo = 0;
  uint32_t hi = set->count;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2u;
    const int c = set->compare(&key, &set->items[mid]);
    if (c == 0) {
      set->count--;
      memmove(&set->items[mid], &set->items[mid + 1u],
              static_cast<size_t>(set->count - mid) * sizeof(void *));
      return;
    }
    if (c > 0) {
      lo = mid + 1u;
    } else {
      hi = mid;
    }
  }
}

/* Completes trans without touching the pending set: used for a transaction
 * that never became pending. */
void complete_untracked(tqtrans_ctx *ctx, tq_transaction *trans, int status) {
  flush_notifications(ctx);
  trans->complete_fn(status, nullptr, trans->complete_arg);
}

/* ADD: a transaction the set cannot take (another one with the same key is
 * pending, or the slot array cannot grow) is completed at once with
 * TQTRANS_REJECTED, leaving the pending one alone. A second ADD of a
 * transaction that is already pending changes nothing: it must still be
 * completed only once. */
void exec_add(tqtrans_ctx *ctx, tq_transaction *trans) {
  const uint32_t before = sortedSet_len(ctx->pending);
  if (sortedSet_add(ctx->pending, trans) == 0) {
    if (sortedSet_len(ctx->pending) != before) {
      // Added: keep next_deadline at or before every pending deadline.
      if (before == 0 || tq_ms_until(trans->deadline, ctx->next_deadline) < 0)
        ctx->next_deadline = trans->deadline;
      return;
    }
    // The set holds an equal record: the very same transaction, or another
    // one with its key.
    if (sortedSet_find(ctx->pending, trans) == trans) return;
  }
  complete_untracked(ctx, trans, TQTRANS_REJECTED);
}

struct CancelSearch {
  const tq_transaction *wanted;
  bool found;
};

void match_address(void *record, uint32_t index, void *arg) {
  (void)index;
  CancelSearch *s = static_cast<CancelSearch *>(arg);
  if (record == s->wanted) s->found = true;
}

/* CANCEL: only the very transaction named is cancelled; another one that
 * merely has the same key stays pending. The named transaction is looked
 * up by its address and not read: once completed it may have been freed
 * before its CANCEL is read. */
void exec_cancel(tqtrans_ctx *ctx, tq_transaction *trans) {
  CancelSearch s = {trans, false};
  sortedSet_foreach(ctx->pending, match_address, &s);
  if (s.found) tqtrans_complete(ctx, trans, TQTRANS_CANCELLED, nullptr);
}

/* Executes one command record: 1 for STOP, else 0. */
int exec_command(tqtrans_ctx *ctx, const tqtrans_cmd &rec) {
  switch (rec.cmd) {
    case TQTRANS_CMD_ADD:
      exec_add(ctx, rec.trans);
      return 0;
    case TQTRANS_CMD_CANCEL:
      exec_cancel(ctx, rec.trans);
      return 0;
    case TQTRANS_CMD_STOP:
      return 1;
    default:
      return 0;
  }
}

/* One command from the pipe: 0, 1 (STOP), 2 (empty) or kReadFailed. The
 * read never blocks, whatever the descriptor's mode. */
int pipe_read_one(tqtrans_ctx *ctx) {
  tqtrans_cmd rec;
  rec.cmd = kNoCommand;
  rec.trans = nullptr;
  for (;;) {
    ssize_t n = recv(ctx->ctl_rd, &rec, sizeof rec, MSG_DONTWAIT);
    if (n == static_cast<ssize_t>(sizeof rec)) break;
    if (n >= 0) continue;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 2;
    tq_report_errno("dbtrans pipe read error.");
    return kReadFailed;
  }
  return exec_command(ctx, rec);
}

void make_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags == -1 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) == -1) {
    tq_report_errno("Couldn't set non-block");
  }
}

void earliest_visit(void *record, uint32_t index, void *arg) {
  const uint32_t d = static_cast<const tq_transaction *>(record)->deadline;
  uint32_t *earliest = static_cast<uint32_t *>(arg);
  if (index == 0 || tq_ms_until(d, *earliest) < 0) *earliest = d;
}

/* Ends every transaction whose deadline has passed; each walk restarts
 * from the smallest transaction after an expiry. Then next_deadline is the
 * earliest deadline still pending. */
void expire(tqtrans_ctx *ctx) {
  for (;;) {
    tq_transaction *found = nullptr;
    sortedSet_foreach(ctx->pending, tqtrans_expired_visit, &found);
    if (found == nullptr) break;
    tqcount::add_single(ctx->counters, &tq_counters::requests_timed_out);
    tqtrans_complete(ctx, found, TQTRANS_TIMEOUT, nullptr);
  }
  sortedSet_foreach(ctx->pending, earliest_visit, &ctx->next_deadline);
}

/* The end of every pass: a sweep once the earliest pending deadline has
 * passed, whatever kept the worker busy. So a deadline is kept also while
 * commands or packets never stop coming, and an answer read in the pass
 * still completes its transaction first. */
void expire_due(tqtrans_ctx *ctx) {
  if (sortedSet_len(ctx->pending) == 0) return;
  if (tq_ms_until(ctx->next_deadline, now_ms()) < 0) expire(ctx);
}

/* A received PDU: a notification goes to the forwarder, a response to
 * the pending transaction of its kind and cookie; anything else is
 * dropped. */
void dispatch(tqtrans_ctx *ctx, const muxdx_pdu &rec) {
  if (rec.kind == MUXDX_PDU_NOTIFY) {
    if (ctx->ntf_fn != nullptr) ctx->ntf_fn(rec.table, rec.row, rec.field, ctx->ntf_arg);
    return;
  }
  tq_transaction key;
  memset(&key, 0, sizeof key);
  key.cookie = rec.cookie;
  key.rsp_kind = rec.kind;
  void *found = sortedSet_find(ctx->pending, &key);
  if (found == nullptr) {
    tqcount::add_single(ctx->counters, &tq_counters::packets_unmatched);
    return;
  }
  tqcount::add_single(ctx->counters, &tq_counters::requests_answered);
  tqtrans_complete(ctx, static_cast<tq_transaction *>(found), TQTRANS_DONE, &rec);
}

/* One tq_rx_pdu into rec, counting a packet that did not parse: the
 * receive leaves the record untouched when nothing came, and the parse
 * clears it, so a kind other than the preset 255 after a result of 0 is
 * a packet dropped as unparsable. */
int receive_one(tqtrans_ctx *ctx, int sock, muxdx_pdu *rec, int wait_ms) {
  memset(rec, 0, sizeof *rec);
  rec->kind = 255;
  const int r = tq_rx_pdu(sock, rec, wait_ms);
  if (r == 0 && rec->kind != 255)
    tqcount::add_single(ctx->counters, &tq_counters::packets_unparsable);
  return r;
}

/* ---- the worker's batches ------------------------------------------------ */

/* Commands taken off the control pipe by one receive. */
constexpr unsigned kCommandBatch = 32;
/* Packets taken off the daemon socket by one receive. */
constexpr unsigned kPacketBatch = 16;
/* A packet is cut at this length, as by tq_rx_pdu. */
constexpr size_t kPacketMax = 32768;
/* The first bytes of each packet of a batch land in a small slot of its
 * own, so that a batch of ordinary packets touches two pages; the rest of
 * a longer packet goes to an overflow region of its own, which stays
 * untouched (and takes no memory) unless such a packet comes. */
constexpr size_t kSlotSize = 512;
static_assert(kSlotSize >= MUXDX_MAX_PDU_LEN, "every PDU the codec makes fits a slot");
constexpr size_t kSlotsSize = kPacketBatch * kSlotSize;
constexpr size_t kAreaSize = kSlotsSize + kPacketBatch * kPacketMax;

/* Outcome of a step of a pass. */
enum class Step { kGoOn, kStop, kLost };

Step take_commands(struct Worker *w);

/* State of the worker thread, on its stack. */
struct Worker {
  tqtrans_ctx *ctx;
  int sock;

  /* Commands of the last receive on the control pipe; those from
   * cmd_next on are still to be executed, in order. */
  tqtrans_cmd cmds[kCommandBatch];
  iovec cmd_iov[kCommandBatch];
  mmsghdr cmd_hdrs[kCommandBatch];
  unsigned cmd_next;
  unsigned cmd_count;
  bool cmd_read_failed;  // a read of the pipe failed since this was cleared

  /* Slots and overflow regions of a packet batch (kAreaSize bytes,
   * mapped), or nullptr: then packets are taken one per pass. */
  uint8_t *area;
  iovec pkt_iov[kPacketBatch][2];
  mmsghdr pkt_hdrs[kPacketBatch];
  muxdx_pdu rec;
};

void worker_init(Worker *w, tqtrans_ctx *ctx, int sock) {
  memset(w, 0, sizeof *w);
  w->ctx = ctx;
  w->sock = sock;
  for (unsigned i = 0; i < kCommandBatch; i++) {
    w->cmd_iov[i].iov_base = &w->cmds[i];
    w->cmd_iov[i].iov_len = sizeof w->cmds[i];
    w->cmd_hdrs[i].msg_hdr.msg_iov = &w->cmd_iov[i];
    w->cmd_hdrs[i].msg_hdr.msg_iovlen = 1;
  }
  if (tqsync::load(&g_area_fails, std::memory_order_relaxed)) return;
  void *area = mmap(nullptr, kAreaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (area == MAP_FAILED) return;
  w->area = static_cast<uint8_t *>(area);
  for (unsigned i = 0; i < kPacketBatch; i++) {
    w->pkt_iov[i][0].iov_base = w->area + i * kSlotSize;
    w->pkt_iov[i][0].iov_len = kSlotSize;
    w->pkt_iov[i][1].iov_base = w->area + kSlotsSize + i * kPacketMax;
    w->pkt_iov[i][1].iov_len = kPacketMax - kSlotSize;
    w->pkt_hdrs[i].msg_hdr.msg_iov = w->pkt_iov[i];
    w->pkt_hdrs[i].msg_hdr.msg_iovlen = 2;
  }
}

/* Handles one receive on the daemon socket with tq_rx_pdu: the worker's
 * path when it has no packet batch. A reset is reported before the packets
 * that the daemon sent before it closed: those are read and handled first,
 * each after the commands written before it (a receive that finds nothing
 * queued, or the end, then fails at once). */
Step receive(Worker *w) {
  tqtrans_ctx *ctx = w->ctx;
  errno = 0;
  int r = receive_one(ctx, w->sock, &w->rec, TQTRANS_RX_WAIT_MS);
  if (r > 0) dispatch(ctx, w->rec);
  if (r >= 0) return Step::kGoOn;
  if (errno != ECONNRESET) return Step::kLost;
  for (;;) {
    const Step s = take_commands(w);
    if (s != Step::kGoOn) return s;
    r = receive_one(ctx, w->sock, &w->rec, -1);
    if (r < 0) return Step::kLost;
    if (r > 0) dispatch(ctx, w->rec);
  }
}

void worker_release(Worker *w) {
  if (w->area != nullptr) munmap(w->area, kAreaSize);
  w->area = nullptr;
}

/* Receives the waiting commands into the queue: how many datagrams came
 * (0: the pipe is empty), or -1 after a failed read, which is reported. */
int refill_commands(Worker *w) {
  w->cmd_next = 0;
  w->cmd_count = 0;
  for (;;) {
    int n = recvmmsg(w->ctx->ctl_rd, w->cmd_hdrs, kCommandBatch, MSG_DONTWAIT, nullptr);
    if (n >= 0) {
      w->cmd_count = static_cast<unsigned>(n);
      return n;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    tq_report_errno("dbtrans pipe read error.");
    w->cmd_read_failed = true;
    return -1;
  }
}

/* The next queued record; false when the queue is used up. A datagram
 * shorter than a record is no command and is passed over. */
bool pop_command(Worker *w, tqtrans_cmd *rec) {
  while (w->cmd_next < w->cmd_count) {
    const unsigned i = w->cmd_next++;
    if (w->cmd_hdrs[i].msg_len == sizeof(tqtrans_cmd)) {
      *rec = w->cmds[i];
      return true;
    }
  }
  return false;
}

/* Executes the next command, from the queue or else from the pipe: 0, 1
 * (STOP), 2 (nothing waits) or kReadFailed, like pipe_read_one. */
int take_one_command(Worker *w) {
  tqtrans_cmd rec;
  while (!pop_command(w, &rec)) {
    const int n = refill_commands(w);
    if (n == 0) return 2;
    if (n < 0) return kReadFailed;
  }
  return exec_command(w->ctx, rec);
}

/* Executes every waiting command, in order, until the pipe is found
 * empty; a STOP ends the pass at once, and the commands behind it stay
 * queued for the stop sequence. */
Step take_commands(Worker *w) {
  for (;;) {
    if (w->cmd_next >= w->cmd_count && refill_commands(w) <= 0) return Step::kGoOn;
    // A receive that filled less than the queue found the pipe empty.
    const bool emptied = w->cmd_count < kCommandBatch;
    tqtrans_cmd rec;
    while (pop_command(w, &rec)) {
      if (exec_command(w->ctx, rec) == 1) return Step::kStop;
    }
    if (emptied) return Step::kGoOn;
  }
}

/* The bytes of packet i of the batch, len long, made contiguous. */
const uint8_t *packet_bytes(Worker *w, unsigned i, size_t len) {
  uint8_t *slot = static_cast<uint8_t *>(w->pkt_iov[i][0].iov_base);
  if (len <= kSlotSize) return slot;
  // The overflow region has room for the whole packet: move its tail up
  // behind the slot's share and put that share in front.
  uint8_t *region = static_cast<uint8_t *>(w->pkt_iov[i][1].iov_base);
  memmove(region + kSlotSize, region, len - kSlotSize);
  memcpy(region, slot, kSlotSize);
  return region;
}

/* Takes every readable packet, a batch per receive. Before each packet the
 * commands that have come meanwhile are executed, so that a command is
 * always taken before a packet that was read after it was written. When
 * first_covered, the pipe is known to have been found empty after the
 * first packet arrived, so every command written before it has been
 * taken, and that packet needs no look at the pipe of its own. */
Step take_packets(Worker *w, bool first_covered) {
  // Set once the socket reported a reset: the daemon has closed the
  // connection, and the packets it sent before are still queued behind the
  // report. They are read and handled up to the end, then the loss counts.
  bool reset = false;
  for (;;) {
    const int got = recvmmsg(w->sock, w->pkt_hdrs, kPacketBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ECONNRESET && !reset) {
        reset = true;
        first_covered = false;
        continue;
      }
      if ((errno == EAGAIN || errno == EWOULDBLOCK) && !reset) return Step::kGoOn;
      return Step::kLost;
    }
    for (unsigned i = 0; i < static_cast<unsigned>(got); i++) {
      if (i > 0 || !first_covered) {
        const Step s = take_commands(w);
        if (s != Step::kGoOn) return s;
      }
      const size_t len = w->pkt_hdrs[i].msg_len;
      if (len == 0) return Step::kLost;  // the daemon closed the connection
      if (muxdx_parse_pdu(packet_bytes(w, i, len), static_cast<uint32_t>(len), &w->rec) == 0)
        dispatch(w->ctx, w->rec);
      else
        tqcount::add_single(w->ctx->counters, &tq_counters::packets_unparsable);
    }
    if (static_cast<unsigned>(got) < kPacketBatch && !reset) return Step::kGoOn;
    // A daemon that refills the queue as fast as it is read keeps this
    // loop going: its deadlines are kept here too.
    expire_due(w->ctx);
    first_covered = false;
  }
}

/* First act of the worker's stop: withdraws the socket from senders and
 * closes it once no send is in flight. */
void close_sock(Worker *w) {
  tqtrans_ctx *ctx = w->ctx;
  const struct timespec pause = {0, 1000000};
  // add and cancel write to the blocking pipe while they hold the lock; one
  // of them may be stuck on a full pipe that only this thread empties. So
  // while the lock is taken, execute commands as the drain would (a STOP is
  // ignored there too).
  while (pthread_mutex_trylock(&ctx->lock) != 0) {
    int r = take_one_command(w);
    if (r == 2 || r == kReadFailed) nanosleep(&pause, nullptr);
  }
  int fd = ctx->sock;
  tqsync::store(&ctx->sock, -1);
  pthread_mutex_unlock(&ctx->lock);

  // A sender may be blocked in its write on a daemon that reads nothing.
  // Shutting the socket down wakes it with an error, while the descriptor
  // number stays ours until the close below.
  shutdown(fd, SHUT_RDWR);
  tqsync::gate_drain(&ctx->senders);
  close(fd);
}

tq_error write_command(tqtrans_ctx *ctx, uint32_t cmd, tq_transaction *trans, bool set_deadline,
                       uint32_t timeout_ms) {
  tqsync::MutexGuard g(&ctx->lock);
  if (load_sock(ctx) < 0) return TQ_ERR_SHUTDOWN;
  if (set_deadline) trans->deadline = now_ms() + timeout_ms;
  tqtrans_cmd rec;
  memset(&rec, 0, sizeof rec);
  rec.cmd = cmd;
  rec.trans = trans;
  return tqtrans_pipe_write(&rec, ctx->ctl_wr) == 0 ? TQ_ERR_NONE : TQ_ERR_UNKNOWN;
}

}  // namespace

extern "C" {

int tqtrans_compare(const void *slot_a, const void *slot_b) {
  const tq_transaction *a = *static_cast<const tq_transaction *const *>(slot_a);
  const tq_transaction *b = *static_cast<const tq_transaction *const *>(slot_b);
  if (a->rsp_kind != b->rsp_kind) return static_cast<int>(a->rsp_kind - b->rsp_kind);
  return static_cast<int>(a->cookie - b->cookie);
}

tqtrans_ctx *tqtrans_init(tqtrans_ctx *ctx, int sock, tq_refcnt *owner_ref) {
  return tqtrans_init_flush(ctx, sock, owner_ref, nullptr, nullptr);
}

}  // extern "C"

tqtrans_ctx *tqtrans_init_flush(tqtrans_ctx *ctx, int sock, tq_refcnt *owner_ref, tq_flush_fn flush,
                                tq_counters *counters, uint32_t stack_size) {
  ctx->sock = sock;
  ctx->err_cb = nullptr;
  ctx->ntf_flush = flush;
  ctx->counters = counters;
  ctx->next_deadline = 0;
  ctx->owner_ref = owner_ref;
  tq_atomic_init(&ctx->senders, 0);

  // What has been set up so far; a failure undoes it, newest first. The
  // caller keeps sock whatever happens.
  enum Made { kNothing, kStore, kPipe } made = kNothing;
  auto unwind = [ctx, &made]() -> tqtrans_ctx * {
    if (made >= kPipe) {
      close(ctx->ctl_wr);
      close(ctx->ctl_rd);
    }
    if (made >= kStore) {
      sortedSet_destroy(ctx->pending);
      pthread_mutex_destroy(&ctx->lock);
    }
    ctx->pending = nullptr;
    return nullptr;
  };

  ctx->pending = sortedSet_init(kPendingSlots, tqtrans_compare);
  if (ctx->pending == nullptr) {
    tq_report_errno("transaction store.");
    return unwind();
  }
  pthread_mutex_init(&ctx->lock, nullptr);
  made = kStore;

  int sv[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, sv) != 0) {
    tq_report_errno("pipe2 failure");
    return unwind();
  }
  ctx->ctl_rd = sv[0];
  ctx->ctl_wr = sv[1];
  made = kPipe;

  // The worker's reference on the owner, dropped by the worker at its end.
  tq_refcnt_inc(owner_ref);
  int rc = tq_thread_create(&ctx->thread, dbtrans_task, ctx,
                            tq_thread_stack_size(stack_size, TQ_WORKER_STACK_DEFAULT));
  if (rc != 0) {
    tq_refcnt_dec(owner_ref);
    errno = rc;
    tq_report_errno("thread creation failure");
    return unwind();
  }
  pthread_detach(ctx->thread);
  return ctx;
}

extern "C" {

tq_error tqtrans_add_transaction(tqtrans_ctx *ctx, tq_transaction *trans, uint32_t timeout_ms) {
  return write_command(ctx, TQTRANS_CMD_ADD, trans, true, timeout_ms);
}

tq_error tqtrans_cancel_transaction(tqtrans_ctx *ctx, tq_transaction *trans) {
  return write_command(ctx, TQTRANS_CMD_CANCEL, trans, false, 0);
}

int tqtrans_set_err_cb(tqtrans_ctx *ctx, tq_error_fn cb, void *arg) {
  // No lock: the worker reads the pair once, at its stop. The argument is
  // published before the callback.
  tqsync::store(&ctx->err_arg, arg, std::memory_order_relaxed);
  tqsync::store(&ctx->err_cb, cb, std::memory_order_release);
  return 0;
}

int tqtrans_terminate(tqtrans_ctx *ctx) {
  tqtrans_cmd rec;
  memset(&rec, 0, sizeof rec);
  rec.cmd = TQTRANS_CMD_STOP;
  rec.trans = nullptr;
  return tqtrans_pipe_write(&rec, ctx->ctl_wr);
}

int tqtrans_finalize(tqtrans_ctx *ctx) {
  close(ctx->ctl_wr);
  close(ctx->ctl_rd);
  sortedSet_destroy(ctx->pending);
  ctx->pending = nullptr;
  tq_atomic_destroy(&ctx->senders);
  return pthread_mutex_destroy(&ctx->lock);
}

}  // extern "C"

/* ---- internal ----------------------------------------------------------- */

void tqtrans_set_clock(const tqtrans_clock *c) {
  tqsync::store(&g_clock, c, std::memory_order_release);
}

void tqtrans_set_area_failure(bool fail) {
  tqsync::store(&g_area_fails, fail, std::memory_order_relaxed);
}

int tqtrans_pipe_write(const tqtrans_cmd *cmd, int fd) {
  for (;;) {
    ssize_t n = send(fd, cmd, sizeof *cmd, MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(sizeof *cmd)) return 0;
    if (n >= 0 || errno == EINTR) continue;
    int err = errno;
    tq_report_errno("dbtrans pipe write error");
    return err;
  }
}

int tqtrans_pipe_read(tqtrans_ctx *ctx) {
  int r = pipe_read_one(ctx);
  return r == kReadFailed ? 0 : r;
}

void tqtrans_expired_visit(void *record, uint32_t index, void *found_slot) {
  (void)index;
  tq_transaction **found = static_cast<tq_transaction **>(found_slot);
  if (*found != nullptr) return;
  tq_transaction *trans = static_cast<tq_transaction *>(record);
  if (tq_ms_until(trans->deadline, now_ms()) < 0) *found = trans;
}

void tqtrans_complete(tqtrans_ctx *ctx, tq_transaction *trans, int status, const muxdx_pdu *pdu) {
  flush_notifications(ctx);
  pending_remove(ctx->pending, trans);
  trans->complete_fn(status, pdu, trans->complete_arg);
}

int tqtrans_send_pdu(tqtrans_ctx *ctx, const muxdx_pdu *pdu) {
  tqsync::GatePass pass(&ctx->senders);
  int sock = load_sock(ctx);
  return sock < 0 ? -1 : tq_send_pdu(sock, pdu);
}

void *dbtrans_task(void *arg) {
  tqtrans_ctx *ctx = static_cast<tqtrans_ctx *>(arg);
  // The worker is the only writer of sock, so its own reads need no care.
  const int sock = ctx->sock;

  make_nonblocking(ctx->ctl_rd);
  Worker worker;
  Worker *w = &worker;
  worker_init(w, ctx, sock);
  bool lost = false;
  // Waiting time left before the next expiry sweep. Each wait is armed with
  // what is left rather than a fresh tick, so a stream of packets or
  // signals that keeps every single wait shorter than the tick still lets
  // a sweep come once the waits add up to one tick.
  int budget = TQTRANS_TICK_MS;

  for (;;) {
    struct pollfd fds[2];
    // The socket comes first: poll looks at its descriptors in order, so
    // a control pipe that it reports empty was empty after the first
    // packet that it reports had arrived.
    fds[0].fd = sock;
    fds[0].events = POLLIN;
    fds[0].revents = 0;
    fds[1].fd = ctx->ctl_rd;
    fds[1].events = POLLIN;
    fds[1].revents = 0;
    // The tick runs only while something is pending; an idle worker sleeps
    // until a command or a packet arrives.
    const bool ticking = sortedSet_len(ctx->pending) > 0;
    if (!ticking) budget = TQTRANS_TICK_MS;
    const uint32_t t0 = now_ms();
    int n = poll(fds, 2, ticking ? budget : -1);
    if (ticking) {
      budget -= static_cast<int32_t>(now_ms() - t0);
      if (budget < 0) budget = 0;
    }
    bool ctl_ready;
    bool sock_ready;
    if (n < 0) {
      if (errno != EINTR) tq_report_errno("dbtrans_task select");
      // As after a failed select, which leaves its set as it was: go to the
      // control pipe, whose non-blocking read yields nothing when empty.
      ctl_ready = true;
      sock_ready = true;
    } else {
      sock_ready = fds[0].revents != 0;
      ctl_ready = fds[1].revents != 0;
    }

    if (!ctl_ready && !sock_ready) {
      expire(ctx);
      budget = TQTRANS_TICK_MS;
      continue;
    }
    // One pass: every waiting command, then every readable packet.
    w->cmd_read_failed = false;
    Step s = ctl_ready ? take_commands(w) : Step::kGoOn;
    if (s == Step::kGoOn && sock_ready) {
      if (w->area != nullptr) {
        // The first packet waiting at the poll was there before the pipe
        // was found empty, by the poll or by the commands just taken.
        s = take_packets(w, n > 0 && !w->cmd_read_failed);
      } else {
        s = receive(w);
      }
    }
    flush_notifications(ctx);
    if (s == Step::kLost) lost = true;
    if (s != Step::kGoOn) break;
    expire_due(ctx);
  }

  // Stop sequence.
  close_sock(w);
  // Drain: every command written before the close takes effect, those
  // already queued first; a STOP is ignored. A read that fails ends the
  // drain too, as it would fail again.
  for (;;) {
    int r = take_one_command(w);
    if (r == 2 || r == kReadFailed) break;
  }
  worker_release(w);
  while (void *first = sortedSet_first(ctx->pending)) {
    tqcount::add_single(ctx->counters, &tq_counters::requests_shutdown);
    tqtrans_complete(ctx, static_cast<tq_transaction *>(first), TQTRANS_SHUTDOWN, nullptr);
  }
  flush_notifications(ctx);
  if (lost) {
    tqcount::add_single(ctx->counters, &tq_counters::connections_lost);
    tq_error_fn cb = tqsync::load(&ctx->err_cb, std::memory_order_acquire);
    void *cb_arg = tqsync::load(&ctx->err_arg, std::memory_order_relaxed);
    if (cb != nullptr) cb(cb_arg);
  }
  // Last act on the engine: this may run the owner's release and with it
  // tqtrans_finalize.
  tq_refcnt *ref = ctx->owner_ref;
  tq_refcnt_dec(ref);
  return nullptr;
}
