// tqbatch.cpp - tq_batch_exec: many blocking calls as one pipelined batch.
//
// Every operation goes through the builder of the single call it stands
// for (tq_get_value_send, tq_set_value_send, tq_fieldinfo_send) with a wait
// frame of its own, so its checks, its request, its outputs and its result
// are those of that call. All requests are registered and sent first; then
// the caller sleeps until the last one sent has completed and collects the
// others, which the daemon, answering in order, has nearly always answered
// by then. Every frame is waited for, so no completion outlives its frame.
#include "tq_batch.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <new>

#include "api/tqapi_int.h"

namespace {

// The wait frame of one operation; which member is alive follows its kind.
union Frame {
  tq_wait plain;
  tq_get_wait get;
  tq_fieldinfo_wait info;
  Frame() {}
  ~Frame() {}
};

enum class Live : uint8_t { kNone, kPlain, kGet, kInfo };

struct Slot {
  Frame frame;
  Live live;
  tq_error sent;     // what the builder returned
  int32_t expected;  // GET: the type asked for
};

// Bytes of a fixed-size value, 0 for a text type, -1 for an unknown code.
int value_size(int32_t type) {
  switch (type) {
    case TQ_TYPE_BOOL:
      return 1;
    case TQ_TYPE_INT:
    case TQ_TYPE_FLOAT:
    case TQ_TYPE_IPV4:
      return 4;
    case TQ_TYPE_INT64:
      return 8;
    case TQ_TYPE_MAC:
      return 6;
    case TQ_TYPE_IPV6:
      return 16;
    case TQ_TYPE_ASCII:
    case TQ_TYPE_STRING:
    case TQ_TYPE_ENUM:
      return 0;
    default:
      return -1;
  }
}

// As tq_get_value: the output is checked before the handle.
tq_error start_get(tq_handle *h, const tq_batch_op &op, Slot *s) {
  const int fixed = value_size(op.type);
  if (fixed < 0) return TQ_ERR_INVALID;
  const uint32_t cap = fixed > 0 ? static_cast<uint32_t>(fixed) : op.size;
  if (op.out == nullptr || cap == 0) return TQ_ERR_INVALID;
  tq_get_wait *f = new (&s->frame.get) tq_get_wait();
  s->live = Live::kGet;
  f->buf = op.out;
  f->cap = cap;
  s->expected = op.type;
  return tq_get_value_send(h, op.table, op.row, op.field, f);
}

// As tq_set_<type>: a text is sent without its NUL, a boolean as its byte.
tq_error start_set(tq_handle *h, const tq_batch_op &op, Slot *s) {
  const int fixed = value_size(op.type);
  if (fixed < 0) return TQ_ERR_INVALID;
  uint32_t len = static_cast<uint32_t>(fixed);
  if (fixed == 0 && op.value != nullptr)
    len = static_cast<uint32_t>(strlen(static_cast<const char *>(op.value)));
  tq_wait *f = new (&s->frame.plain) tq_wait();
  s->live = Live::kPlain;
  return tq_set_value_send(h, op.table, op.row, op.field, static_cast<uint16_t>(op.type), op.value,
                           len, f);
}

// As tq_fieldinfo_query: the two outputs are checked before the handle.
// By name the query carries no name buffer and, with no name, asks for
// field number 0, as tq_get_fieldinfo does.
tq_error start_info(tq_handle *h, const tq_batch_op &op, bool by_index, Slot *s) {
  if (op.type_out == nullptr || op.len_out == nullptr) return TQ_ERR_INVALID;
  tq_fieldinfo_wait *f = new (&s->frame.info) tq_fieldinfo_wait();
  s->live = Live::kInfo;
  f->type_out = op.type_out;
  f->len_out = op.len_out;
  f->name_buf = by_index ? op.name_buf : nullptr;
  f->name_size = by_index ? op.name_size : 0;
  f->enum_buf = static_cast<char *>(op.out);
  f->enum_size = op.size;
  return tq_fieldinfo_send(h, op.table, op.row, by_index ? nullptr : op.field,
                           by_index ? op.number : 0, f);
}

tq_error start(tq_handle *h, const tq_batch_op &op, Slot *s) {
  switch (op.kind) {
    case TQ_BATCH_GET:
      return start_get(h, op, s);
    case TQ_BATCH_SET:
      return start_set(h, op, s);
    case TQ_BATCH_FIELDINFO:
      return start_info(h, op, false, s);
    case TQ_BATCH_FIELDINFO_BYINDEX:
      return start_info(h, op, true, s);
    default:
      return TQ_ERR_INVALID;
  }
}

tq_wait *frame_of(Slot *s) {
  switch (s->live) {
    case Live::kPlain:
      return &s->frame.plain;
    case Live::kGet:
      return &s->frame.get;
    case Live::kInfo:
      return &s->frame.info;
    default:
      return nullptr;
  }
}

// Waits for the operation when its builder registered it, and gives its
// result as the single call would.
tq_error finish(Slot *s) {
  tq_wait *f = frame_of(s);
  if (f == nullptr) return s->sent;
  tq_error r = f->await(s->sent);
  // As tq_get_value: a value of another type is reported over
  // TQ_ERR_TOO_LONG.
  if (s->live == Live::kGet && s->sent == TQ_ERR_NONE && s->frame.get.valued &&
      s->frame.get.type != s->expected)
    r = TQ_ERR_TYPE;
  return r;
}

void destroy(Slot *s) {
  switch (s->live) {
    case Live::kPlain:
      s->frame.plain.~tq_wait();
      break;
    case Live::kGet:
      s->frame.get.~tq_get_wait();
      break;
    case Live::kInfo:
      s->frame.info.~tq_fieldinfo_wait();
      break;
    default:
      break;
  }
  s->live = Live::kNone;
}

bool registered(tq_error sent) {
  return sent == TQ_ERR_NONE || sent == TQ_ERR_SHUTDOWN_WAIT;
}

tq_error first_failure(const tq_batch_op *ops, uint32_t n) {
  for (uint32_t i = 0; i < n; i++)
    if (ops[i].result != TQ_ERR_NONE) return ops[i].result;
  return TQ_ERR_NONE;
}

}  // namespace

extern "C" tq_error tq_batch_exec(tq_handle *h, tq_batch_op *ops, uint32_t n) {
  if (n == 0) return TQ_ERR_NONE;
  if (ops == nullptr) return TQ_ERR_INVALID;
  if (tq_handle_check(h) == nullptr) {
    for (uint32_t i = 0; i < n; i++) ops[i].result = TQ_ERR_INVALID;
    return TQ_ERR_INVALID;
  }
  Slot *slots = nullptr;
  if (n <= SIZE_MAX / sizeof(Slot)) slots = static_cast<Slot *>(malloc(n * sizeof(Slot)));
  if (slots == nullptr) {
    for (uint32_t i = 0; i < n; i++) ops[i].result = TQ_ERR_ERROR;
    return TQ_ERR_ERROR;
  }

  // Register and send everything.
  uint32_t last = n;  // the last operation that will complete
  for (uint32_t i = 0; i < n; i++) {
    Slot *s = new (&slots[i]) Slot();
    s->live = Live::kNone;
    s->sent = start(h, ops[i], s);
    if (registered(s->sent)) last = i;
  }
  // Sleep once, for the last, then collect the rest.
  if (last < n) ops[last].result = finish(&slots[last]);
  for (uint32_t i = 0; i < n; i++) {
    if (i != last) ops[i].result = finish(&slots[i]);
    destroy(&slots[i]);
    slots[i].~Slot();
  }
  free(slots);
  return first_failure(ops, n);
}
