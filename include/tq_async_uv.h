/**
 * @file
 * tq_async_uv.h - header-only adapter that runs a tq_async handle inside a
 * libuv loop. Nothing here is part of libtq.so: the program that includes
 * this header links libuv itself.
 *
 * @code
 *   tq_async_uv u;
 *   tq_async_uv_start(uv_default_loop(), &u, a, on_down);
 *   uv_run(uv_default_loop(), UV_RUN_DEFAULT);
 * @endcode
 *
 * The adapter polls tq_async_fd for reading and calls tq_async_process
 * whenever it is readable; deadlines and reconnect attempts need no uv
 * timer, since the descriptor becomes readable for them too. Everything
 * runs on the loop's thread, as tq_async.h requires.
 *
 * When tq_async_process returns a negative value the adapter stops polling
 * and calls on_down(u, rc): rc -1 means the handle is down for good (call
 * tq_async_close), rc -2 that a callback closed it (it is gone already).
 * To stop earlier, call tq_async_uv_stop; close the handle after the
 * close callback has run, or at any point after tq_async_uv_stop returned.
 */
#ifndef TQ_ASYNC_UV_H
#define TQ_ASYNC_UV_H

#include <uv.h>

#include "tq_async.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tq_async_uv tq_async_uv;
/** Told once when the handle went down: rc -1 (close it) or -2 (closed by a
 * callback, gone already); see the top of this file. */
typedef void (*tq_async_uv_down_fn)(tq_async_uv *u, int rc);

/** One handle in one loop. The record must stay in place from start until
 * the close callback of tq_async_uv_stop has run (or until on_down). */
struct tq_async_uv {
  uv_poll_t poll;              /**< first: the uv handle's address is the record's */
  tq_async *a;                 /**< the handle it runs */
  tq_async_uv_down_fn on_down; /**< told when the handle goes down */
  void *data;                  /**< for the application */
  int active;                  /**< 1 while polling */
};

static inline void tq_async_uv_on_ready_(uv_poll_t *p, int status, int events) {
  tq_async_uv *u = (tq_async_uv *)p->data;
  int rc;
  (void)events;
  (void)status; /* an error on the descriptor is for tq_async_process to find */
  rc = tq_async_process(u->a);
  if (rc >= 0) return;
  uv_poll_stop(&u->poll);
  u->active = 0;
  if (rc == -2) u->a = NULL;
  if (u->on_down != NULL) u->on_down(u, rc);
}

/** Starts polling a's descriptor in loop.
 * @param loop  the loop
 * @param u  the record, set up by this call
 * @param a  the handle it runs
 * @param on_down  told when the handle goes down (may be NULL)
 * @return 0, or a libuv error code */
static inline int tq_async_uv_start(uv_loop_t *loop, tq_async_uv *u, tq_async *a,
                                    tq_async_uv_down_fn on_down) {
  int rc;
  u->a = a;
  u->on_down = on_down;
  u->active = 0;
  rc = uv_poll_init(loop, &u->poll, tq_async_fd(a));
  if (rc != 0) return rc;
  u->poll.data = u;
  rc = uv_poll_start(&u->poll, UV_READABLE, tq_async_uv_on_ready_);
  if (rc == 0) u->active = 1;
  return rc;
}

/** Stops polling and closes the uv handle. Does not close the tq_async
 * handle.
 * @param u  the record
 * @param on_closed  run from the loop once the uv handle is closed (may be
 * NULL) */
static inline void tq_async_uv_stop(tq_async_uv *u, uv_close_cb on_closed) {
  if (u->active) uv_poll_stop(&u->poll);
  u->active = 0;
  if (!uv_is_closing((uv_handle_t *)&u->poll)) uv_close((uv_handle_t *)&u->poll, on_closed);
}

#ifdef __cplusplus
}
#endif

#endif /* TQ_ASYNC_UV_H */
