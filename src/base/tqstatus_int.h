/*
 * tqstatus_int.h - the mapping from a completion status and the daemon's
 * result code to the tq_error a client reports. Shared by both client
 * families, so that they report every answer the same way.
 */
#ifndef TQ_BASE_TQSTATUS_INT_H
#define TQ_BASE_TQSTATUS_INT_H

#include <stdint.h>

#include "tq.h"

/* Completion status (TQTRANS_*) and daemon result code to a tq_error: for
 * TQTRANS_DONE the result code (0 none, 1 not found, 2 too long, 3 error,
 * 4 type, 5 encoding, 6 and above unknown); TQTRANS_TIMEOUT timeout;
 * TQTRANS_SHUTDOWN shutdown; any other status unknown. */
tq_error tq_status_to_error(int status, uint32_t result);

#endif
