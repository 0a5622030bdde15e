// tqasync_request.cpp - requests and their deadlines: the clock and the
// timer, the live list, the wait queue and the cookie table, sending
// (flush), completing a request and running the callbacks that are due.
//
// Requests live on one list in the order they were queued; all have the
// same time-out, so that is also the order of their deadlines and expiry
// looks only at the head. Requests not yet sent wait on a second list;
// those on the socket are found by cookie in a small hash table.

#include <errno.h>
#include <stddef.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include "async/tqasync_state_int.h"
#include "base/tqatomic_int.h"
#include "base/tqname_int.h"
#include "base/tqstatus_int.h"
#include "wire/tqpeer_int.h"
#include "wire/tqsock_int.h"

namespace {

tq_async_clock g_clock;  // now == nullptr: the real clock
bool (*g_alloc_fails)(void *) = nullptr;
void *g_alloc_arg = nullptr;

}  // namespace

void tq_async_set_clock(const tq_async_clock *c) {
  if (c != nullptr)
    g_clock = *c;
  else
    g_clock = tq_async_clock{};
}

void tq_async_set_alloc_failure(bool (*fail)(void *arg), void *arg) {
  g_alloc_fails = fail;
  g_alloc_arg = arg;
}

namespace tqasync {

bool clock_installed() {
  return g_clock.now != nullptr;
}

// The allocations of records (not of the handle itself).
void *rec_malloc(size_t size) {
  if (g_alloc_fails != nullptr && g_alloc_fails(g_alloc_arg)) return nullptr;
  return malloc(size);
}
void *rec_calloc(size_t size) {
  if (g_alloc_fails != nullptr && g_alloc_fails(g_alloc_arg)) return nullptr;
  return calloc(1, size);
}

int64_t now_ms64() {
  if (g_clock.now != nullptr) return g_clock.now(g_clock.arg);
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The wrapping 32-bit clock of deadlines and timers.
int32_t now_ms() {
  return g_clock.now != nullptr ? static_cast<int32_t>(static_cast<uint64_t>(now_ms64()))
                                : tq_nowms();
}

// ---- the timer --------------------------------------------------------------

// Arms the timer to fire in ms (0: at once) unless it fires sooner already.
void arm(tq_async *a, uint32_t ms) {
  int32_t now = now_ms();
  int32_t when = later(now, ms);
  if (a->armed && passed(a->armed_for, when)) return;
  itimerspec t;
  memset(&t, 0, sizeof t);
  t.it_value.tv_sec = ms / 1000;
  t.it_value.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  if (ms == 0) t.it_value.tv_nsec = 1;
  if (g_clock.now != nullptr) {
    if (g_clock.arm != nullptr) g_clock.arm(g_clock.arg, when);
  } else if (timerfd_settime(a->tfd, 0, &t, nullptr) != 0) {
    return;
  }
  a->armed = true;
  a->armed_for = when;
  a->timer_live = true;
  a->timer_for = when;
}

void wake(tq_async *a) {
  arm(a, 0);
}

// Milliseconds to the next timed work; -1 none.
int next_timeout(tq_async *a) {
  if (a->done_head != nullptr || a->lost_err != 0 || a->report_up) return 0;
  int32_t now = now_ms();
  bool any = false;
  int32_t when = 0;
  auto consider = [&](int32_t t) {
    if (!any || passed(t, when)) when = t;
    any = true;
  };
  if (a->conn != kDead && a->live_head != nullptr) consider(a->live_head->deadline);
  if (a->conn == kWaiting) consider(a->retry_at);
  if (!any) return -1;
  int32_t d = tq_ms_until(static_cast<uint32_t>(when), static_cast<uint32_t>(now));
  return d < 0 ? 0 : d;
}

void rearm(tq_async *a) {
  int t = next_timeout(a);
  if (t >= 0) arm(a, static_cast<uint32_t>(t));
}

// ---- lists ------------------------------------------------------------------

void live_push(tq_async *a, areq *r) {
  r->next = nullptr;
  r->prev = a->live_tail;
  if (a->live_tail != nullptr)
    a->live_tail->next = r;
  else
    a->live_head = r;
  a->live_tail = r;
}

void live_unlink(tq_async *a, areq *r) {
  if (r->prev != nullptr)
    r->prev->next = r->next;
  else
    a->live_head = r->next;
  if (r->next != nullptr)
    r->next->prev = r->prev;
  else
    a->live_tail = r->prev;
  r->prev = r->next = nullptr;
}

void queue_push(tq_async *a, areq *r) {
  r->qnext = nullptr;
  r->qprev = a->q_tail;
  if (a->q_tail != nullptr)
    a->q_tail->qnext = r;
  else
    a->q_head = r;
  a->q_tail = r;
}

void queue_unlink(tq_async *a, areq *r) {
  if (r->qprev != nullptr)
    r->qprev->qnext = r->qnext;
  else
    a->q_head = r->qnext;
  if (r->qnext != nullptr)
    r->qnext->qprev = r->qprev;
  else
    a->q_tail = r->qprev;
  r->qprev = r->qnext = nullptr;
}

areq **bucket(tq_async *a, uint32_t cookie) {
  return &a->buckets[(cookie >> 1) & a->mask];
}

areq *table_find(tq_async *a, uint32_t cookie) {
  for (areq *r = *bucket(a, cookie); r != nullptr; r = r->hnext)
    if (r->pdu.cookie == cookie) return r;
  return nullptr;
}

void table_unlink(tq_async *a, areq *r) {
  for (areq **p = bucket(a, r->pdu.cookie); *p != nullptr; p = &(*p)->hnext) {
    if (*p == r) {
      *p = r->hnext;
      r->hnext = nullptr;
      return;
    }
  }
}

void done_push(tq_async *a, item *it) {
  it->dnext = nullptr;
  if (a->done_tail != nullptr)
    a->done_tail->dnext = it;
  else
    a->done_head = it;
  a->done_tail = it;
  wake(a);
}

// Takes a live request off the live list and the queue or cookie table.
void detach(tq_async *a, areq *r) {
  live_unlink(a, r);
  if (r->where == kQueued) {
    queue_unlink(a, r);
  } else if (r->where == kOnSocket) {
    table_unlink(a, r);
    a->on_socket--;
  }
}

bool invoke_reply(tq_async *a, tq_async_reply_fn cb, const tq_async_reply *rep, void *arg) {
  if (cb == nullptr) return !a->closing;
  return invoke(a, [&] { cb(a, rep, arg); });
}

void init_reply(tq_async_reply *rep, const areq *r, tq_error status) {
  memset(rep, 0, sizeof *rep);
  rep->id = r->id;
  rep->op = static_cast<tq_async_op>(r->op);
  rep->status = status;
  rep->table = r->pdu.table;
  rep->row = r->pdu.row;
  rep->field = r->pdu.field;
}

void set_value(tq_async_value *v, int32_t type, const void *bytes, uint32_t len) {
  v->type = type;
  v->len = len;
  memcpy(v->data, bytes, len);
  v->data[len] = 0;
}

bool same_value(const tq_async_value &x, const tq_async_value &y) {
  return x.type == y.type && x.len == y.len && memcmp(x.data, y.data, x.len) == 0;
}

// Completes a user request: rsp is the answer (status from it) or NULL.
bool finish_user(tq_async *a, areq *r, tq_error status, const muxdx_pdu *rsp) {
  tq_async_reply rep;
  init_reply(&rep, r, status);
  if (rsp != nullptr) {
    if (r->op == TQ_ASYNC_GET && status == TQ_ERR_NONE) {
      set_value(&rep.value, rsp->value_type, rsp->value, rsp->value_len);
    } else if (r->op == TQ_ASYNC_FIELDINFO) {
      rep.value.type = rsp->value_type;
      rep.length = rsp->value_len;
      // The length item may claim more than the value holds (it may come
      // after the V item): copy only what is there.
      if (rsp->value_type == TQ_TYPE_ENUM)
        set_value(&rep.value, rsp->value_type, rsp->value,
                  rsp->value_len < MUXDX_VALUE_SIZE ? rsp->value_len : MUXDX_VALUE_SIZE);
      if (r->pdu.field[0] == '\0') rep.field = rsp->field;
    }
  } else if (r->op == TQ_ASYNC_FIELDINFO && r->pdu.field[0] == '\0') {
    rep.field = "";
  }
  tq_async_reply_fn cb = r->cb;
  void *arg = r->arg;
  // A local copy of the names: the record goes before the callback.
  muxdx_pdu names;
  memcpy(names.table, r->pdu.table, sizeof names.table);
  memcpy(names.field, r->pdu.field, sizeof names.field);
  if (rep.table == r->pdu.table) rep.table = names.table;
  if (rep.field == r->pdu.field) rep.field = names.field;
  free(r);
  return invoke_reply(a, cb, &rep, arg);
}

areq *new_request(tq_async *a, uint8_t role, uint32_t kind, const char *table) {
  areq *r = static_cast<areq *>(rec_malloc(sizeof(areq)));
  if (r == nullptr) return nullptr;
  memset(r, 0, offsetof(areq, pdu));
  memset(&r->pdu, 0, sizeof r->pdu);
  r->it.type = kItemRequest;
  r->role = role;
  r->pdu.kind = kind;
  tq_copy_name(r->pdu.table, table);
  r->deadline = later(now_ms(), a->timeout_ms);
  return r;
}

// Queues r (already filled) and sends what may go.
void enqueue(tq_async *a, areq *r) {
  r->where = kQueued;
  live_push(a, r);
  queue_push(a, r);
  // Its deadline must wake the descriptor: arm unless the timer already
  // fires no later (it may be set for a later reconnect attempt).
  if (!a->armed || !passed(a->armed_for, r->deadline)) rearm(a);
  flush(a);
}

uint32_t draw_cookie(tq_async *a) {
  for (;;) {
    uint32_t c = a->next_cookie;
    a->next_cookie += 2;
    if (table_find(a, c) == nullptr) return c;
  }
}

// Sends queued requests while the socket takes them and the in-flight
// limit allows. A failed send other than a full socket marks the
// connection lost; tq_async_process handles that.
void flush(tq_async *a) {
  while (a->conn == kConnected && !a->out_blocked && a->lost_err == 0 && a->q_head != nullptr &&
         a->on_socket < a->max_in_flight) {
    areq *r = a->q_head;
    r->pdu.cookie = draw_cookie(a);
    uint8_t buf[MUXDX_MAX_PDU_LEN + 1];
    int n = muxdx_encode_pdu(buf, sizeof buf, &r->pdu);
    if (n < 0) {
      // Cannot happen for a record built here (every name and value is
      // within bounds); an application request would end with
      // TQ_ERR_UNKNOWN rather than loop here.
      queue_unlink(a, r);
      live_unlink(a, r);
      r->where = kDone;
      r->status = TQ_ERR_UNKNOWN;
      if (r->role == kUser) {
        done_push(a, &r->it);
      } else {
        if (r->role == kRead && r->wf != nullptr) r->wf->read = nullptr;
        if (r->sub != nullptr && r->sub->req == r) r->sub->req = nullptr;
        if (r->renew) a->renew_pending--;
        free(r);
      }
      continue;
    }
    ssize_t sent = send(a->sock, buf, static_cast<size_t>(n), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent < 0) {
      int err = errno;
      if (err == EINTR) continue;
      if (err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS) {
        epoll_event ev;
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.fd = a->sock;
        epoll_ctl(a->epfd, EPOLL_CTL_MOD, a->sock, &ev);
        a->out_blocked = true;
        return;
      }
      a->lost_err = err;
      wake(a);
      return;
    }
    queue_unlink(a, r);
    a->count.requests_sent++;
    r->where = kOnSocket;
    areq **b = bucket(a, r->pdu.cookie);
    r->hnext = *b;
    *b = r;
    a->on_socket++;
  }
}

// Completes a request that has left every list: rsp is its answer or NULL.
bool complete(tq_async *a, areq *r, tq_error status, const muxdx_pdu *rsp) {
  if (status == TQ_ERR_TIMEOUT) a->count.requests_timed_out++;
  if (status == TQ_ERR_SHUTDOWN) a->count.requests_shutdown++;
  bool open = true;
  bool renew = r->renew != 0;
  switch (r->role) {
    case kUser:
      // The request has left every list: its callback runs also when a
      // read started here closed the handle (the close then runs after).
      if (r->op == TQ_ASYNC_SUBSCRIBE || r->op == TQ_ASYNC_UNSUBSCRIBE) {
        if (status == TQ_ERR_NONE) {
          sub_rec *s = get_sub(a, r->pdu.table);
          // Answers may come in another order than the requests went out,
          // but the daemon applied them in that order: the answer of one
          // that went out before the last one taken tells nothing.
          if (s != nullptr && r->id > s->user_id) {
            s->user_id = r->id;
            s->user = r->op == TQ_ASYNC_SUBSCRIBE;
            // An application unsubscribe still pending went out after this
            // subscribe (or is answered later): the table is not taken as
            // subscribed, so a watch subscribes for itself.
            if (s->user && s->state != kSubPending && !user_pending(a, s, TQ_ASYNC_UNSUBSCRIBE)) {
              s->state = kSubActive;
              open = reads_after_subscribe(a, s, false);
            } else if (!s->user && s->watches == 0) {
              s->state = kSubNone;
            }
          }
        }
      }
      open = finish_user(a, r, status, rsp) && open;
      break;
    case kSubscribe: {
      sub_rec *s = r->sub;
      bool current = s->req == r;
      if (current) s->req = nullptr;
      free(r);
      if (!current) break;  // an unsubscribe went out after it: that one holds
      if (status == TQ_ERR_NONE) {
        s->state = kSubActive;
        open = reads_after_subscribe(a, s, renew);
      } else {
        s->state = kSubNone;
        if (status != TQ_ERR_SHUTDOWN) open = subscribe_failed(a, s, status);
      }
      break;
    }
    case kUnsubscribe:
      free(r);
      break;
    case kRead: {
      wfield *wf = r->wf;
      free(r);
      if (wf == nullptr) break;
      wf->read = nullptr;
      if (status == TQ_ERR_SHUTDOWN) {
        wf->need_read = true;
        wfield_maybe_free(a, wf);
        break;
      }
      tq_async_value v;
      bool valued = status == TQ_ERR_NONE && rsp != nullptr;
      if (valued) set_value(&v, rsp->value_type, rsp->value, rsp->value_len);
      wf->busy++;
      open = deliver_watch(a, wf, status, valued ? &v : nullptr);
      if (open && wf->dirty && wf->watchers != nullptr && a->conn == kConnected) {
        // As a notification does: read now when the subscription is in,
        // else when it comes in. A read answered while it is not would
        // look like a live watch that hears no change.
        if (wf->sub->state == kSubActive)
          open = read_or_tell(a, wf, false);
        else
          wf->need_read = true;
      }
      wf->busy--;
      wfield_maybe_free(a, wf);
      break;
    }
  }
  if (renew) {
    a->renew_pending--;
    if (open) open = renew_done(a);
  }
  return open;
}

// Runs the callbacks that were due when this call began. A close from
// inside one puts the rest back for tq_async_close, unless this is the
// close itself (all), which runs them all.
bool run_done(tq_async *a, bool all) {
  item *list = a->done_head;
  a->done_head = a->done_tail = nullptr;
  while (list != nullptr) {
    item *it = list;
    list = it->dnext;
    bool open;
    if (it->type == kItemRequest) {
      areq *r = reinterpret_cast<areq *>(it);
      if (r->status == TQ_ERR_CANCELLED) a->count.requests_cancelled++;
      if (r->status == TQ_ERR_SHUTDOWN) a->count.requests_shutdown++;
      open = finish_user(a, r, r->status, nullptr);
    } else {
      watcher *w = reinterpret_cast<watcher *>(it);
      tq_async_reply rep;
      watch_reply(&rep, w, w->last_status);
      open = invoke_reply(a, w->cb, &rep, w->arg);
      free(w);
    }
    if (!open && !all) {
      while (list != nullptr) {
        item *rest = list;
        list = rest->dnext;
        done_push(a, rest);
      }
      return false;
    }
  }
  return !a->closing;
}

bool expire(tq_async *a) {
  int32_t now = now_ms();
  while (a->live_head != nullptr && passed(a->live_head->deadline, now)) {
    areq *r = a->live_head;
    detach(a, r);
    if (!complete(a, r, TQ_ERR_TIMEOUT, nullptr)) return false;
  }
  flush(a);
  return true;
}

tq_error check_request(tq_async *a, const char *table) {
  if (a == nullptr || table == nullptr) return TQ_ERR_INVALID;
  if (a->closing || a->conn == kDead) return TQ_ERR_SHUTDOWN;
  return TQ_ERR_NONE;
}

tq_error submit_user(tq_async *a, areq *r, uint8_t op, tq_async_reply_fn cb, void *arg,
                     tq_async_id *id) {
  r->op = op;
  r->cb = cb;
  r->arg = arg;
  r->id = a->next_id++;
  if (id != nullptr) *id = r->id;
  enqueue(a, r);
  return TQ_ERR_NONE;
}

tq_error user_request(tq_async *a, uint8_t op, uint32_t kind, const char *table, uint32_t row,
                      const char *field, uint8_t flag, tq_async_reply_fn cb, void *arg,
                      tq_async_id *id) {
  tq_error e = check_request(a, table);
  if (e != TQ_ERR_NONE) return e;
  areq *r = new_request(a, kUser, kind, table);
  if (r == nullptr) return TQ_ERR_ERROR;
  r->pdu.row = row;
  if (field != nullptr) tq_copy_name(r->pdu.field, field);
  r->pdu.flag = flag;
  return submit_user(a, r, op, cb, arg, id);
}

}  // namespace tqasync
