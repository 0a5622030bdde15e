/* Compiled as strict C11 against the public header and linked against
 * libtq.so: the header stays C, and its records keep their layout. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "tq.h"
#include "tq_async.h"
#include "tq_batch.h"
#include "tq_log.h"
#include "tq_open.h"
#include "tq_stats.h"
#include "tq_version.h"

/* Checked at compile time, so a changed record layout stops the build before anything runs. */
_Static_assert(sizeof(tqntf_msg) == TQNTF_MSG_SIZE, "notification message is 136 bytes");
_Static_assert(offsetof(muxdx_pdu, kind) == 0, "kind first");
_Static_assert(offsetof(muxdx_pdu, table) < offsetof(muxdx_pdu, row), "field order");
_Static_assert(offsetof(muxdx_pdu, value_len) < offsetof(muxdx_pdu, value), "field order");
/* sizeof does not evaluate its operand, so the null pointer is never dereferenced. */
_Static_assert(sizeof(((muxdx_pdu *)0)->value) == 256, "256-byte value");
_Static_assert(offsetof(tq_transaction, cookie) == 0, "cookie first");
_Static_assert(offsetof(tq_stats, requests_sent) == 8, "counters 8-byte aligned");

int main(void) {
  muxdx_pdu pdu;
  unsigned char buf[MUXDX_MAX_PDU_LEN];
  /* Only kind is set afterwards; zeroing keeps the encoder from reading indeterminate fields. */
  memset(&pdu, 0, sizeof pdu);
  pdu.kind = MUXDX_PDU_LOCK_RSP;
  int n = muxdx_encode_pdu(buf, sizeof buf, &pdu);
  /* Zero counts as failure too, so the cast to uint32_t below only sees a positive length. */
  if (n <= 0) {
    fprintf(stderr, "encode failed: %d\n", n);
    return 1;
  }
  muxdx_pdu back;
  /* back starts uninitialised; the || reads its kind only after a parse that returned 0. */
  if (muxdx_parse_pdu(buf, (uint32_t)n, &back) != 0 || back.kind != MUXDX_PDU_LOCK_RSP) {
    fprintf(stderr, "parse failed\n");
    return 1;
  }
  if (strcmp(tq_error_string(TQ_ERR_NONE), "No error") != 0) {
    fprintf(stderr, "bad error text\n");
    return 1;
  }
  /* With no such directory, no socket can exist at this path, so NULL is the passing result. */
  if (tq_init_ex("/nonexistent/dir/sock") != NULL) {
    fprintf(stderr, "opened a handle without a daemon\n");
    return 1;
  }
  return 0;
}
