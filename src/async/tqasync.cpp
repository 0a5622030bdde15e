// tqasync.cpp - the event-loop client's handle and public calls: no
// library thread, everything runs on the caller's thread inside
// tq_async_process (and tq_async_close).
//
// One epoll descriptor per handle holds the daemon socket and a timerfd;
// the socket is swapped inside it on reconnect, so the descriptor the
// application polls never changes. The timer carries every timed event
// (the oldest deadline, the next reconnect attempt) and is also armed to
// "now" when work is due that has no descriptor of its own (a cancelled
// request's callback, a lost connection found while sending).
//
// Requests and their deadlines are in tqasync_request.cpp, the connection
// in tqasync_conn.cpp, subscriptions and watches in tqasync_watch.cpp.
//
// Every callback runs through invoke(), which counts the depth: a close
// from inside a callback only sets `closing`, and each caller of invoke()
// unwinds as soon as it sees it. Records are always taken off every list
// before their callback runs, so the state is whole at each such point.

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

using namespace tqasync;

namespace {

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
  a->safe_path = o->require_safe_path != 0;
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
  if (!clock_installed())  // an installed clock replays: nothing else mixed in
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
  } else if (cerr == EPERM && a->safe_path) {  // another user could change the path
    close(a->tfd);
    close(a->epfd);
    free(a->buckets);
    free(a);
    *err = TQ_ERR_ERROR;
    errno = EPERM;
    return nullptr;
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
  if (clock_installed() && a->timer_live && passed(a->timer_for, now_ms())) {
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

tq_error tq_async_cancel(tq_async *a, tq_async_id id) {
  if (a == nullptr) return TQ_ERR_INVALID;
  if (id == 0) return TQ_ERR_NOT_FOUND;
  for (areq *r = a->live_head; r != nullptr; r = r->next) {
    if (r->id != id || r->role != kUser) continue;
    if (r->where == kOnSocket && r->op == TQ_ASYNC_UNSUBSCRIBE) unsubscribe_cancelled(a, r);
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

}  // extern "C"
