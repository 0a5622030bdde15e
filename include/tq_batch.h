/**
 * @file
 * tq_batch.h - many gets, sets and field-information queries in one
 * pipelined call.
 *
 * @code
 *   tq_batch_op ops[2] = {0};
 *   uint32_t mtu = 0;
 *   char hostname[64];
 *   ops[0].kind = TQ_BATCH_GET;  ops[0].table = "net"; ops[0].row = 0;
 *   ops[0].field = "mtu";        ops[0].type = TQ_TYPE_INT; ops[0].out = &mtu;
 *   ops[1].kind = TQ_BATCH_GET;  ops[1].table = "net"; ops[1].row = 0;
 *   ops[1].field = "hostname";   ops[1].type = TQ_TYPE_ASCII;
 *   ops[1].out = hostname;       ops[1].size = sizeof hostname;
 *   tq_batch_exec(h, ops, 2);    // ops[i].result: each one's own outcome
 * @endcode
 *
 * tq_batch_exec registers and sends every operation's request at once and
 * then waits for the answers together, so n operations cost about one
 * round trip instead of n. Each operation behaves exactly as the single
 * call it stands for (the table below): the same checks, the same request
 * bytes, the same outputs and the same tq_error in its `result`. The
 * operations are independent: the store may apply them in any order
 * relative to other connections, and one that fails does not stop the
 * others. Requests go out in array order on the handle's connection.
 *
 * Valid C11 and C++.
 */
#ifndef TQ_BATCH_H
#define TQ_BATCH_H

#include <stdint.h>

#include "tq.h"

#ifdef __cplusplus
extern "C" {
#endif

/** What an operation does; the single call it stands for is named. */
typedef enum tq_batch_kind {
  /** tq_get_<type>(h, table, row, field, out[, size]) */
  TQ_BATCH_GET = 0,
  /** tq_set_<type>(h, table, row, field, value) */
  TQ_BATCH_SET = 1,
  /** tq_get_fieldinfo(h, table, row, field, type_out, len_out, out, size) */
  TQ_BATCH_FIELDINFO = 2,
  /** tq_get_fieldinfo_byindex(h, table, row, number, type_out, len_out,
   * name_buf, name_size, out, size) */
  TQ_BATCH_FIELDINFO_BYINDEX = 3
} tq_batch_kind;

/**
 * One operation. Zero-fill it, then set the members its kind uses; the
 * others are not read. Every pointer is the caller's and must stay valid
 * until tq_batch_exec returns; nothing is kept after that.
 *
 * GET: `type` picks the call: TQ_TYPE_BOOL (1 byte at out), TQ_TYPE_INT
 *   (4: tq_get_int and tq_get_uint are the same request), TQ_TYPE_INT64
 *   (8), TQ_TYPE_FLOAT (4), TQ_TYPE_MAC (6), TQ_TYPE_IPV4 (4), TQ_TYPE_IPV6
 *   (16), or TQ_TYPE_ASCII, TQ_TYPE_STRING, TQ_TYPE_ENUM (a buffer of
 *   `size` bytes at out). What lands in out is what that get writes.
 * SET: `type` picks the call, `value` points at the value in the form the
 *   matching get writes it: one byte for a boolean, 4 or 8 bytes in host
 *   order for numbers, the raw bytes of an address, a NUL-terminated text
 *   for the three text types.
 * FIELDINFO, FIELDINFO_BYINDEX: `out` and `size` are the enumeration
 *   buffer and its size (enum_buf, enum_size; NULL and 0 for none);
 *   type_out, len_out, name_buf and name_size as in the single calls.
 */
typedef struct tq_batch_op {
  uint32_t kind;      /**< tq_batch_kind */
  const char *table;  /**< all kinds */
  uint32_t row;       /**< all kinds */
  const char *field;  /**< GET, SET, FIELDINFO */
  int32_t number;     /**< FIELDINFO_BYINDEX: the field number (low 8 bits sent) */
  int32_t type;       /**< GET, SET: TQ_TYPE_* */
  const void *value;  /**< SET */
  void *out;          /**< GET: the value; FIELDINFO*: the enumeration list */
  uint32_t size;      /**< GET of a text: size of out; FIELDINFO*: enum_size */
  int32_t *type_out;  /**< FIELDINFO* */
  uint32_t *len_out;  /**< FIELDINFO* */
  char *name_buf;     /**< FIELDINFO_BYINDEX, or NULL */
  uint32_t name_size; /**< FIELDINFO_BYINDEX */
  tq_error result;    /**< written by tq_batch_exec: this operation's outcome */
} tq_batch_op;

/**
 * Runs ops[0..n) as one batch on handle h and returns when every
 * operation has completed: answered, past its own deadline (10000 ms, or
 * the request_timeout_ms of tq_open (tq_open.h), from when its request was
 * registered, as for a single call), or ended by the handle's shutdown or
 * a lost connection.
 *
 * Each ops[i].result is exactly what the single call would have returned
 * for the same arguments and answer, and the operation's outputs are
 * written as that call writes them. An operation with bad arguments (a
 * missing name or output, an unknown kind or type code) gets
 * TQ_ERR_INVALID, and a set value over TQ_MAX_VALUE_LEN bytes
 * TQ_ERR_TOO_LONG, before anything is sent for it; the others go on.
 *
 * @return TQ_ERR_NONE when every result is TQ_ERR_NONE (n == 0 included),
 * else the result of the first operation in array order that failed.
 * With a bad handle every result is TQ_ERR_INVALID and so is the return
 * value; with ops NULL and n > 0 it returns TQ_ERR_INVALID and writes
 * nothing. When the batch's bookkeeping cannot be allocated, nothing is
 * sent, every result is TQ_ERR_ERROR and so is the return value.
 *
 * Threads: like every blocking call, from any thread, on a handle that
 * other threads use at the same time; the calling thread sleeps until the
 * batch is done. The ops array must not be touched by another thread
 * meanwhile.
 *
 * @param h  the handle
 * @param ops, n  the operations and their number
 */
TQ_API tq_error tq_batch_exec(tq_handle *h, tq_batch_op *ops, uint32_t n);

#ifdef __cplusplus
}
#endif

#endif /* TQ_BATCH_H */
