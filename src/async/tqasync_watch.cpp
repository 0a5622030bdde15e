// tqasync_watch.cpp - subscriptions and watches: the table subscriptions
// the handle keeps for its watches, the reads of watched fields, their
// deliveries and failures, and the calls that start and end them.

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

namespace tqasync {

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
  // All zero, in .bss rather than in the file: never written.
  static tq_async_value none;
  if (v == nullptr) v = &none;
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

// An application unsubscribe cancelled after it was written: the daemon
// applies it all the same, after every request written before it, so it
// is the last one that took effect so far, and the answer of an earlier
// subscribe, still to come, tells nothing.
void unsubscribe_cancelled(tq_async *a, const areq *r) {
  sub_rec *s = find_sub(a, r->pdu.table);
  if (s == nullptr || r->id < s->user_id) return;
  s->user_id = r->id;
  s->user = false;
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

}  // namespace tqasync

using namespace tqasync;

extern "C" {

tq_error tq_async_subscribe(tq_async *a, const char *table, int on, tq_async_reply_fn cb, void *arg,
                            tq_async_id *id) {
  tq_error e = check_request(a, table);
  if (e != TQ_ERR_NONE) return e;
  uint8_t op = on ? TQ_ASYNC_SUBSCRIBE : TQ_ASYNC_UNSUBSCRIBE;
  // An unsubscribe keeps its table's record, which a cancel of it after it
  // was written needs (unsubscribe_cancelled).
  sub_rec *s = on ? nullptr : get_sub(a, table);
  if (!on && s == nullptr) return TQ_ERR_ERROR;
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
    s->user_id = r->id;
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
