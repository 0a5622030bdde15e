// tqapi.cpp - the client interface: handle lifecycle, the request frame
// every call goes through, typed values, field information, table locks
// and subscriptions.
//
// Every call that talks to the daemon follows one shape: check the handle
// and the arguments, build the request PDU on the stack, register a
// transaction with the handle's engine, send the PDU, and sleep on a
// semaphore in a frame on the caller's stack until the engine's worker
// completes the transaction (response, deadline or shutdown).

#include "api/tqapi_int.h"

#include <errno.h>
#include <semaphore.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "base/tqname_int.h"
#include "base/tqsync_int.h"
#include "ntf/tqntf_int.h"
#include "trans/tqtrans_int.h"

namespace {

// The text of each code, one after another (each ends in its NUL), and
// where each starts: no table of pointers, so nothing for the loader to
// relocate.
constexpr char kErrorTexts[] =
    "No error\0Timeout\0Shutdown\0Item not found\0Value too long\0Invalid input\0"
    "Incorrect type\0Incompatible value encoding\0Error\0Unknown Error\0Cancelled";
constexpr uint32_t kErrorCount = TQ_ERR_CANCELLED + 1;

struct ErrorStarts {
  uint8_t at[kErrorCount];
  uint32_t count;
};

constexpr ErrorStarts make_error_starts() {
  ErrorStarts s{};
  s.at[s.count++] = 0;
  for (size_t i = 0; i + 1 < sizeof kErrorTexts; ++i) {
    if (kErrorTexts[i] != '\0') continue;
    if (s.count < kErrorCount) s.at[s.count] = static_cast<uint8_t>(i + 1);
    s.count++;
  }
  return s;
}

constexpr ErrorStarts kErrorStarts = make_error_starts();
static_assert(kErrorStarts.count == kErrorCount && sizeof kErrorTexts <= 256, "one text per code");

// The frame that a completion receives as its argument.
tq_wait *frame_of(void *arg) {
  return static_cast<tq_wait *>(arg);
}

// Stores the status and, for a response, the result code, then posts. The
// post is the last access: the caller's frame may vanish right after it.
void post_frame(int status, uint32_t result, tq_wait *w) {
  w->status = status;
  if (status == TQTRANS_DONE) w->result = result;
  sem_post(&w->sem);
}

// Result of the builder once submit has run: the builder's reference is
// dropped whatever submit returned: at once when the frame is not armed,
// else by the frame's await once the wait is over.
tq_error submit_and_release(tq_handle *h, tq_request *req, const muxdx_pdu *pdu) {
  tq_error r = tq_request_submit(h, req, pdu);
  tq_wait *frame = frame_of(req->done_arg);
  if (frame->armed && frame->req == nullptr) {
    frame->req = req;
  } else {
    tq_refcnt_dec(&req->refs);
  }
  return r;
}

void request_free(void *req) {
  free(req);
}

// The start of every builder once its arguments are checked: the request,
// awaiting the response of kind + 1, and its PDU, zero-filled, with the
// kind, the cookie and the table name. NULL when memory is exhausted.
tq_request *begin_request(tq_handle *h, uint32_t kind, const char *table, tq_complete_fn done_fn,
                          tq_wait *frame, muxdx_pdu *pdu) {
  tq_request *req = tq_request_new(h, kind + 1, done_fn, frame);
  if (req == nullptr) return nullptr;
  memset(pdu, 0, sizeof *pdu);
  pdu->kind = kind;
  pdu->cookie = req->hdr.cookie;
  tq_copy_name(pdu->table, table);
  return req;
}

// The builder of the requests that carry a table name and a flag (lock,
// subscribe).
tq_error send_table_flag(tq_handle *h, uint32_t kind, const char *table, uint8_t flag,
                         tq_wait *frame) {
  if (tq_handle_check(h) == nullptr || table == nullptr) return TQ_ERR_INVALID;
  muxdx_pdu pdu;
  tq_request *req = begin_request(h, kind, table, tq_wait_post, frame, &pdu);
  if (req == nullptr) return TQ_ERR_ERROR;
  pdu.flag = flag;
  return submit_and_release(h, req, &pdu);
}

// The blocking call of the calls without outputs: send(frame) is the
// family's builder.
template <class Send>
tq_error call_plain(Send send) {
  tq_wait frame;
  return frame.await(send(&frame));
}

}  // namespace

// ---------------------------------------------------------------------------
// The wait frame
// ---------------------------------------------------------------------------

void tq_wait::wait() {
  while (sem_wait(&sem) != 0 && errno == EINTR) {
  }
}

tq_error tq_wait::await(tq_error r) {
  if (!armed) return r;
  // The engine owns the transaction and will complete it; it must not
  // find the frame gone, also when the send failed.
  wait();
  // The engine dropped its reference before the post: this is the last.
  if (req != nullptr) tq_refcnt_dec(&req->refs);
  req = nullptr;
  return r == TQ_ERR_NONE ? tq_status_to_error(status, result) : r;
}

// ---------------------------------------------------------------------------
// Handle, frame and request
// ---------------------------------------------------------------------------

tq_handle *tq_handle_check(tq_handle *h) {
  if (h == nullptr) return nullptr;
  uint32_t tag = tqsync::load(&h->tag, std::memory_order_acquire);
  return tag == TQ_HANDLE_TAG_LIVE ? h : nullptr;
}

tq_request *tq_request_new(tq_handle *h, uint32_t rsp_kind, tq_complete_fn done_fn,
                           void *done_arg) {
  tq_request *req = static_cast<tq_request *>(calloc(1, sizeof(tq_request)));
  if (req == nullptr) return nullptr;
  tq_refcnt_init(&req->refs, request_free, req);
  req->hdr.rsp_kind = rsp_kind;
  req->hdr.complete_fn = tq_request_complete;
  req->hdr.complete_arg = req;
  req->hdr.cookie = static_cast<uint32_t>(tq_atomic_adj(&h->next_cookie, 2));
  req->done_fn = done_fn;
  req->done_arg = done_arg;
  return req;
}

tq_error tq_request_submit(tq_handle *h, tq_request *req, const muxdx_pdu *pdu) {
  tq_wait *frame = frame_of(req->done_arg);
  tq_refcnt_inc(&req->refs);  // the engine's reference
  tq_error r = tqtrans_add_transaction(&h->trans, &req->hdr, h->timeout_ms);
  if (r != TQ_ERR_NONE) {
    tq_refcnt_dec(&req->refs);
    return r;
  }
  frame->armed = true;
  if (tqtrans_send_pdu(&h->trans, pdu) != 0) {
    // The transaction still completes exactly once: CANCELLED when the
    // cancel gets through, but the engine may have completed it already
    // (rejected at its ADD, or expired while the send was blocked), and a
    // refused cancel leaves it to the engine's stop or deadline. Whichever
    // it is posts the caller's frame, so the caller waits for that post and
    // no completion ever reaches a frame that is gone.
    (void)tqtrans_cancel_transaction(&h->trans, &req->hdr);
    return TQ_ERR_SHUTDOWN;
  }
  tqcount::add(&h->counters, &tq_counters::requests_sent);
  return TQ_ERR_NONE;
}

void tq_request_complete(int status, const muxdx_pdu *rsp, void *arg) {
  tq_request *req = static_cast<tq_request *>(arg);
  tq_complete_fn done_fn = req->done_fn;
  void *done_arg = req->done_arg;
  tq_refcnt_dec(&req->refs);  // may free req
  if (status == TQTRANS_CANCELLED) {
    // Only a call whose send failed cancels; it waits for this post and
    // then reports the failed send. Nothing else of the frame is written.
    tq_sem_post(&frame_of(done_arg)->sem);
    return;
  }
  done_fn(status, rsp, done_arg);
}

void tq_wait_post(int status, const muxdx_pdu *rsp, void *frame) {
  post_frame(status, rsp != nullptr ? rsp->result : 0u, frame_of(frame));
}

void tq_sem_post(void *sem) {
  sem_post(static_cast<sem_t *>(sem));
}

void tq_sync_post(void *arg) {
  tq_sync_wait *w = static_cast<tq_sync_wait *>(frame_of(arg));
  const bool final = tqsync::load(&w->ntf->stop) == TQNTF_STOP_FINAL;
  post_frame(final ? TQTRANS_SHUTDOWN : TQTRANS_DONE, 0, w);
}

int tq_forward_ntf(const char *table, uint32_t row, const char *field, void *arg) {
  tq_handle *h = static_cast<tq_handle *>(arg);
  return tqntf_int_ntf(table, row, field, &h->ntf);
}

int tq_stage_ntf(const char *table, uint32_t row, const char *field, void *arg) {
  tq_handle *h = static_cast<tq_handle *>(arg);
  tqntf_stage_ntf(&h->ntf, &h->stage, table, row, field);
  return 0;
}

void tq_flush_ntf(void *arg) {
  tq_handle *h = static_cast<tq_handle *>(arg);
  tqntf_flush(&h->ntf, &h->stage);
}

void tq_handle_release(void *arg) {
  tq_handle *h = static_cast<tq_handle *>(arg);
  tqtrans_finalize(&h->trans);
  tqntf_finalize(&h->ntf);
  tq_atomic_destroy(&h->next_cookie);
  tq_refcnt_destroy(&h->refs);
  free(h);
}

// ---------------------------------------------------------------------------
// Lifecycle
// ---------------------------------------------------------------------------

tq_handle *tq_handle_open(const tq_open_config *cfg, tq_open_failure *why) {
  *why = tq_open_failure{};
  tq_handle *h = static_cast<tq_handle *>(calloc(1, sizeof(tq_handle)));
  if (h == nullptr) {
    why->error = TQ_ERR_ERROR;
    why->sys_errno = ENOMEM;
    return nullptr;
  }
  tq_refcnt_init(&h->refs, tq_handle_release, h);
  tq_atomic_init(&h->next_cookie, TQ_FIRST_COOKIE);
  h->timeout_ms = cfg->timeout_ms;

  // What has been set up so far; a failure undoes it, newest first. The
  // handle was never shared, so its counter goes without a release call.
  enum Made { kNothing, kSocket, kDispatcher } made = kNothing;
  auto unwind = [h, &made, why](tq_error error) -> tq_handle * {
    const int err = errno;
    why->error = error;
    if (why->sys_errno == 0) why->sys_errno = err;
    if (made >= kDispatcher) {
      tqntf_terminate(&h->ntf);
      tqntf_finalize(&h->ntf);
    }
    if (made >= kSocket) close(h->sock);
    tq_atomic_destroy(&h->next_cookie);
    tq_refcnt_destroy(&h->refs);
    free(h);
    errno = err;
    return nullptr;
  };

  h->sock = tq_client_socket_init(cfg->path);
  // -1: no socket could be made (descriptors, memory); else the connect.
  if (h->sock < 0) return unwind(h->sock == -1 ? TQ_ERR_ERROR : TQ_ERR_SHUTDOWN);
  made = kSocket;
  // Nothing has been sent yet: a daemon that is not the one required never
  // sees a request.
  const int peer = tq_peer_check(h->sock, cfg->peer_uid, cfg->path, &why->peer_uid);
  if (peer != 0) {
    why->wrong_peer = peer == EACCES;
    why->sys_errno = peer;
    return unwind(why->wrong_peer ? TQ_ERR_ERROR : TQ_ERR_SHUTDOWN);
  }

  h->trans.ntf_fn = tq_stage_ntf;
  h->trans.ntf_arg = h;

  if (tqntf_init(&h->ntf, &h->refs) != 0) return unwind(TQ_ERR_ERROR);
  made = kDispatcher;
  h->ntf.counters = &h->counters;
  if (tqntf_set_stack_size(&h->ntf, cfg->callback_stack_size) != 0) return unwind(TQ_ERR_ERROR);
  if (tqtrans_init_flush(&h->trans, h->sock, &h->refs, tq_flush_ntf, &h->counters,
                         cfg->worker_stack_size) == nullptr) {
    return unwind(TQ_ERR_ERROR);
  }

  tqsync::store(&h->tag, TQ_HANDLE_TAG_LIVE, std::memory_order_release);
  return h;
}

tq_handle *tq_init_ex(const char *path) {
  tq_open_config cfg;
  cfg.path = path;
  tq_open_failure why;
  return tq_handle_open(&cfg, &why);
}

tq_handle *tq_init(void) {
  return tq_init_ex(nullptr);
}

void tq_destroy(tq_handle *h) {
  if (tq_handle_check(h) == nullptr) return;
  tqsync::store(&h->tag, TQ_HANDLE_TAG_DESTROYED, std::memory_order_release);
  tqtrans_terminate(&h->trans);
  tqntf_terminate(&h->ntf);
  tq_refcnt_dec(&h->refs);
}

const char *tq_error_string(tq_error code) {
  uint32_t i = static_cast<uint32_t>(code);
  if (i >= kErrorCount) i = TQ_ERR_UNKNOWN;
  return kErrorTexts + kErrorStarts.at[i];
}

tq_error tq_error_cb(tq_handle *h, tq_error_fn cb, void *arg) {
  if (tq_handle_check(h) == nullptr) return TQ_ERR_INVALID;
  tqtrans_set_err_cb(&h->trans, cb, arg);
  return TQ_ERR_NONE;
}

// ---------------------------------------------------------------------------
// Table locks
// ---------------------------------------------------------------------------

tq_error tq_table_lock_send(tq_handle *h, const char *table, uint8_t on, tq_wait *frame) {
  return send_table_flag(h, MUXDX_PDU_LOCK, table, on, frame);
}

tq_error tq_table_lock(tq_handle *h, const char *table, uint8_t on) {
  return call_plain([&](tq_wait *frame) { return tq_table_lock_send(h, table, on, frame); });
}

tq_error tq_lock_table(tq_handle *h, const char *table) {
  return tq_table_lock(h, table, 1);
}

tq_error tq_unlock_table(tq_handle *h, const char *table) {
  return tq_table_lock(h, table, 0);
}

// ---------------------------------------------------------------------------
// Typed values
// ---------------------------------------------------------------------------

tq_error tq_set_value_send(tq_handle *h, const char *table, uint32_t row, const char *field,
                           uint16_t type, const void *value, uint32_t len, tq_wait *frame) {
  if (tq_handle_check(h) == nullptr || value == nullptr || table == nullptr || field == nullptr)
    return TQ_ERR_INVALID;
  if (len > TQ_MAX_VALUE_LEN) return TQ_ERR_TOO_LONG;
  muxdx_pdu pdu;
  tq_request *req = begin_request(h, MUXDX_PDU_SET, table, tq_wait_post, frame, &pdu);
  if (req == nullptr) return TQ_ERR_ERROR;
  pdu.row = row;
  tq_copy_name(pdu.field, field);
  pdu.value_type = type;
  memcpy(pdu.value, value, len);
  pdu.value_len = static_cast<uint16_t>(len);
  return submit_and_release(h, req, &pdu);
}

tq_error tq_set_value(tq_handle *h, const char *table, uint32_t row, const char *field,
                      uint16_t type, const void *value, uint32_t len) {
  return call_plain([&](tq_wait *frame) {
    return tq_set_value_send(h, table, row, field, type, value, len, frame);
  });
}

namespace {

tq_error set_text(tq_handle *h, const char *table, uint32_t row, const char *field, uint16_t type,
                  const char *value) {
  uint32_t len = value != nullptr ? static_cast<uint32_t>(strlen(value)) : 0;
  return tq_set_value(h, table, row, field, type, value, len);
}

}  // namespace

tq_error tq_set_bool(tq_handle *h, const char *table, uint32_t row, const char *field, int value) {
  uint8_t byte = static_cast<uint8_t>(value & 0xFF);
  return tq_set_value(h, table, row, field, TQ_TYPE_BOOL, &byte, 1);
}

tq_error tq_set_uint(tq_handle *h, const char *table, uint32_t row, const char *field,
                     uint32_t value) {
  return tq_set_value(h, table, row, field, TQ_TYPE_INT, &value, sizeof value);
}

tq_error tq_set_int(tq_handle *h, const char *table, uint32_t row, const char *field,
                    int32_t value) {
  return tq_set_value(h, table, row, field, TQ_TYPE_INT, &value, sizeof value);
}

tq_error tq_set_int64(tq_handle *h, const char *table, uint32_t row, const char *field,
                      int64_t value) {
  return tq_set_value(h, table, row, field, TQ_TYPE_INT64, &value, sizeof value);
}

tq_error tq_set_float(tq_handle *h, const char *table, uint32_t row, const char *field,
                      float value) {
  return tq_set_value(h, table, row, field, TQ_TYPE_FLOAT, &value, sizeof value);
}

tq_error tq_set_ascii(tq_handle *h, const char *table, uint32_t row, const char *field,
                      const char *value) {
  return set_text(h, table, row, field, TQ_TYPE_ASCII, value);
}

tq_error tq_set_string(tq_handle *h, const char *table, uint32_t row, const char *field,
                       const char *value) {
  return set_text(h, table, row, field, TQ_TYPE_STRING, value);
}

tq_error tq_set_enum(tq_handle *h, const char *table, uint32_t row, const char *field,
                     const char *value) {
  return set_text(h, table, row, field, TQ_TYPE_ENUM, value);
}

tq_error tq_set_mac(tq_handle *h, const char *table, uint32_t row, const char *field,
                    const void *mac) {
  return tq_set_value(h, table, row, field, TQ_TYPE_MAC, mac, 6);
}

tq_error tq_set_ipv4(tq_handle *h, const char *table, uint32_t row, const char *field,
                     const void *addr) {
  return tq_set_value(h, table, row, field, TQ_TYPE_IPV4, addr, 4);
}

tq_error tq_set_ipv6(tq_handle *h, const char *table, uint32_t row, const char *field,
                     const void *addr) {
  return tq_set_value(h, table, row, field, TQ_TYPE_IPV6, addr, 16);
}

void tq_get_complete(int status, const muxdx_pdu *rsp, void *arg) {
  tq_get_wait *w = static_cast<tq_get_wait *>(frame_of(arg));
  uint32_t result = rsp != nullptr ? rsp->result : 0u;
  if (status == TQTRANS_DONE && rsp != nullptr && result == MUXDX_RES_OK) {
    uint32_t n = rsp->value_len;
    if (n > w->cap) {
      result = MUXDX_RES_TOO_LONG;
    } else {
      uint8_t *buf = static_cast<uint8_t *>(w->buf);
      memcpy(buf, rsp->value, n);
      memset(buf + n, 0, w->cap - n);
    }
    w->type = rsp->value_type;
    w->valued = 1;
  }
  post_frame(status, result, w);
}

tq_error tq_get_value_send(tq_handle *h, const char *table, uint32_t row, const char *field,
                           tq_get_wait *frame) {
  if (tq_handle_check(h) == nullptr || table == nullptr || field == nullptr) return TQ_ERR_INVALID;
  muxdx_pdu pdu;
  tq_request *req = begin_request(h, MUXDX_PDU_GET, table, tq_get_complete, frame, &pdu);
  if (req == nullptr) return TQ_ERR_ERROR;
  pdu.row = row;
  tq_copy_name(pdu.field, field);
  return submit_and_release(h, req, &pdu);
}

tq_error tq_get_value(tq_handle *h, const char *table, uint32_t row, const char *field, void *buf,
                      uint32_t cap, int32_t expected_type) {
  if (buf == nullptr || cap == 0) return TQ_ERR_INVALID;
  tq_get_wait frame;
  frame.buf = buf;
  frame.cap = cap;
  tq_error r = tq_get_value_send(h, table, row, field, &frame);
  bool waited = r == TQ_ERR_NONE;
  r = frame.await(r);
  // A value of another type is reported over TQ_ERR_TOO_LONG.
  if (waited && frame.valued && frame.type != expected_type) r = TQ_ERR_TYPE;
  return r;
}

tq_error tq_get_bool(tq_handle *h, const char *table, uint32_t row, const char *field, void *out) {
  return tq_get_value(h, table, row, field, out, 1, TQ_TYPE_BOOL);
}

tq_error tq_get_uint(tq_handle *h, const char *table, uint32_t row, const char *field,
                     uint32_t *out) {
  return tq_get_value(h, table, row, field, out, 4, TQ_TYPE_INT);
}

tq_error tq_get_int(tq_handle *h, const char *table, uint32_t row, const char *field,
                    int32_t *out) {
  return tq_get_value(h, table, row, field, out, 4, TQ_TYPE_INT);
}

tq_error tq_get_int64(tq_handle *h, const char *table, uint32_t row, const char *field,
                      int64_t *out) {
  return tq_get_value(h, table, row, field, out, 8, TQ_TYPE_INT64);
}

tq_error tq_get_float(tq_handle *h, const char *table, uint32_t row, const char *field,
                      float *out) {
  return tq_get_value(h, table, row, field, out, 4, TQ_TYPE_FLOAT);
}

tq_error tq_get_ascii(tq_handle *h, const char *table, uint32_t row, const char *field, char *buf,
                      uint32_t size) {
  return tq_get_value(h, table, row, field, buf, size, TQ_TYPE_ASCII);
}

tq_error tq_get_string(tq_handle *h, const char *table, uint32_t row, const char *field, char *buf,
                       uint32_t size) {
  return tq_get_value(h, table, row, field, buf, size, TQ_TYPE_STRING);
}

tq_error tq_get_enum(tq_handle *h, const char *table, uint32_t row, const char *field, char *buf,
                     uint32_t size) {
  return tq_get_value(h, table, row, field, buf, size, TQ_TYPE_ENUM);
}

tq_error tq_get_mac(tq_handle *h, const char *table, uint32_t row, const char *field, void *mac) {
  return tq_get_value(h, table, row, field, mac, 6, TQ_TYPE_MAC);
}

tq_error tq_get_ipv4(tq_handle *h, const char *table, uint32_t row, const char *field, void *addr) {
  return tq_get_value(h, table, row, field, addr, 4, TQ_TYPE_IPV4);
}

tq_error tq_get_ipv6(tq_handle *h, const char *table, uint32_t row, const char *field, void *addr) {
  return tq_get_value(h, table, row, field, addr, 16, TQ_TYPE_IPV6);
}

// ---------------------------------------------------------------------------
// Field information
// ---------------------------------------------------------------------------

void tq_fieldinfo_complete(int status, const muxdx_pdu *rsp, void *arg) {
  tq_fieldinfo_wait *w = static_cast<tq_fieldinfo_wait *>(frame_of(arg));
  if (status == TQTRANS_DONE && rsp != nullptr) {
    *w->type_out = rsp->value_type;
    *w->len_out = rsp->value_len;
    if (w->name_buf != nullptr && w->name_size > 0) {
      size_t n = strnlen(rsp->field, w->name_size - 1);
      memcpy(w->name_buf, rsp->field, n);
      w->name_buf[n] = '\0';
    }
    if (w->enum_buf != nullptr && rsp->value_len < w->enum_size) {
      // The length item may claim more than the record's value holds;
      // copy only what is there and pad the rest.
      uint32_t n = rsp->value_len < MUXDX_VALUE_SIZE ? rsp->value_len : MUXDX_VALUE_SIZE;
      memcpy(w->enum_buf, rsp->value, n);
      memset(w->enum_buf + n, 0, w->enum_size - n);
    }
  }
  tq_wait_post(status, rsp, w);
}

tq_error tq_fieldinfo_send(tq_handle *h, const char *table, uint32_t row, const char *field,
                           int number, tq_fieldinfo_wait *frame) {
  if (tq_handle_check(h) == nullptr || table == nullptr) return TQ_ERR_INVALID;
  muxdx_pdu pdu;
  tq_request *req = begin_request(h, MUXDX_PDU_INFO, table, tq_fieldinfo_complete, frame, &pdu);
  if (req == nullptr) return TQ_ERR_ERROR;
  pdu.row = row;
  if (field != nullptr)
    tq_copy_name(pdu.field, field);
  else
    pdu.field_no = static_cast<uint8_t>(static_cast<unsigned>(number) & 0xFFu);
  return submit_and_release(h, req, &pdu);
}

tq_error tq_fieldinfo_query(tq_handle *h, const char *table, uint32_t row, const char *field,
                            int number, int32_t *type_out, uint32_t *len_out, char *name_buf,
                            uint32_t name_size, char *enum_buf, uint32_t enum_size) {
  if (type_out == nullptr || len_out == nullptr) return TQ_ERR_INVALID;
  tq_fieldinfo_wait frame;
  frame.type_out = type_out;
  frame.len_out = len_out;
  frame.name_buf = name_buf;
  frame.name_size = name_size;
  frame.enum_buf = enum_buf;
  frame.enum_size = enum_size;
  return frame.await(tq_fieldinfo_send(h, table, row, field, number, &frame));
}

tq_error tq_get_fieldinfo(tq_handle *h, const char *table, uint32_t row, const char *field,
                          int32_t *type_out, uint32_t *len_out, char *enum_buf,
                          uint32_t enum_size) {
  return tq_fieldinfo_query(h, table, row, field, 0, type_out, len_out, nullptr, 0, enum_buf,
                            enum_size);
}

tq_error tq_get_fieldinfo_byindex(tq_handle *h, const char *table, uint32_t row, int number,
                                  int32_t *type_out, uint32_t *len_out, char *name_buf,
                                  uint32_t name_size, char *enum_buf, uint32_t enum_size) {
  return tq_fieldinfo_query(h, table, row, nullptr, number, type_out, len_out, name_buf, name_size,
                            enum_buf, enum_size);
}

// ---------------------------------------------------------------------------
// Subscriptions
// ---------------------------------------------------------------------------

tq_error tq_subscribe_send(tq_handle *h, const char *table, uint8_t flag, tq_wait *frame) {
  return send_table_flag(h, MUXDX_PDU_SUBSCRIBE, table, flag, frame);
}

namespace {

// Queues a sync marker, drops the call's reference on the handle and waits
// for the marker: TQ_ERR_NONE when a pool thread read it, TQ_ERR_SHUTDOWN
// when the handle closed first (the dispatcher's end completed it), and no
// wait when it could not be queued. The reference, taken when the call
// began, kept the handle alive up to here; once it is dropped the call
// touches nothing of the handle, since dropping it may release the handle
// and complete the marker on this very thread.
tq_error sync_and_release(tq_handle *h, tq_error r) {
  tq_sync_wait frame(&h->ntf);
  const bool queued = tqntf_sync(&h->ntf, tq_sync_post, static_cast<tq_wait *>(&frame)) == 0;
  tq_refcnt_dec(&h->refs);
  if (!queued) return r;
  frame.wait();
  return frame.status == TQTRANS_SHUTDOWN ? TQ_ERR_SHUTDOWN : r;
}

}  // namespace

tq_error tq_subscribe(tq_handle *h, const char *table, uint8_t flag) {
  if (tq_handle_check(h) == nullptr) return TQ_ERR_INVALID;
  tq_refcnt_inc(&h->refs);
  tq_wait frame;
  tq_error r = frame.await(tq_subscribe_send(h, table, flag, &frame));
  if (flag == 0 && r == TQ_ERR_NONE) {
    // Everything forwarded before the daemon's answer lies before this
    // marker in the dispatcher's pipe.
    return sync_and_release(h, r);
  }
  tq_refcnt_dec(&h->refs);
  return r;
}

tq_error tq_subscribe_cb(tq_handle *h, tq_subscriber_fn cb, void *arg) {
  if (tq_handle_check(h) == nullptr) return TQ_ERR_INVALID;
  tq_refcnt_inc(&h->refs);
  tq_error r = tqntf_set_subscribe_cb(&h->ntf, cb, arg) == 0 ? TQ_ERR_NONE : TQ_ERR_UNKNOWN;
  return sync_and_release(h, r);
}
