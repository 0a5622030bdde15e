/*
 * tqapi_int.h - private records and internal functions of the client
 * interface: the handle, the request that carries one call through the
 * transaction engine, the wait frames the calling threads sleep on, and
 * the builders and completions of every call family.
 *
 * Nothing here is exported; the tests link the static library and reach
 * these functions directly.
 */
#ifndef TQ_API_TQAPI_INT_H
#define TQ_API_TQAPI_INT_H

#include <semaphore.h>
#include <stddef.h>
#include <stdint.h>

#include "base/tqcount_int.h"
#include "base/tqstatus_int.h"
#include "ntf/tqntf_int.h"
#include "tq.h"
#include "wire/tqpeer_int.h"

/* Tag of a live handle, and of one that tq_destroy has closed. */
#define TQ_HANDLE_TAG_LIVE 0x3E5A3E5Au
#define TQ_HANDLE_TAG_DESTROYED 0x3E5A3E5Bu

/* First cookie of a handle; each request adds 2. */
#define TQ_FIRST_COOKIE 10
/* Time-out of every request of tq_init's handles, in milliseconds. */
#define TQ_REQUEST_TIMEOUT_MS 10000u

/* The client handle. Fields in this order. */
struct tq_handle {
  uint32_t tag;          /* TQ_HANDLE_TAG_*; accessed atomically */
  int sock;              /* the daemon socket, owned by the engine */
  tq_atomic next_cookie; /* 10, 12, 14, ... */
  tq_refcnt refs;        /* release: tq_handle_release */
  tqtrans_ctx trans;
  tqntf_ctx ntf;
  tqntf_stage stage;    /* notifications forwarded by the worker, not yet sent */
  tq_counters counters; /* what tq_get_stats reads; zero-filled at open */
  uint32_t timeout_ms;  /* deadline of each request, in milliseconds */
};

/* One call that talks to the daemon. The header comes first, so the
 * transaction the engine holds is the request's own address. */
typedef struct tq_request {
  tq_transaction hdr;
  tq_refcnt refs;         /* release: free */
  tq_complete_fn done_fn; /* caller completion; never for CANCELLED */
  void *done_arg;         /* the caller's wait frame */
} tq_request;

/* The frame a calling thread sleeps on until the engine completes its
 * call. It lives on the caller's stack; its constructor and destructor own
 * the semaphore. Calls with outputs use a frame derived from it, and every
 * completion receives the frame as a tq_wait *. */
struct tq_wait {
  uint32_t result = 0; /* daemon result code; written for TQTRANS_DONE only */
  int32_t status = 0;  /* completion status */
  sem_t sem;           /* posted once by the completion */
  /* Set by tq_request_submit once the engine holds the transaction: from
   * then on a completion will post sem, whatever the submit returned (a
   * send that failed after the transaction was registered included), and
   * the call must wait for it before the frame goes. Caller's thread only. */
  bool armed = false;
  /* The builder's reference on the request this frame waits for, kept from
   * a submit that armed the frame until await's wait is over: the engine's
   * reference is dropped before the completion posts, so the caller's
   * thread frees the request, and the worker never calls free (which
   * would give it a malloc arena of its own). Caller's thread only. */
  struct tq_request *req = nullptr;

  tq_wait() { sem_init(&sem, 0, 0); }
  ~tq_wait() { sem_destroy(&sem); }
  tq_wait(const tq_wait &) = delete;
  tq_wait &operator=(const tq_wait &) = delete;

  /* Waits until the semaphore is posted; a signal does not end the wait. */
  void wait();
  /* The outcome of a call whose builder returned r: when the frame is
   * armed, waits for the completion; then r, or for TQ_ERR_NONE the mapped
   * completion. */
  tq_error await(tq_error r);
};

/* Frame of a get: the output buffer and what arrived. */
struct tq_get_wait : tq_wait {
  void *buf = nullptr; /* caller's buffer */
  uint32_t cap = 0;    /* its size in bytes */
  int32_t type = 0;    /* value type of the received value */
  uint8_t valued = 0;  /* 1 once a value arrived (DONE with daemon result 0) */
};

/* Frame of a field-information query: the caller's outputs. */
struct tq_fieldinfo_wait : tq_wait {
  int32_t *type_out = nullptr;
  uint32_t *len_out = nullptr;
  char *name_buf = nullptr;
  uint32_t name_size = 0;
  char *enum_buf = nullptr;
  uint32_t enum_size = 0;
};

/* Frame of a wait for a sync marker of the handle's dispatcher. */
struct tq_sync_wait : tq_wait {
  explicit tq_sync_wait(tqntf_ctx *dispatcher) : ntf(dispatcher) {}
  tqntf_ctx *ntf;
};

static_assert(offsetof(tq_request, hdr) == 0, "the transaction is the request's address");

/* ---- handle, frame and request ---------------------------------------- */

/* The handle when h is not NULL and live, else NULL. */
tq_handle *tq_handle_check(tq_handle *h);
/* A new request with the next cookie; NULL when memory is exhausted.
 * done_arg is passed to done_fn; for a call that may cancel (see
 * tq_request_submit) it is the caller's tq_wait. */
tq_request *tq_request_new(tq_handle *h, uint32_t rsp_kind, tq_complete_fn done_fn, void *done_arg);
/* Registers the request with the engine and sends pdu; the request's
 * done_arg is the caller's tq_wait. TQ_ERR_NONE: sent, the completion will
 * tell the outcome. TQ_ERR_SHUTDOWN or TQ_ERR_UNKNOWN with the frame not
 * armed: nothing registered. TQ_ERR_SHUTDOWN with the frame armed: the send
 * failed after the transaction was registered; the engine still completes
 * it exactly once (CANCELLED by the cancel queued here, or, when the engine
 * got there first or the cancel could not be queued, REJECTED, TIMEOUT or
 * SHUTDOWN), and each of those posts the frame. */
tq_error tq_request_submit(tq_handle *h, tq_request *req, const muxdx_pdu *pdu);
/* complete_fn of every request: drops the engine's reference and calls the
 * caller completion; for TQTRANS_CANCELLED it only posts the frame's sem
 * (the frame of a call whose send failed, which waits for it). */
void tq_request_complete(int status, const muxdx_pdu *rsp, void *req);
/* Caller completion of calls without outputs; stores status and result,
 * then posts the frame's semaphore. frame is a tq_wait. */
void tq_wait_post(int status, const muxdx_pdu *rsp, void *frame);
/* Posts the semaphore at sem. */
void tq_sem_post(void *sem);
/* The sync function of the handle's markers; frame is a tq_sync_wait. Its
 * status becomes TQTRANS_DONE when a pool thread read the marker, and
 * TQTRANS_SHUTDOWN when the dispatcher's end completed it; then it posts. */
void tq_sync_post(void *frame);
/* The engine's notification forwarder; arg is the handle. */
int tq_forward_ntf(const char *table, uint32_t row, const char *field, void *arg);
/* The forwarder and flush hook the engine is given: notifications are
 * staged in the handle and sent together (tqntf_stage_ntf, tqntf_flush);
 * arg is the handle. Worker thread. */
int tq_stage_ntf(const char *table, uint32_t row, const char *field, void *arg);
void tq_flush_ntf(void *arg);
/* Release function of the handle's reference counter. */
void tq_handle_release(void *h);

/* ---- opening a handle ------------------------------------------------------ */

/* What an open asks for. tq_init_ex opens with a config of its path alone;
 * tq_open fills the rest from its options. */
struct tq_open_config {
  const char *path = nullptr;       /* NULL: TQ_DEFAULT_SOCKET_PATH */
  uint32_t peer_uid = TQ_PEER_ANY;  /* required daemon user; TQ_PEER_ANY: none */
  uint32_t worker_stack_size = 0;   /* bytes; 0: the library's default */
  uint32_t callback_stack_size = 0; /* bytes; 0: the library's default */
  /* The deadline of each request, in milliseconds. */
  uint32_t timeout_ms = TQ_REQUEST_TIMEOUT_MS;
};

/* Why an open failed: the error, the errno of the failed step (0 when
 * none), whether the daemon was the wrong user, and the user read from the
 * kernel (TQ_PEER_ANY when none was read). */
struct tq_open_failure {
  tq_error error = TQ_ERR_NONE;
  int sys_errno = 0;
  bool wrong_peer = false;
  uint32_t peer_uid = TQ_PEER_ANY;
};

/* Connects to the daemon at cfg->path, checks its user when cfg asks for
 * it, and starts the handle's dispatcher and engine. The handle, or NULL
 * with nothing left open and *why filled. */
tq_handle *tq_handle_open(const tq_open_config *cfg, tq_open_failure *why);

/* ---- table locks -------------------------------------------------------- */

tq_error tq_table_lock(tq_handle *h, const char *table, uint8_t on);
tq_error tq_table_lock_send(tq_handle *h, const char *table, uint8_t on, tq_wait *frame);

/* ---- typed values --------------------------------------------------------- */

tq_error tq_set_value(tq_handle *h, const char *table, uint32_t row, const char *field,
                      uint16_t type, const void *value, uint32_t len);
tq_error tq_set_value_send(tq_handle *h, const char *table, uint32_t row, const char *field,
                           uint16_t type, const void *value, uint32_t len, tq_wait *frame);
tq_error tq_get_value(tq_handle *h, const char *table, uint32_t row, const char *field, void *buf,
                      uint32_t cap, int32_t expected_type);
tq_error tq_get_value_send(tq_handle *h, const char *table, uint32_t row, const char *field,
                           tq_get_wait *frame);
void tq_get_complete(int status, const muxdx_pdu *rsp, void *frame);

/* ---- field information and subscriptions ---------------------------------- */

tq_error tq_fieldinfo_query(tq_handle *h, const char *table, uint32_t row, const char *field,
                            int number, int32_t *type_out, uint32_t *len_out, char *name_buf,
                            uint32_t name_size, char *enum_buf, uint32_t enum_size);
void tq_fieldinfo_complete(int status, const muxdx_pdu *rsp, void *frame);
/* The builder of a field-information query: by name, or by number when
 * field is NULL. */
tq_error tq_fieldinfo_send(tq_handle *h, const char *table, uint32_t row, const char *field,
                           int number, tq_fieldinfo_wait *frame);
tq_error tq_subscribe_send(tq_handle *h, const char *table, uint8_t flag, tq_wait *frame);

#endif /* TQ_API_TQAPI_INT_H */
