// tqasync_state_int.h - what the files of the event-loop client share: its
// records, the handle, and the steps one state machine calls in another.
// Private to src/async; nothing here leaves libtq.so.
//
//   tqasync.cpp          the handle: open, process, close, the public calls
//                        that only queue a request, values
//   tqasync_request.cpp  requests and their deadlines: clock and timer,
//                        lists, cookie table, flush, complete, run_done
//   tqasync_conn.cpp     the connection and reconnect, receive, dispatch
//   tqasync_watch.cpp    subscriptions and watches, notifications
//
// Every callback of every kind runs through invoke() below; records leave
// every list before their callback runs.
#ifndef TQ_ASYNC_STATE_INT_H
#define TQ_ASYNC_STATE_INT_H

#include <stddef.h>
#include <stdint.h>

#include "async/tqasync_int.h"
#include "base/tqatomic_int.h"
#include "tq.h"
#include "tq_async.h"
#include "tq_stats.h"

namespace tqasync {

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
  bool user;          // the application subscribed with success
  uint32_t watches;   // watches of this table
  uint8_t state;      // kSubNone, kSubPending, kSubActive
  bool renew_failed;  // its renewal after a reconnect could not be made
  areq *req;          // the handle's own subscribe in flight
  // The last application subscribe or unsubscribe of the table that took
  // effect (ids grow in the order requests go out); 0 none.
  tq_async_id user_id;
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

}  // namespace tqasync

// Members are grouped by who may change them.
struct tq_async {
  // Set by tq_async_open, never changed after.
  int epfd;
  int tfd;
  char path[108];
  uint32_t timeout_ms;
  uint32_t max_in_flight;
  uint32_t reconnect_min, reconnect_max;
  uint32_t mask;
  tq_async_state_fn state_cb;
  void *state_arg;
  tqasync::areq **buckets;  // the cookie table's array

  // The application's calls only (tq_async_on_notify).
  tq_async_notify_fn notify_cb;
  void *notify_arg;

  // Requests and their deadlines: queued by the calls, sent by flush(),
  // taken off by answers, expiry, cancel and loss.
  tq_async_id next_id;
  tqasync::areq *live_head, *live_tail;  // in the order queued, so of their deadlines
  tqasync::areq *q_head, *q_tail;        // not yet sent
  tqasync::item *done_head, *done_tail;  // callbacks due
  uint32_t next_cookie;
  uint32_t on_socket;

  // Subscriptions and watches: the calls, the answers and notifications.
  tqasync::sub_rec *subs;
  tqasync::wfield *wfields;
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
  bool renew_failed;  // some subscription's renewal could not be made
  bool safe_path;     // require_safe_path: the path is checked at every connect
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

namespace tqasync {

inline bool passed(int32_t when, int32_t now) {
  return tq_ms_until(static_cast<uint32_t>(when), static_cast<uint32_t>(now)) <= 0;
}

inline int32_t later(int32_t now, uint32_t ms) {
  return static_cast<int32_t>(static_cast<uint32_t>(now) + ms);
}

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

// ---- tqasync_request.cpp ----------------------------------------------------
bool clock_installed();  // tq_async_set_clock gave a clock
void *rec_malloc(size_t size);
void *rec_calloc(size_t size);
int64_t now_ms64();
int32_t now_ms();
void arm(tq_async *a, uint32_t ms);
void wake(tq_async *a);
int next_timeout(tq_async *a);
void rearm(tq_async *a);
void live_push(tq_async *a, areq *r);
void live_unlink(tq_async *a, areq *r);
void queue_push(tq_async *a, areq *r);
void queue_unlink(tq_async *a, areq *r);
areq **bucket(tq_async *a, uint32_t cookie);
areq *table_find(tq_async *a, uint32_t cookie);
void table_unlink(tq_async *a, areq *r);
void done_push(tq_async *a, item *it);
void detach(tq_async *a, areq *r);
bool invoke_reply(tq_async *a, tq_async_reply_fn cb, const tq_async_reply *rep, void *arg);
void init_reply(tq_async_reply *rep, const areq *r, tq_error status);
void set_value(tq_async_value *v, int32_t type, const void *bytes, uint32_t len);
bool same_value(const tq_async_value &x, const tq_async_value &y);
bool finish_user(tq_async *a, areq *r, tq_error status, const muxdx_pdu *rsp);
areq *new_request(tq_async *a, uint8_t role, uint32_t kind, const char *table);
void enqueue(tq_async *a, areq *r);
uint32_t draw_cookie(tq_async *a);
void flush(tq_async *a);
bool complete(tq_async *a, areq *r, tq_error status, const muxdx_pdu *rsp);
bool run_done(tq_async *a, bool all);
bool expire(tq_async *a);
tq_error check_request(tq_async *a, const char *table);
tq_error submit_user(tq_async *a, areq *r, uint8_t op, tq_async_reply_fn cb, void *arg,
                     tq_async_id *id);
tq_error user_request(tq_async *a, uint8_t op, uint32_t kind, const char *table, uint32_t row,
                      const char *field, uint8_t flag, tq_async_reply_fn cb, void *arg,
                      tq_async_id *id);

// ---- tqasync_conn.cpp -------------------------------------------------------
void report_state(tq_async *a, tq_async_state st, int reason);
bool renew_done(tq_async *a);
void connection_up(tq_async *a, int sock);
uint32_t jitter(tq_async *a, uint32_t delay);
void schedule_retry(tq_async *a);
int open_checked(tq_async *a, int *err, bool *wrong);
void try_connect(tq_async *a);
bool connection_lost(tq_async *a, int err);
bool dispatch(tq_async *a, const uint8_t *bytes, size_t n);
bool receive(tq_async *a);

// ---- tqasync_watch.cpp ------------------------------------------------------
void watch_reply(tq_async_reply *rep, const watcher *w, tq_error status);
void wfield_maybe_free(tq_async *a, wfield *wf);
bool deliver_watch(tq_async *a, wfield *wf, tq_error status, const tq_async_value *v);
sub_rec *find_sub(tq_async *a, const char *table);
bool user_pending(tq_async *a, const sub_rec *s, uint8_t op);
bool user_subscribe_pending(tq_async *a, const sub_rec *s);
sub_rec *get_sub(tq_async *a, const char *table);
bool send_subscribe(tq_async *a, sub_rec *s, uint8_t on, bool renew);
bool start_read(tq_async *a, wfield *wf, bool renew);
bool tell_failure(tq_async *a, sub_rec *s, wfield *only, tq_error status);
void unsubscribe_cancelled(tq_async *a, const areq *r);
bool subscribe_failed(tq_async *a, sub_rec *s, tq_error status);
bool read_or_tell(tq_async *a, wfield *wf, bool renew);
bool reads_after_subscribe(tq_async *a, sub_rec *s, bool renew);
void end_watches(tq_async *a, tq_error status);
bool on_notify(tq_async *a, const muxdx_pdu *p);

}  // namespace tqasync

#endif  // TQ_ASYNC_STATE_INT_H
