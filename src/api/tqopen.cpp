// tqopen.cpp - tq_open: the blocking client's opening call with options.
//
// The options are checked and turned into the open config of the handle
// layer, which tq_init_ex uses too; the peer's user name is resolved here,
// once, before the connect.

#include "tq_open.h"

#include <errno.h>
#include <string.h>

#include <stddef.h>

#include "api/tqapi_int.h"
#include "wire/tqpath_int.h"
#include "wire/tqpeer_int.h"

static_assert(TQ_OPEN_ANY_PEER == TQ_PEER_ANY, "one value for no peer check");

namespace {

// The size of the record in the first header that had tq_open.
constexpr uint32_t kFirstSize = offsetof(tq_open_options, callback_stack_size) + sizeof(uint32_t);

void set_status(tq_open_status *status, int32_t outcome, tq_error error, int sys_errno,
                uint32_t peer_uid) {
  if (status == nullptr) return;
  status->outcome = outcome;
  status->error = error;
  status->sys_errno = sys_errno;
  status->peer_uid = peer_uid;
}

}  // namespace

extern "C" {

void tq_open_options_init(tq_open_options *o) {
  if (o == nullptr) return;
  memset(o, 0, sizeof *o);
  o->size = sizeof *o;
  o->path = nullptr;
  o->peer_user = nullptr;
  o->peer_uid = TQ_OPEN_ANY_PEER;
}

tq_handle *tq_open(const tq_open_options *options, tq_open_status *status) {
  tq_open_options o;
  tq_open_options_init(&o);
  if (options != nullptr) {
    // A record of another size is of a header this library does not know;
    // a shorter one of an earlier header, whose members come first, the
    // rest keeping their defaults.
    if (options->size < kFirstSize || options->size > sizeof o || options->size % 4 != 0) {
      set_status(status, TQ_OPEN_FAILED, TQ_ERR_INVALID, EINVAL, TQ_OPEN_ANY_PEER);
      return nullptr;
    }
    memcpy(&o, options, options->size);
    o.size = sizeof o;
  }

  tq_open_config cfg;
  cfg.path = o.path;
  cfg.peer_uid = o.peer_uid;
  cfg.worker_stack_size = o.worker_stack_size;
  cfg.callback_stack_size = o.callback_stack_size;
  if (o.request_timeout_ms > TQ_OPEN_MAX_REQUEST_TIMEOUT_MS) {
    set_status(status, TQ_OPEN_FAILED, TQ_ERR_INVALID, EINVAL, TQ_OPEN_ANY_PEER);
    return nullptr;
  }
  if (o.request_timeout_ms != 0) cfg.timeout_ms = o.request_timeout_ms;
  if (o.peer_user != nullptr) {
    if (o.peer_uid != TQ_OPEN_ANY_PEER) {
      set_status(status, TQ_OPEN_FAILED, TQ_ERR_INVALID, EINVAL, TQ_OPEN_ANY_PEER);
      return nullptr;
    }
    const int err = tq_user_uid(o.peer_user, &cfg.peer_uid);
    if (err != 0) {
      set_status(status, TQ_OPEN_FAILED, err == ENOENT ? TQ_ERR_INVALID : TQ_ERR_ERROR, err,
                 TQ_OPEN_ANY_PEER);
      return nullptr;
    }
  }

  if (o.require_safe_path != 0) {
    const int err = tq_path_check(o.path, cfg.peer_uid);
    if (err == EPERM) {
      set_status(status, TQ_OPEN_UNSAFE_PATH, TQ_ERR_ERROR, EPERM, TQ_OPEN_ANY_PEER);
      return nullptr;
    }
    if (err != 0) {  // as the connect would have failed
      set_status(status, TQ_OPEN_FAILED, TQ_ERR_SHUTDOWN, err, TQ_OPEN_ANY_PEER);
      return nullptr;
    }
  }

  tq_open_failure why;
  tq_handle *h = tq_handle_open(&cfg, &why);
  if (h == nullptr) {
    set_status(status, why.wrong_peer ? TQ_OPEN_WRONG_PEER : TQ_OPEN_FAILED, why.error,
               why.sys_errno, why.peer_uid);
    return nullptr;
  }
  set_status(status, TQ_OPEN_OK, TQ_ERR_NONE, 0, why.peer_uid);
  return h;
}

}  // extern "C"
