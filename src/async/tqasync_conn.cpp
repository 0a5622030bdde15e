// tqasync_conn.cpp - the connection and reconnect: connecting and
// checking the daemon's user, renewing subscriptions on a fresh
// connection, receiving and matching answers, and the loss of the socket.

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "async/tqasync_state_int.h"
#include "base/tqatomic_int.h"
#include "base/tqname_int.h"
#include "base/tqstatus_int.h"
#include "wire/tqpath_int.h"
#include "wire/tqpeer_int.h"
#include "wire/tqsock_int.h"

namespace tqasync {

void report_state(tq_async *a, tq_async_state st, int reason) {
  if (a->state_cb == nullptr) return;
  invoke(a, [&] { a->state_cb(a, st, reason, a->state_arg); });
}

// After a reconnect: reports the connection once the renewals are done.
bool renew_done(tq_async *a) {
  if (a->closing) return false;  // the state callback never runs from the close
  // A renewal that could not be made (no memory) leaves the table's watches
  // unsubscribed: they hear it as TQ_ERR_ERROR. The walk starts again after
  // each table, since a callback may unwatch and so free records.
  while (a->renew_failed) {
    a->renew_failed = false;
    for (sub_rec *s = a->subs; s != nullptr; s = s->next) {
      if (!s->renew_failed) continue;
      s->renew_failed = false;
      a->renew_failed = true;  // look again once this one is told
      if (s->watches > 0 && !subscribe_failed(a, s, TQ_ERR_ERROR)) return false;
      break;
    }
  }
  if (a->renewing && a->renew_pending == 0) {
    a->renewing = false;
    a->report_up = true;
  }
  if (a->report_up && a->conn == kConnected) {
    a->report_up = false;
    report_state(a, TQ_ASYNC_CONNECTED, 0);
  }
  return !a->closing;
}

// Starts the work of a fresh connection: renew every subscription that is
// needed, and (through the subscribe answers) read every watch again.
void connection_up(tq_async *a, int sock) {
  a->sock = sock;
  a->conn = kConnected;
  a->out_blocked = false;
  a->connected_at = now_ms64();
  epoll_event ev;
  ev.events = EPOLLIN;
  ev.data.fd = sock;
  epoll_ctl(a->epfd, EPOLL_CTL_ADD, sock, &ev);
  a->renewing = true;
  for (wfield *wf = a->wfields; wf != nullptr; wf = wf->next) wf->need_read = true;
  for (sub_rec *s = a->subs; s != nullptr; s = s->next) {
    if ((s->user || s->watches > 0) && !send_subscribe(a, s, 1, true)) {
      s->renew_failed = true;
      a->renew_failed = true;
    }
  }
  if (a->renew_pending == 0) {
    a->renewing = false;
    a->report_up = true;
    wake(a);
  }
  flush(a);
}

uint32_t jitter(tq_async *a, uint32_t delay) {
  // xorshift32: enough to keep clients from retrying in step.
  uint32_t x = a->rng;
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  a->rng = x;
  return delay - x % (delay / 4 + 1);
}

void schedule_retry(tq_async *a) {
  a->conn = kWaiting;
  // Without reconnect only a full listen backlog is retried, every 1 ms.
  a->retry_at = later(now_ms(), a->reconnect_min > 0 ? jitter(a, a->backoff) : 1);
}

// Checks the path (require_safe_path: EPERM when another user could
// change it), connects and checks the daemon's user: the socket, or -1 with the errno
// in *err; *wrong tells a daemon of another user than required (closed
// before anything was sent).
int open_checked(tq_async *a, int *err, bool *wrong) {
  *wrong = false;
  if (a->safe_path) {
    *err = tq_path_check(a->path, a->peer_uid);
    if (*err != 0) return -1;
  }
  const int sock = tq_client_socket_open(a->path, err);
  if (sock < 0) return -1;
  uint32_t peer;
  *err = tq_peer_check(sock, a->peer_uid, a->path, &peer);
  if (*err == 0) return sock;
  *wrong = *err == EACCES;
  close(sock);
  return -1;
}

void try_connect(tq_async *a) {
  int err = 0;
  bool wrong = false;
  int sock = open_checked(a, &err, &wrong);
  if (sock >= 0) {
    a->count.reconnects++;
    connection_up(a, sock);
    return;
  }
  // A callback that closes the handle is seen by the caller's next step.
  if (wrong) report_state(a, TQ_ASYNC_WRONG_PEER, EACCES);
  if (a->reconnect_min == 0 && err != EAGAIN) {
    a->lost_err = err;  // no daemon after all: down, as after a loss
    return;
  }
  a->backoff = a->backoff * 2 > a->reconnect_max ? a->reconnect_max : a->backoff * 2;
  schedule_retry(a);
}

// The connection is gone: everything on the socket completes with
// TQ_ERR_SHUTDOWN and is never sent again.
bool connection_lost(tq_async *a, int err) {
  a->count.connections_lost++;
  if (a->sock >= 0 && a->conn == kConnected) {
    // What the daemon sent before the connection went (a failed send or a
    // reset can be found first) is read to the end: the requests it
    // answers complete with their answers, and only then is the loss
    // reported. Nothing is sent meanwhile.
    a->lost_err = err;
    uint8_t buf[kRxBuffer];
    for (;;) {
      ssize_t n = recv(a->sock, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      if (!dispatch(a, buf, static_cast<size_t>(n))) return false;
    }
  }
  if (a->sock >= 0) {
    epoll_ctl(a->epfd, EPOLL_CTL_DEL, a->sock, nullptr);
    close(a->sock);
    a->sock = -1;
  }
  a->lost_err = 0;
  a->out_blocked = false;
  a->renewing = false;
  a->report_up = false;
  bool lasted = now_ms64() - a->connected_at >= static_cast<int64_t>(a->reconnect_max);
  bool reconnect = a->reconnect_min > 0;
  a->conn = reconnect ? kWaiting : kDead;
  for (sub_rec *s = a->subs; s != nullptr; s = s->next) {
    s->state = kSubNone;
    s->req = nullptr;
  }
  // Collect what fails: on the socket, and the handle's own queued
  // requests (they are made again for the next connection); without
  // reconnect, everything.
  areq *fail = nullptr, *fail_tail = nullptr;
  for (areq *r = a->live_head; r != nullptr;) {
    areq *next = r->next;
    if (r->where == kOnSocket || r->role != kUser || !reconnect) {
      detach(a, r);
      r->next = nullptr;
      if (fail_tail != nullptr)
        fail_tail->next = r;
      else
        fail = r;
      fail_tail = r;
    }
    r = next;
  }
  if (reconnect) {
    // The first attempt after a loss waits the delay that led to the lost
    // connection (the minimum after one that lasted): a connection that
    // was made is no failed attempt, and one that did not last does not
    // reset the delay either.
    if (lasted) a->backoff = a->reconnect_min;
    schedule_retry(a);
  }
  bool open = true;
  while (fail != nullptr) {
    areq *r = fail;
    fail = r->next;
    if (open || r->role != kUser) {
      // The handle's own requests end here also when closing: their end
      // runs no callback, and they must let go of their watch field or
      // subscription before the close ends those.
      bool up = complete(a, r, TQ_ERR_SHUTDOWN, nullptr);
      open = open && up;
    } else {
      // Closing: the rest still get their one callback, from the close.
      r->where = kDone;
      r->status = TQ_ERR_SHUTDOWN;
      done_push(a, &r->it);
    }
  }
  if (!open) return false;
  report_state(a, TQ_ASYNC_DISCONNECTED, err);
  if (a->closing) return false;
  if (!reconnect) end_watches(a, TQ_ERR_SHUTDOWN);
  return !a->closing;
}

// One received packet.
bool dispatch(tq_async *a, const uint8_t *bytes, size_t n) {
  muxdx_pdu p;
  if (muxdx_parse_pdu(bytes, static_cast<uint32_t>(n), &p) != 0) {
    a->count.packets_unparsable++;
    return true;
  }
  if (p.kind == MUXDX_PDU_NOTIFY) return on_notify(a, &p);
  areq *r = p.kind % 2 == 0 ? nullptr : table_find(a, p.cookie);  // a request kind: no one asked
  if (r == nullptr || r->pdu.kind + 1 != p.kind) {
    a->count.packets_unmatched++;
    return true;
  }
  a->count.requests_answered++;
  detach(a, r);
  tq_error status = tq_status_to_error(TQTRANS_DONE, p.result);
  bool open = complete(a, r, status, &p);
  flush(a);
  return open;
}

namespace {

// Packets taken by one receive. A receive that brings fewer found the
// socket empty, so no further receive is made to find that out: with one
// answer waiting, one system call reads it.
constexpr unsigned kRxBatch = 2;

// The receives of receive(), each packet whole (up to kRxBuffer bytes, as
// the blocking client's receive), with the buffers in a frame of their own
// that is gone before a loss is handled. false when closing; *lost is set
// to the error of a lost connection.
__attribute__((noinline)) bool receive_batches(tq_async *a, int *lost) {
  uint8_t bufs[kRxBatch][kRxBuffer];
  iovec iov[kRxBatch];
  mmsghdr hdrs[kRxBatch];
  memset(hdrs, 0, sizeof hdrs);
  for (unsigned k = 0; k < kRxBatch; k++) {
    iov[k].iov_base = bufs[k];
    iov[k].iov_len = kRxBuffer;
    hdrs[k].msg_hdr.msg_iov = &iov[k];
    hdrs[k].msg_hdr.msg_iovlen = 1;
  }
  for (int i = 0; i < kRxBudget && a->conn == kConnected;) {
    const int got = recvmmsg(a->sock, hdrs, kRxBatch, MSG_DONTWAIT, nullptr);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) *lost = errno;
      return true;
    }
    for (int k = 0; k < got; k++, i++) {
      if (a->conn != kConnected) return true;
      const size_t n = hdrs[k].msg_len;
      if (n == 0) {
        *lost = ECONNRESET;
        return true;
      }
      if (!dispatch(a, bufs[k], n)) return false;
    }
    if (got < static_cast<int>(kRxBatch)) return true;
  }
  return true;
}

}  // namespace

// Reads what is there. false when closing; a loss is handled here.
bool receive(tq_async *a) {
  int lost = 0;
  if (!receive_batches(a, &lost)) return false;
  return lost == 0 || connection_lost(a, lost);
}

}  // namespace tqasync
