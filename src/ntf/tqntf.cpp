/*
 * tqntf.cpp - the notification dispatcher: a datagram socket pair that
 * carries notifications, subscriber callback changes and sync markers, in
 * the order they were sent, to at most three lazily created pool threads.
 *
 * Shutdown: sends on ntf_wr pass the sender gate (base/tqsync_int.h), with
 * `stop` as its mark. tqntf_terminate sets `stop`, queues its wake-ups
 * directly, drains the gate and only then closes ntf_wr, so no send ever
 * reaches a descriptor number that the application may already have
 * reused. Waiting senders poll for room in short steps and give up once
 * `stop` is set, so terminate never waits on a full pipe.
 */
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/tqcount_int.h"
#include "base/tqname_int.h"
#include "base/tqreport_int.h"
#include "base/tqsync_int.h"
#include "base/tqthread_int.h"
#include "ntf/tqntf_int.h"
#include "tq.h"

static_assert(sizeof(tqntf_msg) == TQNTF_MSG_SIZE, "a message is 136 bytes");
static_assert(offsetof(tqntf_msg, ntf.table) == 4, "table at offset 4");
static_assert(offsetof(tqntf_msg, ntf.row) == 68, "row at offset 68");
static_assert(offsetof(tqntf_msg, ntf.field) == 72, "field at offset 72");

namespace {

constexpr int kMsgSize = TQNTF_MSG_SIZE;
// Send buffer of the pipe's write end, in bytes (the kernel doubles it and
// caps it at net.core.wmem_max).
constexpr int kPipeBuffer = 1 << 20;
// Step of a waiting sender's poll for room; it looks at stop in between.
constexpr int kRoomPollMs = 50;
bool stopped(tqntf_ctx *ctx) {
  return tqsync::load(&ctx->stop) != 0;
}

// Pool thread stacks chosen for a dispatcher other than the default. The
// dispatcher's record has no room for the size, so it is kept here by the
// record's address, from tqntf_set_stack_size until tqntf_finalize, and
// looked up only when a pool thread is created (at most three times).
struct StackChoice {
  const tqntf_ctx *ctx;
  uint32_t size;
  StackChoice *next;
};
pthread_mutex_t g_choices_lock = PTHREAD_MUTEX_INITIALIZER;
StackChoice *g_choices = nullptr;

size_t pool_stack_size(const tqntf_ctx *ctx) {
  uint32_t size = 0;
  {
    tqsync::MutexGuard g(&g_choices_lock);
    for (const StackChoice *c = g_choices; c != nullptr; c = c->next) {
      if (c->ctx == ctx) {
        size = c->size;
        break;
      }
    }
  }
  return tq_thread_stack_size(size, TQ_CALLBACK_STACK_DEFAULT);
}

void forget_stack_size(const tqntf_ctx *ctx) {
  StackChoice *gone = nullptr;
  {
    tqsync::MutexGuard g(&g_choices_lock);
    for (StackChoice **c = &g_choices; *c != nullptr; c = &(*c)->next) {
      if ((*c)->ctx == ctx) {
        gone = *c;
        *c = gone->next;
        break;
      }
    }
  }
  free(gone);
}

// Adds a pool thread when none waits for a message and fewer than three
// exist; at most one per call.
void maybe_add_thread(tqntf_ctx *ctx) {
  if (stopped(ctx) || tqsync::load(&ctx->nwaiting) != 0) return;
  for (;;) {
    const int32_t c = tqsync::load(&ctx->nthreads);
    if (stopped(ctx) || static_cast<uint32_t>(c) >= TQNTF_MAX_THREADS) return;
    if (tq_atomic_cmpxchg(&ctx->nthreads, c + 1, c) != c) continue;
    tq_refcnt_inc(ctx->owner_ref);
    const int rc = tq_thread_create(&ctx->threads[c], tqntf_thread, ctx, pool_stack_size(ctx));
    if (rc != 0) {
      errno = rc;
      tq_report_errno("Failed to spawn notification thread");
      tq_atomic_adj(&ctx->nthreads, -1);
      tq_refcnt_dec(ctx->owner_ref);
    } else {
      pthread_detach(ctx->threads[c]);
    }
    return;
  }
}

// One send attempt without waiting: 0, or the errno value.
int send_once(int fd, const tqntf_msg *msg) {
  const ssize_t sent = send(fd, msg, kMsgSize, MSG_DONTWAIT);
  if (sent == kMsgSize) return 0;
  return sent < 0 ? errno : EMSGSIZE;
}

int send_msg(tqntf_ctx *ctx, const tqntf_msg *msg, int wait) {
  const int fd = ctx->ntf_wr;
  for (;;) {
    const int err = send_once(fd, msg);
    if (err == 0) return 0;
    if (err != EAGAIN) {
      errno = err;
      tq_report_errno("Ntf pipe write error");
      return err;
    }
    if (!wait) return EAGAIN;
    if (stopped(ctx)) return TQNTF_ERR_STOPPED;
    struct pollfd pfd = {fd, POLLOUT, 0};
    (void)poll(&pfd, 1, kRoomPollMs);
    if (stopped(ctx)) return TQNTF_ERR_STOPPED;
  }
}

void report_lost(const char *table, uint32_t row, const char *field) {
  tq_report_at(TQ_LOG_WARNING, "TQAPI - Lost notification %s[%d].%s\n", table,
               static_cast<int>(row), field);
}

}  // namespace

int tqntf_send(tqntf_ctx *ctx, const tqntf_msg *msg, int wait) {
  tqsync::GatePass pass(&ctx->senders);
  if (stopped(ctx)) return TQNTF_ERR_STOPPED;
  maybe_add_thread(ctx);
  return send_msg(ctx, msg, wait);
}

void *tqntf_thread(void *state) {
  tqntf_ctx *ctx = static_cast<tqntf_ctx *>(state);
  tqntf_msg msg;
  while (!stopped(ctx)) {
    tq_subscriber_fn cb;
    void *cb_arg;
    tq_atomic_adj(&ctx->nwaiting, 1);
    {
      tqsync::MutexGuard hold(&ctx->lock);
      const ssize_t got = read(ctx->ntf_rd, &msg, kMsgSize);
      if (got != kMsgSize) {
        tq_report_errno("Ntf pipe read error");
        msg.kind = 0;
      } else if (msg.kind == TQNTF_MSG_SET_CB) {
        ctx->cb = msg.set_cb.fn;
        ctx->cb_arg = msg.set_cb.arg;
      }
      cb = ctx->cb;
      cb_arg = ctx->cb_arg;
    }
    tq_atomic_adj(&ctx->nwaiting, -1);
    if (msg.kind == TQNTF_MSG_NOTIFY) {
      if (cb != nullptr) {
        tqcount::add(ctx->counters, &tq_counters::notifications_delivered);
        cb(msg.ntf.table, msg.ntf.row, msg.ntf.field, cb_arg);
      } else if (stopped(ctx)) {
        // Read after a wake-up of tqntf_terminate cleared the callback.
        tqcount::add(ctx->counters, &tq_counters::notifications_lost_stopping);
      }
    } else if (msg.kind == TQNTF_MSG_SYNC) {
      if (msg.sync.fn != nullptr) msg.sync.fn(msg.sync.arg);
    }
  }
  // The release function may finalize (and free) the dispatcher.
  tq_refcnt *ref = ctx->owner_ref;
  tq_refcnt_dec(ref);
  return nullptr;
}

extern "C" {

int tqntf_init(tqntf_ctx *ctx, tq_refcnt *owner_ref) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, fds) != 0) {
    const int err = errno;
    tq_report_errno("socketpair creation failed");
    return err;
  }
  ctx->ntf_rd = fds[0];
  ctx->ntf_wr = fds[1];
  // The pipe holds what its send buffer takes (about 280 messages by
  // default); a larger one rides out a burst while the pool threads are
  // not running. Kernel memory is taken only while messages wait.
  const int sndbuf = kPipeBuffer;
  (void)setsockopt(ctx->ntf_wr, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  ctx->stop = 0;
  tq_atomic_init(&ctx->nthreads, 0);
  tq_atomic_init(&ctx->nwaiting, 0);
  tq_atomic_init(&ctx->senders, 0);
  pthread_mutex_init(&ctx->lock, nullptr);
  ctx->cb = nullptr;
  ctx->cb_arg = nullptr;
  ctx->owner_ref = owner_ref;
  ctx->counters = nullptr;
  tq_refcnt_inc(owner_ref);
  return 0;
}

int tqntf_int_ntf(const char *table, uint32_t row, const char *field, void *state) {
  tqntf_ctx *ctx = static_cast<tqntf_ctx *>(state);
  tqntf_msg msg;
  memset(&msg, 0, sizeof(msg));
  msg.ntf.kind = TQNTF_MSG_NOTIFY;
  tq_copy_name(msg.ntf.table, table);
  msg.ntf.row = row;
  tq_copy_name(msg.ntf.field, field);
  const int rc = tqntf_send(ctx, &msg, 0);
  if (rc == EAGAIN) {
    tqcount::add(ctx->counters, &tq_counters::notifications_lost_full);
    report_lost(table, row, field);
  } else if (rc == TQNTF_ERR_STOPPED) {
    tqcount::add(ctx->counters, &tq_counters::notifications_lost_stopping);
  }
  return rc;
}

int tqntf_set_subscribe_cb(tqntf_ctx *ctx, tq_subscriber_fn cb, void *arg) {
  tqntf_msg msg;
  memset(&msg, 0, sizeof(msg));
  msg.set_cb.kind = TQNTF_MSG_SET_CB;
  msg.set_cb.fn = cb;
  msg.set_cb.arg = arg;
  return tqntf_send(ctx, &msg, 1) == 0 ? 0 : TQ_ERR_UNKNOWN;
}

int tqntf_sync(tqntf_ctx *ctx, tq_sync_fn fn, void *arg) {
  tqntf_msg msg;
  memset(&msg, 0, sizeof(msg));
  msg.sync.kind = TQNTF_MSG_SYNC;
  msg.sync.fn = fn;
  msg.sync.arg = arg;
  return tqntf_send(ctx, &msg, 1);
}

int tqntf_terminate(tqntf_ctx *ctx) {
  tqsync::store(&ctx->stop, uint8_t{1});
  const int32_t n = tqsync::load(&ctx->nthreads);

  // One wake-up per pool thread ever created, queued directly without
  // waiting. A wake-up that finds the pipe full is not needed to wake
  // anyone: a full pipe holds more messages than there are pool threads,
  // and after stop each thread reads at most one more. It is, however,
  // needed to clear the callback, so that no notification read from then
  // on goes to the old callback; that is done here instead.
  tqntf_msg wake;
  memset(&wake, 0, sizeof(wake));
  wake.set_cb.kind = TQNTF_MSG_SET_CB;
  bool full = false;
  for (int32_t i = 0; i < n; ++i) {
    const int err = send_once(ctx->ntf_wr, &wake);
    if (err == EAGAIN) {
      full = true;
    } else if (err != 0) {
      errno = err;
      tq_report_errno("Ntf pipe write error");
    }
  }
  if (full) {
    // The pipe is not empty, so a pool thread holding the lock in read
    // returns at once.
    tqsync::MutexGuard hold(&ctx->lock);
    ctx->cb = nullptr;
    ctx->cb_arg = nullptr;
  }

  // Senders that looked at stop before it was set finish their send first.
  tqsync::gate_drain(&ctx->senders);
  close(ctx->ntf_wr);
  ctx->ntf_wr = -1;
  tq_refcnt_dec(ctx->owner_ref);
  return 0;
}

int tqntf_finalize(tqntf_ctx *ctx) {
  // Every pool thread has ended and nothing is sent any more, so what is
  // left in the pipe stays unread. A sync marker among it may be waited
  // for (one queued behind the wake-ups of tqntf_terminate, or when the
  // last pool thread had already ended): it is completed here.
  tqsync::store(&ctx->stop, uint8_t{TQNTF_STOP_FINAL});
  tqntf_msg msg;
  for (;;) {
    const ssize_t got = recv(ctx->ntf_rd, &msg, kMsgSize, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got != kMsgSize) break;
    if (msg.kind == TQNTF_MSG_SYNC && msg.sync.fn != nullptr) msg.sync.fn(msg.sync.arg);
  }
  close(ctx->ntf_rd);
  forget_stack_size(ctx);
  tq_atomic_destroy(&ctx->nwaiting);
  tq_atomic_destroy(&ctx->nthreads);
  tq_atomic_destroy(&ctx->senders);
  pthread_mutex_destroy(&ctx->lock);
  return 0;
}

}  // extern "C"

int tqntf_set_stack_size(tqntf_ctx *ctx, uint32_t stack_size) {
  forget_stack_size(ctx);
  if (stack_size == 0) return 0;
  StackChoice *c = static_cast<StackChoice *>(malloc(sizeof *c));
  if (c == nullptr) return ENOMEM;
  c->ctx = ctx;
  c->size = stack_size;
  tqsync::MutexGuard g(&g_choices_lock);
  c->next = g_choices;
  g_choices = c;
  return 0;
}

/* ---- staging on the transaction worker ---------------------------------- */

void tqntf_stage_ntf(tqntf_ctx *ctx, tqntf_stage *stage, const char *table, uint32_t row,
                     const char *field) {
  if (stage->count >= TQNTF_STAGE_MAX) tqntf_flush(ctx, stage);
  tqntf_msg &msg = stage->msgs[stage->count++];
  memset(&msg, 0, sizeof(msg));
  msg.ntf.kind = TQNTF_MSG_NOTIFY;
  tq_copy_name(msg.ntf.table, table);
  msg.ntf.row = row;
  tq_copy_name(msg.ntf.field, field);
}

void tqntf_flush(tqntf_ctx *ctx, tqntf_stage *stage) {
  const uint32_t n = stage->count < TQNTF_STAGE_MAX ? stage->count : TQNTF_STAGE_MAX;
  stage->count = 0;
  if (n == 0) return;
  tqsync::GatePass pass(&ctx->senders);
  if (stopped(ctx)) {  // a late notification is not delivered
    tqcount::add(ctx->counters, &tq_counters::notifications_lost_stopping, n);
    return;
  }
  iovec iov[TQNTF_STAGE_MAX];
  mmsghdr hdrs[TQNTF_STAGE_MAX];
  memset(hdrs, 0, sizeof(hdrs));
  for (uint32_t i = 0; i < n; ++i) {
    maybe_add_thread(ctx);
    iov[i].iov_base = &stage->msgs[i];
    iov[i].iov_len = kMsgSize;
    hdrs[i].msg_hdr.msg_iov = &iov[i];
    hdrs[i].msg_hdr.msg_iovlen = 1;
  }
  uint32_t i = 0;
  while (i < n) {
    const int sent = sendmmsg(ctx->ntf_wr, &hdrs[i], n - i, MSG_DONTWAIT);
    int err;
    if (sent < 0) {
      err = errno;
    } else {
      i += static_cast<uint32_t>(sent);
      if (i >= n) break;
      // The call stopped at message i: it was tried and refused. Without
      // waiting, a datagram pair refuses only a full pipe.
      err = EAGAIN;
    }
    const tqntf_msg &msg = stage->msgs[i];
    if (err == EAGAIN) {
      tqcount::add(ctx->counters, &tq_counters::notifications_lost_full);
      report_lost(msg.ntf.table, msg.ntf.row, msg.ntf.field);
    } else {
      errno = err;
      tq_report_errno("Ntf pipe write error");
    }
    ++i;  // tried once: lost
  }
}
