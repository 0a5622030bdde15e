// tqasync.cpp - the event-loop client: no library thread, everything runs
// on the caller's thread inside tq_async_process (and tq_async_close).
//
// One epoll descriptor per handle holds the daemon socket and a timerfd;
// the socket is swapped inside it on reconnect, so the descriptor the
// application polls never changes. The timer carries every timed event
// (the oldest deadline, the next reconnect attempt) and is also armed to
// "now" when work is due that has no descriptor of its own (a cancelled
// request's callback, a lost connection found while sending).
//
// Requests live on one list in the order they were queued; all have the
// same time-out, so that is also the order of their deadlines and expiry
// looks only at the head. Requests not yet sent wait on a second list;
// those on the socket are found by cookie in a small hash table.
//
// Every callback runs through invoke(), which counts the depth: a close
// from inside a callback only sets `closing`, and each caller of invoke()
// unwinds as soon as it sees it. Records are always taken off every list
// before their callback runs, so the state is whole at each such point.

#include "tq_async.h"
#include "tq_stats.h"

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

#include "async/tqasync_int.h"
#include "base/tqatomic_int.h"
#include "base/tqname_int.h"
#include "base/tqstatus_int.h"
#include "wire/tqpeer_int.h"
#include "wire/tqsock_int.h"

namespace {

constexpr uint32_t kDefaultTimeoutMs = 10000;
constexpr uint32_t kDefaultInFlight = 256;
constexpr int kRxBudget = 1024;      // packets per tq_async_process
constexpr size_t kRxBuffer = 32768;  // as the blocking client's receive
constexpr uint32_t kFirstCookie = 10;

// What a request is, beside the application's own requests.
enum : uint8_t {
  kUser = 0,     // the application's; cb and arg are its callback
  kSubscribe,    // a subscription the handle keeps for itself
  kUnsubscribe,  // the handle's own unsubscribe, when no one needs a table
  kRead,         // a watch's read
};

// Where a request is.
enum : uint8_t {
  kQueued = 0,  // on the live list and the wait queue
  kOnSocket,    // on the live list and in the cookie table
  kDone,        // on the done list: its callback is due
};

enum : uint8_t { kItemRequest = 0, kItemWatcher = 1 };

// Head of everything that can sit on the done list.
struct item {
  item *dnext;
  uint8_t type;
};

struct sub_rec;
struct wfield;

struct areq {
  item it;
  areq *prev, *next;    // live list
  areq *qprev, *qnext;  // wait queue
  areq *hnext;          // cookie table chain
  tq_async_id id;       // 0 for the handle's own requests
  int32_t deadline;     // tq_nowms clock
  uint8_t role;         // kUser, kSubscribe, ...
  uint8_t where;        // kQueued, kOnSocket, kDone
  uint8_t op;           // tq_async_op of a kUser request
  uint8_t renew;        // counted in renew_pending
  tq_error status;      // set once it is on the done list
  tq_async_reply_fn cb;
  void *arg;
  sub_rec *sub;   // kSubscribe, kUnsubscribe
  wfield *wf;     // kRead; NULL once the field has gone
  muxdx_pdu pdu;  // the request as it goes out
};

struct sub_rec {
  sub_rec *next;
  char table[MUXDX_NAME_SIZE];
  bool user;         // the application subscribed with success
  uint32_t watches;  // watches of this table
  uint8_t state;     // kSubNone, kSubPending, kSubActive
  areq *req;         // the handle's own subscribe in flight
};
enum : uint8_t { kSubNone = 0, kSubPending, kSubActive };

struct watcher {
  item it;
  watcher *next;  // on its field
  wfield *wf;     // NULL once unwatched
  char table[MUXDX_NAME_SIZE];
  uint32_t row;
  char field[MUXDX_NAME_SIZE];
  tq_async_id id;
  tq_async_reply_fn cb;
  void *arg;
  uint32_t round;  // == the handle's round: a delivery in progress owes it a call
  bool delivered;
  tq_error last_status;  // as delivered; the final status once on the done list
  tq_async_value last;
};

struct wfield {
  wfield *next;
  sub_rec *sub;
  char table[MUXDX_NAME_SIZE];
  uint32_t row;
  char field[MUXDX_NAME_SIZE];
  areq *read;      // the one read in flight
  bool dirty;      // changed while read was in flight
  bool need_read;  // waits for its table's subscription
  int busy;        // deliveries running on it
  uint32_t round;  // marked by a subscribe failure being told
  watcher *watchers;
};

enum : uint8_t { kConnected = 0, kWaiting, kDead };

}  // namespace

// Members are grouped by who may change them.
struct tq_async {
  // Set by tq_async_open, never changed after.
  int epfd;
  int tfd;
  char path[108];
  uint32_t timeout_ms;
  uint32_t max_in_flight;
  uint32_t reconnect_min, reconnect_max;
  tq_async_state_fn state_cb;
  void *state_arg;
  areq **buckets;  // the cookie table's array
  uint32_t mask;

  // The application's calls only (tq_async_on_notify).
  tq_async_notify_fn notify_cb;
  void *notify_arg;

  // Requests and their deadlines: queued by the calls, sent by flush(),
  // taken off by answers, expiry, cancel and loss.
  uint32_t next_cookie;
  tq_async_id next_id;
  areq *live_head, *live_tail;  // in the order queued, so of their deadlines
  areq *q_head, *q_tail;        // not yet sent
  uint32_t on_socket;
  item *done_head, *done_tail;  // callbacks due

  // Subscriptions and watches: the calls, the answers and notifications.
  sub_rec *subs;
  wfield *wfields;
  uint32_t round;  // marks of the walk in progress (deliveries, failures)

  // The connection and reconnect: connection_up(), connection_lost(),
  // try_connect(), and flush() for a failed send.
  int64_t connected_at;  // now_ms64 clock: a connection may last longer than 2^31 ms
  int sock;              // -1 while not connected
  int lost_err;          // a loss found outside tq_async_process; 0 none
  uint32_t renew_pending;
  uint32_t backoff;  // the delay of the next attempt
  int32_t retry_at;
  uint32_t rng;
  uint8_t conn;       // kConnected, kWaiting, kDead
  bool out_blocked;   // the socket is full; EPOLLOUT is asked for
  bool report_up;     // TQ_ASYNC_CONNECTED is due
  bool renewing;      // after a reconnect, until renew_pending is 0
  uint32_t peer_uid;  // the daemon's required user; TQ_PEER_ANY: none

  // The timer: arm() and tq_async_process only.
  int32_t armed_for;  // valid while armed
  // The timer was set and has not been read since (timer_live): it may be
  // readable from timer_for on (tq_nowms clock, never later than it fires).
  int32_t timer_for;
  bool armed;
  bool timer_live;

  // What the handle did and lost (tq_async_get_stats); size unused.
  // Counted where the events happen.
  tq_stats count;

  // invoke(), tq_async_close and tq_async_process only.
  int depth;     // callbacks running
  int ran;       // callbacks run in this tq_async_process
  bool closing;  // tq_async_close was called
};

namespace {

tq_async_clock g_clock;  // now == nullptr: the real clock
bool (*g_alloc_fails)(void *) = nullptr;
void *g_alloc_arg = nullptr;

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

bool passed(int32_t when, int32_t now) {
  return static_cast<int32_t>(static_cast<uint32_t>(when) - static_cast<uint32_t>(now)) <= 0;
}

int32_t later(int32_t now, uint32_t ms) {
  return static_cast<int32_t>(static_cast<uint32_t>(now) + ms);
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
  int32_t d = static_cast<int32_t>(static_cast<uint32_t>(when) - static_cast<uint32_t>(now));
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

// ---- callbacks ---------------------------------------------------------------

// The one path of every callback of every kind (reply, watch, state,
// notification): it keeps the depth count that turns a close from inside
// into a deferred one and makes tq_async_process a no-op there, and counts
// the run. false when the handle is closing afterwards: the caller unwinds
// at once, touching nothing that a callback may have changed.
template <class Call>
bool invoke(tq_async *a, Call &&call) {
  a->depth++;
  call();
  a->depth--;
  a->ran++;
  return !a->closing;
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

// ---- watches ----------------------------------------------------------------

void watch_reply(tq_async_reply *rep, const watcher *w, tq_error status) {
  memset(rep, 0, sizeof *rep);
  rep->id = w->id;
  rep->op = TQ_ASYNC_WATCH;
  rep->status = status;
  rep->table = w->table;
  rep->row = w->row;
  rep->field = w->field;
}

void wfield_maybe_free(tq_async *a, wfield *wf) {
  if (wf->watchers != nullptr || wf->busy > 0 || wf->read != nullptr) return;
  for (wfield **p = &a->wfields; *p != nullptr; p = &(*p)->next) {
    if (*p == wf) {
      *p = wf->next;
      break;
    }
  }
  free(wf);
}

// Delivers a read's outcome to every watcher of wf whose last delivery
// differs. false when the handle is closing.
bool deliver_watch(tq_async *a, wfield *wf, tq_error status, const tq_async_value *v) {
  static const tq_async_value kNone = {0, 0, {0}};
  if (v == nullptr) v = &kNone;
  // The callbacks may add and remove watchers: mark the ones there now
  // (no allocation, so no delivery is ever skipped), then take the first
  // marked one each time round.
  uint32_t round = ++a->round;
  if (round == 0) round = ++a->round;
  for (watcher *w = wf->watchers; w != nullptr; w = w->next) w->round = round;
  wf->busy++;
  bool open = true;
  while (open) {
    watcher *w = wf->watchers;
    while (w != nullptr && w->round != round) w = w->next;
    if (w == nullptr) break;
    w->round = 0;
    if (w->delivered && w->last_status == status &&
        (status != TQ_ERR_NONE || same_value(w->last, *v)))
      continue;
    w->delivered = true;
    w->last_status = status;
    w->last = *v;
    tq_async_reply rep;
    watch_reply(&rep, w, status);
    rep.value = *v;
    open = invoke_reply(a, w->cb, &rep, w->arg);
  }
  wf->busy--;
  return open;
}

}  // namespace

// Forward declarations of the steps that call each other.
namespace {
void flush(tq_async *a);
bool start_read(tq_async *a, wfield *wf, bool renew);
bool send_subscribe(tq_async *a, sub_rec *s, uint8_t on, bool renew);
bool renew_done(tq_async *a);
bool dispatch(tq_async *a, const uint8_t *bytes, size_t n);
}  // namespace

namespace {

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

sub_rec *find_sub(tq_async *a, const char *table) {
  for (sub_rec *s = a->subs; s != nullptr; s = s->next)
    if (strncmp(s->table, table, MUXDX_NAME_SIZE - 1) == 0) return s;
  return nullptr;
}

// An application subscribe of s's table that has not completed: the
// daemon will hold the subscription after it, so the handle must not send
// an unsubscribe behind it.
bool user_pending(tq_async *a, const sub_rec *s, uint8_t op) {
  for (const areq *r = a->live_head; r != nullptr; r = r->next)
    if (r->role == kUser && r->op == op && strncmp(r->pdu.table, s->table, MUXDX_NAME_SIZE) == 0)
      return true;
  return false;
}
bool user_subscribe_pending(tq_async *a, const sub_rec *s) {
  return user_pending(a, s, TQ_ASYNC_SUBSCRIBE);
}

sub_rec *get_sub(tq_async *a, const char *table) {
  sub_rec *s = find_sub(a, table);
  if (s != nullptr) return s;
  s = static_cast<sub_rec *>(rec_calloc(sizeof(sub_rec)));
  if (s == nullptr) return nullptr;
  tq_copy_name(s->table, table);
  s->next = a->subs;
  a->subs = s;
  return s;
}

bool send_subscribe(tq_async *a, sub_rec *s, uint8_t on, bool renew) {
  areq *r = new_request(a, on ? kSubscribe : kUnsubscribe, MUXDX_PDU_SUBSCRIBE, s->table);
  if (r == nullptr) return false;
  r->pdu.flag = on;
  r->sub = s;
  if (on) {
    s->state = kSubPending;
    s->req = r;
  } else {
    s->state = kSubNone;
    s->req = nullptr;  // a subscribe still in flight is overtaken
  }
  if (renew) {
    r->renew = 1;
    a->renew_pending++;
  }
  enqueue(a, r);
  return true;
}

bool start_read(tq_async *a, wfield *wf, bool renew) {
  if (wf->read != nullptr) {
    wf->dirty = true;
    return true;
  }
  areq *r = new_request(a, kRead, MUXDX_PDU_GET, wf->table);
  if (r == nullptr) return false;
  r->pdu.row = wf->row;
  memcpy(r->pdu.field, wf->field, sizeof r->pdu.field);
  r->wf = wf;
  wf->read = r;
  wf->dirty = false;
  wf->need_read = false;
  if (renew) {
    r->renew = 1;
    a->renew_pending++;
  }
  enqueue(a, r);
  return true;
}

// Tells every watcher of s's table (or, with only, of that one field)
// that its read cannot be made or its subscribe failed: a watch never goes
// quiet without hearing why. The fields are marked and held busy, so that
// callbacks that unwatch cannot free them under the walk; no allocation.
bool tell_failure(tq_async *a, sub_rec *s, wfield *only, tq_error status) {
  uint32_t round = ++a->round;
  if (round == 0) round = ++a->round;
  for (wfield *wf = a->wfields; wf != nullptr; wf = wf->next) {
    if (wf->sub != s || (only != nullptr && wf != only)) continue;
    wf->busy++;
    wf->need_read = true;
    wf->round = round;
  }
  bool open = true;
  for (wfield *wf = a->wfields; wf != nullptr && open; wf = wf->next)
    if (wf->round == round) open = deliver_watch(a, wf, status, nullptr);
  for (wfield *wf = a->wfields; wf != nullptr;) {
    wfield *next = wf->next;
    if (wf->round == round) {
      wf->round = 0;
      wf->busy--;
      wfield_maybe_free(a, wf);
    }
    wf = next;
  }
  return open;
}

bool subscribe_failed(tq_async *a, sub_rec *s, tq_error status) {
  return tell_failure(a, s, nullptr, status);
}

// Starts a read of wf; one that cannot be made (no memory) is told to the
// field's watchers as TQ_ERR_ERROR, and the next change tries again.
bool read_or_tell(tq_async *a, wfield *wf, bool renew) {
  if (start_read(a, wf, renew)) return !a->closing;
  return tell_failure(a, wf->sub, wf, TQ_ERR_ERROR);
}

// Reads every field of s's table that waits for the subscription.
bool reads_after_subscribe(tq_async *a, sub_rec *s, bool renew) {
  bool open = true;
  for (wfield *wf = a->wfields; wf != nullptr && open;) {
    wfield *next = wf->next;
    if (wf->sub == s && wf->need_read && wf->watchers != nullptr) {
      wf->busy++;  // a failure told may unwatch it
      open = read_or_tell(a, wf, renew);
      next = wf->next;
      wf->busy--;
      wfield_maybe_free(a, wf);
    }
    wf = next;
  }
  return open;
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
          if (s != nullptr) {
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
      if (open && wf->dirty && wf->watchers != nullptr && a->conn == kConnected)
        open = read_or_tell(a, wf, false);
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

void report_state(tq_async *a, tq_async_state st, int reason) {
  if (a->state_cb == nullptr) return;
  invoke(a, [&] { a->state_cb(a, st, reason, a->state_arg); });
}

// After a reconnect: reports the connection once the renewals are done.
bool renew_done(tq_async *a) {
  if (a->closing) return false;  // the state callback never runs from the close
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
    if (s->user || s->watches > 0) send_subscribe(a, s, 1, true);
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

// Connects and checks the daemon's user: the socket, or -1 with the errno
// in *err; *wrong tells a daemon of another user than required (closed
// before anything was sent).
int open_checked(tq_async *a, int *err, bool *wrong) {
  *wrong = false;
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

// Gives every watcher its last callback with status and drops every
// watched field. Callbacks that close the handle do not stop it: a close
// would end the watches the same way.
void end_watches(tq_async *a, tq_error status) {
  while (a->wfields != nullptr) {
    wfield *wf = a->wfields;
    wf->busy++;
    while (wf->watchers != nullptr) {
      watcher *w = wf->watchers;
      wf->watchers = w->next;
      tq_async_reply rep;
      watch_reply(&rep, w, status);
      invoke_reply(a, w->cb, &rep, w->arg);
      free(w);
    }
    wf->busy--;
    for (wfield **p = &a->wfields; *p != nullptr; p = &(*p)->next) {
      if (*p == wf) {
        *p = wf->next;
        break;
      }
    }
    if (wf->read != nullptr) wf->read->wf = nullptr;
    free(wf);
  }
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

// A notification: the application's callback, then the watches.
bool on_notify(tq_async *a, const muxdx_pdu *p) {
  bool handed = a->notify_cb != nullptr;
  if (!handed && a->conn == kConnected)
    for (const wfield *wf = a->wfields; wf != nullptr && !handed; wf = wf->next)
      handed = wf->watchers != nullptr && wf->row == p->row && strcmp(wf->table, p->table) == 0 &&
               (p->field[0] == '\0' || strcmp(wf->field, p->field) == 0);
  if (handed) a->count.notifications_delivered++;
  if (a->notify_cb != nullptr &&
      !invoke(a, [&] { a->notify_cb(a, p->table, p->row, p->field, a->notify_arg); }))
    return false;
  if (a->conn != kConnected) return true;
  bool open = true;
  for (wfield *wf = a->wfields; wf != nullptr && open;) {
    wfield *next = wf->next;
    if (wf->watchers == nullptr || wf->row != p->row || strcmp(wf->table, p->table) != 0 ||
        (p->field[0] != '\0' && strcmp(wf->field, p->field) != 0) ||
        wf->sub->state != kSubActive) {  // read when the subscription is in
      wf = next;
      continue;
    }
    wf->busy++;
    open = read_or_tell(a, wf, false);
    next = wf->next;
    wf->busy--;
    wfield_maybe_free(a, wf);
    wf = next;
  }
  return open;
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

// Reads what is there. false when closing; a loss is handled here.
bool receive(tq_async *a) {
  uint8_t buf[kRxBuffer];
  for (int i = 0; i < kRxBudget && a->conn == kConnected; i++) {
    ssize_t n = recv(a->sock, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      return connection_lost(a, errno);
    }
    if (n == 0) return connection_lost(a, ECONNRESET);
    if (!dispatch(a, buf, static_cast<size_t>(n))) return false;
  }
  return true;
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

// Gives every pending callback its one run, then frees the handle.
void finish_close(tq_async *a) {
  a->closing = true;
  for (;;) {
    if (a->done_head != nullptr) {
      run_done(a, true);
      continue;
    }
    if (a->live_head != nullptr) {
      areq *r = a->live_head;
      detach(a, r);
      complete(a, r, TQ_ERR_SHUTDOWN, nullptr);
      continue;
    }
    if (a->wfields != nullptr) {
      end_watches(a, TQ_ERR_SHUTDOWN);
      continue;
    }
    break;
  }
  while (a->subs != nullptr) {
    sub_rec *s = a->subs;
    a->subs = s->next;
    free(s);
  }
  if (a->sock >= 0) close(a->sock);
  close(a->tfd);
  close(a->epfd);
  free(a->buckets);
  free(a);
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

tq_error text_value(tq_async_value *v, int32_t type, const char *text) {
  if (v == nullptr || text == nullptr) return TQ_ERR_INVALID;
  size_t n = strlen(text);
  if (n > TQ_MAX_VALUE_LEN) return TQ_ERR_TOO_LONG;
  set_value(v, type, text, static_cast<uint32_t>(n));
  return TQ_ERR_NONE;
}

tq_error bytes_value(tq_async_value *v, int32_t type, const void *bytes, uint32_t len) {
  if (v == nullptr || bytes == nullptr) return TQ_ERR_INVALID;
  set_value(v, type, bytes, len);
  return TQ_ERR_NONE;
}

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

extern "C" {

tq_error tq_async_get_stats(tq_async *a, tq_stats *s) {
  constexpr size_t kHead = offsetof(tq_stats, requests_sent);
  if (a == nullptr || s == nullptr || s->size < kHead) return TQ_ERR_INVALID;
  // What fits in the caller's record; a longer record of a newer program
  // keeps its members beyond ours as they were.
  size_t size = s->size < sizeof(tq_stats) ? s->size : sizeof(tq_stats);
  size = kHead + (size - kHead) / sizeof(uint64_t) * sizeof(uint64_t);
  memcpy(reinterpret_cast<unsigned char *>(s) + kHead,
         reinterpret_cast<const unsigned char *>(&a->count) + kHead, size - kHead);
  s->reserved = 0;
  return TQ_ERR_NONE;
}

void tq_async_options_init(tq_async_options *o) {
  if (o == nullptr) return;
  memset(o, 0, sizeof *o);
  o->timeout_ms = kDefaultTimeoutMs;
  o->max_in_flight = kDefaultInFlight;
  o->peer_uid = TQ_ASYNC_ANY_PEER;
}

tq_async *tq_async_open(const tq_async_options *o, tq_error *err) {
  tq_error dummy;
  if (err == nullptr) err = &dummy;
  tq_async_options defaults;
  tq_async_options_init(&defaults);
  if (o == nullptr) o = &defaults;
  const char *path = o->path != nullptr ? o->path : TQ_DEFAULT_SOCKET_PATH;
  if (o->timeout_ms == 0 || o->max_in_flight == 0 || strlen(path) >= sizeof(tq_async::path) ||
      (o->reconnect_min_ms > 0 && o->reconnect_max_ms < o->reconnect_min_ms) ||
      o->timeout_ms > 0x7FFFFFFFu || o->reconnect_max_ms > 0x7FFFFFFFu) {
    *err = TQ_ERR_INVALID;
    return nullptr;
  }
  tq_async *a = static_cast<tq_async *>(calloc(1, sizeof(tq_async)));
  if (a == nullptr) {
    *err = TQ_ERR_ERROR;
    return nullptr;
  }
  uint32_t peer_uid = o->peer_uid;
  if (o->peer_user != nullptr) {
    const int uerr =
        o->peer_uid != TQ_ASYNC_ANY_PEER ? EINVAL : tq_user_uid(o->peer_user, &peer_uid);
    if (uerr != 0) {
      free(a);
      *err = uerr == ENOMEM ? TQ_ERR_ERROR : TQ_ERR_INVALID;
      return nullptr;
    }
  }
  a->peer_uid = peer_uid;
  memcpy(a->path, path, strlen(path) + 1);
  a->timeout_ms = o->timeout_ms;
  a->max_in_flight = o->max_in_flight;
  a->reconnect_min = o->reconnect_min_ms;
  a->reconnect_max = o->reconnect_max_ms;
  a->backoff = o->reconnect_min_ms;
  a->state_cb = o->state_cb;
  a->state_arg = o->state_arg;
  a->next_cookie = kFirstCookie;
  a->next_id = 1;
  a->sock = -1;
  a->rng = static_cast<uint32_t>(now_ms()) * 2654435761u;
  if (g_clock.now == nullptr)  // an installed clock replays: nothing else mixed in
    a->rng ^=
        static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(reinterpret_cast<uintptr_t>(a));
  if (a->rng == 0) a->rng = 1;
  uint32_t nb = 16;
  while (nb < a->max_in_flight && nb < 4096) nb <<= 1;
  a->mask = nb - 1;
  a->buckets = static_cast<areq **>(calloc(nb, sizeof(void *)));
  a->epfd = epoll_create1(EPOLL_CLOEXEC);
  a->tfd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  epoll_event ev;
  ev.events = EPOLLIN;
  ev.data.fd = a->tfd;
  if (a->buckets == nullptr || a->epfd < 0 || a->tfd < 0 ||
      epoll_ctl(a->epfd, EPOLL_CTL_ADD, a->tfd, &ev) != 0) {
    if (a->epfd >= 0) close(a->epfd);
    if (a->tfd >= 0) close(a->tfd);
    free(a->buckets);
    free(a);
    *err = TQ_ERR_ERROR;
    return nullptr;
  }
  int cerr = 0;
  bool wrong = false;
  int sock = open_checked(a, &cerr, &wrong);
  if (sock >= 0) {
    connection_up(a, sock);
  } else if (a->reconnect_min > 0 || cerr == EAGAIN) {  // EAGAIN: a full backlog
    schedule_retry(a);
    if (wrong) a->retry_at = now_ms();  // the next process tries again and reports it
    rearm(a);
  } else {
    close(a->tfd);
    close(a->epfd);
    free(a->buckets);
    free(a);
    *err = wrong ? TQ_ERR_ERROR : TQ_ERR_SHUTDOWN;
    errno = cerr;  // why the connect failed (EACCES: the daemon's user)
    return nullptr;
  }
  *err = TQ_ERR_NONE;
  return a;
}

int tq_async_fd(tq_async *a) {
  return a != nullptr ? a->epfd : -1;
}

int tq_async_timeout_ms(tq_async *a) {
  if (a == nullptr) return -1;
  return next_timeout(a);
}

int tq_async_process(tq_async *a) {
  if (a == nullptr) return -1;
  if (a->depth > 0 || a->closing) return 0;
  a->ran = 0;
  bool readable = false, writable = false;
  if (g_clock.now != nullptr && a->timer_live && passed(a->timer_for, now_ms())) {
    // The installed timer has fired: there is no timerfd to read.
    a->armed = false;
    a->timer_live = false;
  }
  if (a->out_blocked || (a->timer_live && passed(a->timer_for, now_ms()))) {
    epoll_event evs[4];
    int n = epoll_wait(a->epfd, evs, 4, 0);
    for (int i = 0; i < n; i++) {
      if (evs[i].data.fd == a->tfd) {
        uint64_t count;
        if (read(a->tfd, &count, sizeof count) == static_cast<ssize_t>(sizeof count)) {
          a->armed = false;
          a->timer_live = false;
        }
      } else if (evs[i].data.fd == a->sock) {
        if (evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) readable = true;
        if (evs[i].events & EPOLLOUT) writable = true;
      }
    }
  } else {
    // Neither the timer nor output can be ready: only the socket can, and
    // receive() finds out by reading it, which saves the epoll_wait of
    // every call that has an answer to read.
    readable = a->sock >= 0;
  }
  if (a->armed && passed(a->armed_for, now_ms())) a->armed = false;
  bool open = true;
  if (open && a->lost_err != 0) open = connection_lost(a, a->lost_err);
  if (open) open = run_done(a, false);
  if (open) open = renew_done(a);  // a connection made since the last call
  if (open && writable && a->out_blocked) {
    epoll_event ev;
    ev.events = EPOLLIN;
    ev.data.fd = a->sock;
    epoll_ctl(a->epfd, EPOLL_CTL_MOD, a->sock, &ev);
    a->out_blocked = false;
    flush(a);
  }
  if (open && readable && a->conn == kConnected) open = receive(a);
  if (open) open = expire(a);
  if (open && a->conn == kWaiting && passed(a->retry_at, now_ms())) try_connect(a);
  if (open) open = renew_done(a);
  if (open) flush(a);
  if (open && a->lost_err != 0) open = connection_lost(a, a->lost_err);
  if (!open || a->closing) {
    finish_close(a);
    return -2;
  }
  rearm(a);
  if (a->conn == kDead) return -1;
  return a->ran;
}

void tq_async_close(tq_async *a) {
  if (a == nullptr || a->closing) return;
  a->closing = true;
  if (a->depth > 0) return;  // taken up when the callback returns
  finish_close(a);
}

// ---- values -------------------------------------------------------------------

tq_error tq_async_value_bool(tq_async_value *v, int b) {
  uint8_t byte = static_cast<uint8_t>(b & 0xFF);
  return bytes_value(v, TQ_TYPE_BOOL, &byte, 1);
}
tq_error tq_async_value_uint(tq_async_value *v, uint32_t x) {
  return bytes_value(v, TQ_TYPE_INT, &x, sizeof x);
}
tq_error tq_async_value_int(tq_async_value *v, int32_t x) {
  return bytes_value(v, TQ_TYPE_INT, &x, sizeof x);
}
tq_error tq_async_value_int64(tq_async_value *v, int64_t x) {
  return bytes_value(v, TQ_TYPE_INT64, &x, sizeof x);
}
tq_error tq_async_value_float(tq_async_value *v, float x) {
  return bytes_value(v, TQ_TYPE_FLOAT, &x, sizeof x);
}
tq_error tq_async_value_ascii(tq_async_value *v, const char *text) {
  return text_value(v, TQ_TYPE_ASCII, text);
}
tq_error tq_async_value_string(tq_async_value *v, const char *text) {
  return text_value(v, TQ_TYPE_STRING, text);
}
tq_error tq_async_value_enum(tq_async_value *v, const char *text) {
  return text_value(v, TQ_TYPE_ENUM, text);
}
tq_error tq_async_value_mac(tq_async_value *v, const void *mac) {
  return bytes_value(v, TQ_TYPE_MAC, mac, 6);
}
tq_error tq_async_value_ipv4(tq_async_value *v, const void *addr) {
  return bytes_value(v, TQ_TYPE_IPV4, addr, 4);
}
tq_error tq_async_value_ipv6(tq_async_value *v, const void *addr) {
  return bytes_value(v, TQ_TYPE_IPV6, addr, 16);
}

tq_error tq_async_value_read(const tq_async_value *v, int32_t type, void *buf, uint32_t cap) {
  if (v == nullptr || buf == nullptr || cap == 0) return TQ_ERR_INVALID;
  uint32_t n = v->len > TQ_MAX_VALUE_LEN ? TQ_MAX_VALUE_LEN + 1 : v->len;
  tq_error r = TQ_ERR_NONE;
  if (n > cap) {
    r = TQ_ERR_TOO_LONG;
  } else {
    memcpy(buf, v->data, n);
    memset(static_cast<uint8_t *>(buf) + n, 0, cap - n);
  }
  if (v->type != type) r = TQ_ERR_TYPE;
  return r;
}

// ---- requests -------------------------------------------------------------------

tq_error tq_async_get(tq_async *a, const char *table, uint32_t row, const char *field,
                      tq_async_reply_fn cb, void *arg, tq_async_id *id) {
  if (field == nullptr) return TQ_ERR_INVALID;
  return user_request(a, TQ_ASYNC_GET, MUXDX_PDU_GET, table, row, field, 0, cb, arg, id);
}

tq_error tq_async_set(tq_async *a, const char *table, uint32_t row, const char *field,
                      const tq_async_value *value, tq_async_reply_fn cb, void *arg,
                      tq_async_id *id) {
  if (a == nullptr || value == nullptr || table == nullptr || field == nullptr)
    return TQ_ERR_INVALID;
  if (value->len > TQ_MAX_VALUE_LEN) return TQ_ERR_TOO_LONG;
  tq_error e = check_request(a, table);
  if (e != TQ_ERR_NONE) return e;
  areq *r = new_request(a, kUser, MUXDX_PDU_SET, table);
  if (r == nullptr) return TQ_ERR_ERROR;
  r->pdu.row = row;
  tq_copy_name(r->pdu.field, field);
  r->pdu.value_type = static_cast<uint16_t>(value->type);
  r->pdu.value_len = static_cast<uint16_t>(value->len);
  memcpy(r->pdu.value, value->data, value->len);
  return submit_user(a, r, TQ_ASYNC_SET, cb, arg, id);
}

tq_error tq_async_fieldinfo(tq_async *a, const char *table, uint32_t row, const char *field,
                            tq_async_reply_fn cb, void *arg, tq_async_id *id) {
  return user_request(a, TQ_ASYNC_FIELDINFO, MUXDX_PDU_INFO, table, row, field, 0, cb, arg, id);
}

tq_error tq_async_fieldinfo_byindex(tq_async *a, const char *table, uint32_t row, int number,
                                    tq_async_reply_fn cb, void *arg, tq_async_id *id) {
  tq_error e = check_request(a, table);
  if (e != TQ_ERR_NONE) return e;
  areq *r = new_request(a, kUser, MUXDX_PDU_INFO, table);
  if (r == nullptr) return TQ_ERR_ERROR;
  r->pdu.row = row;
  r->pdu.field_no = static_cast<uint8_t>(static_cast<unsigned>(number) & 0xFFu);
  return submit_user(a, r, TQ_ASYNC_FIELDINFO, cb, arg, id);
}

tq_error tq_async_lock(tq_async *a, const char *table, tq_async_reply_fn cb, void *arg,
                       tq_async_id *id) {
  return user_request(a, TQ_ASYNC_LOCK, MUXDX_PDU_LOCK, table, 0, nullptr, 1, cb, arg, id);
}

tq_error tq_async_unlock(tq_async *a, const char *table, tq_async_reply_fn cb, void *arg,
                         tq_async_id *id) {
  return user_request(a, TQ_ASYNC_UNLOCK, MUXDX_PDU_LOCK, table, 0, nullptr, 0, cb, arg, id);
}

tq_error tq_async_subscribe(tq_async *a, const char *table, int on, tq_async_reply_fn cb, void *arg,
                            tq_async_id *id) {
  tq_error e = check_request(a, table);
  if (e != TQ_ERR_NONE) return e;
  uint8_t op = on ? TQ_ASYNC_SUBSCRIBE : TQ_ASYNC_UNSUBSCRIBE;
  sub_rec *s = on ? nullptr : find_sub(a, table);
  if (s != nullptr && s->watches > 0) {
    // A watch still needs the table: the unsubscribe is the application's
    // only, and succeeds without going to the daemon.
    areq *r = new_request(a, kUser, MUXDX_PDU_SUBSCRIBE, table);
    if (r == nullptr) return TQ_ERR_ERROR;
    s->user = false;
    r->op = op;
    r->cb = cb;
    r->arg = arg;
    r->id = a->next_id++;
    if (id != nullptr) *id = r->id;
    r->where = kDone;
    r->status = TQ_ERR_NONE;
    done_push(a, &r->it);
    return TQ_ERR_NONE;
  }
  e = user_request(a, op, MUXDX_PDU_SUBSCRIBE, table, 0, nullptr, on ? 1 : 0, cb, arg, id);
  // The table counts as unsubscribed from now on: a watch started before
  // the answer subscribes anew, and its subscribe goes out after this.
  if (e == TQ_ERR_NONE && s != nullptr) {
    s->state = kSubNone;
    s->req = nullptr;
  }
  return e;
}

tq_error tq_async_cancel(tq_async *a, tq_async_id id) {
  if (a == nullptr) return TQ_ERR_INVALID;
  if (id == 0) return TQ_ERR_NOT_FOUND;
  for (areq *r = a->live_head; r != nullptr; r = r->next) {
    if (r->id != id || r->role != kUser) continue;
    detach(a, r);
    r->where = kDone;
    r->status = TQ_ERR_CANCELLED;
    done_push(a, &r->it);
    flush(a);
    return TQ_ERR_NONE;
  }
  return TQ_ERR_NOT_FOUND;
}

tq_error tq_async_on_notify(tq_async *a, tq_async_notify_fn cb, void *arg) {
  if (a == nullptr) return TQ_ERR_INVALID;
  a->notify_cb = cb;
  a->notify_arg = arg;
  return TQ_ERR_NONE;
}

tq_error tq_async_watch(tq_async *a, const char *table, uint32_t row, const char *field,
                        tq_async_reply_fn cb, void *arg, tq_async_id *id) {
  if (field == nullptr) return TQ_ERR_INVALID;
  tq_error e = check_request(a, table);
  if (e != TQ_ERR_NONE) return e;
  watcher *w = static_cast<watcher *>(rec_calloc(sizeof(watcher)));
  if (w == nullptr) return TQ_ERR_ERROR;
  sub_rec *s = get_sub(a, table);
  if (s == nullptr) {
    free(w);
    return TQ_ERR_ERROR;
  }
  char t[MUXDX_NAME_SIZE], f[MUXDX_NAME_SIZE];
  tq_copy_name(t, table);
  tq_copy_name(f, field);
  wfield *wf = a->wfields;
  while (wf != nullptr &&
         !(wf->row == row && strcmp(wf->table, t) == 0 && strcmp(wf->field, f) == 0))
    wf = wf->next;
  if (wf == nullptr) {
    wf = static_cast<wfield *>(rec_calloc(sizeof(wfield)));
    if (wf == nullptr) {
      free(w);
      return TQ_ERR_ERROR;
    }
    memcpy(wf->table, t, sizeof t);
    memcpy(wf->field, f, sizeof f);
    wf->row = row;
    wf->sub = s;
    wf->next = a->wfields;
    a->wfields = wf;
  }
  w->it.type = kItemWatcher;
  w->wf = wf;
  memcpy(w->table, t, sizeof t);
  memcpy(w->field, f, sizeof f);
  w->row = row;
  w->cb = cb;
  w->arg = arg;
  w->id = a->next_id++;
  // Appended, so that watchers of one field hear in the order they came.
  watcher **p = &wf->watchers;
  while (*p != nullptr) p = &(*p)->next;
  *p = w;
  s->watches++;
  if (id != nullptr) *id = w->id;
  bool made = true;
  if (a->conn != kConnected) {
    wf->need_read = true;  // read after the reconnect's renewal
  } else if (s->state == kSubActive) {
    made = start_read(a, wf, false);
  } else {
    wf->need_read = true;
    if (s->state == kSubNone) made = send_subscribe(a, s, 1, false);
  }
  if (!made) {
    // No memory for its subscribe or read: the watch is not made.
    for (watcher **q = &wf->watchers; *q != nullptr; q = &(*q)->next)
      if (*q == w) {
        *q = w->next;
        break;
      }
    s->watches--;
    wfield_maybe_free(a, wf);
    free(w);
    return TQ_ERR_ERROR;
  }
  return TQ_ERR_NONE;
}

tq_error tq_async_unwatch(tq_async *a, tq_async_id id) {
  if (a == nullptr) return TQ_ERR_INVALID;
  for (wfield *wf = a->wfields; wf != nullptr; wf = wf->next) {
    for (watcher **p = &wf->watchers; *p != nullptr; p = &(*p)->next) {
      watcher *w = *p;
      if (w->id != id) continue;
      *p = w->next;
      w->last_status = TQ_ERR_CANCELLED;
      w->wf = nullptr;
      sub_rec *s = wf->sub;
      // The last watch of a table the application did not subscribe: the
      // subscription goes, also one still pending (the unsubscribe goes
      // out after it).
      if (--s->watches == 0 && !s->user && s->state != kSubNone && a->conn == kConnected &&
          !a->closing && !user_subscribe_pending(a, s))
        send_subscribe(a, s, 0, false);
      wfield_maybe_free(a, wf);
      done_push(a, &w->it);
      return TQ_ERR_NONE;
    }
  }
  return TQ_ERR_NOT_FOUND;
}

}  // extern "C"
