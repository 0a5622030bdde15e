/*
 * tqtrans_int.h - internal functions of the transaction engine.
 *
 * Nothing here is exported; the client layer and the tests link the static
 * library and reach these functions directly.
 */
#ifndef TQ_TRANS_TQTRANS_INT_H
#define TQ_TRANS_TQTRANS_INT_H

#include <stdint.h>

#include "tq.h"

/* Tick of the worker's wait while something is pending, in milliseconds. */
#define TQTRANS_TICK_MS 500
/* Longest wait of one receive on the daemon socket, in milliseconds. */
#define TQTRANS_RX_WAIT_MS 5

/* tqtrans_init with ntf_flush set to flush and counters to counters (NULL
 * for none) before the worker starts, and the worker's stack stack_size
 * bytes (0: the default of tqthread_int.h). */
tqtrans_ctx *tqtrans_init_flush(tqtrans_ctx *ctx, int sock, tq_refcnt *owner_ref, tq_flush_fn flush,
                                tq_counters *counters, uint32_t stack_size = 0);

/* The worker thread; arg is the tqtrans_ctx. Started by tqtrans_init. */
void *dbtrans_task(void *arg);

/* Executes at most one control-pipe command (the read never blocks).
 * Returns 0 (a command was executed, or nothing was to be done), 1 (STOP
 * was read) or 2 (the pipe is empty). Worker thread only. */
int tqtrans_pipe_read(tqtrans_ctx *ctx);

/* Writes cmd whole to fd as one datagram: 0, or the errno value of the
 * failed write. */
int tqtrans_pipe_write(const tqtrans_cmd *cmd, int fd);

/* sortedSet_foreach visitor: record is a tq_transaction, found_slot a
 * tq_transaction **. Stores the first visited transaction whose deadline
 * has passed into an empty slot. */
void tqtrans_expired_visit(void *record, uint32_t index, void *found_slot);

/* Removes trans from the pending set, then calls its completion. */
void tqtrans_complete(tqtrans_ctx *ctx, tq_transaction *trans, int status, const muxdx_pdu *pdu);

/* Sends one request PDU on the engine's daemon socket, excluded against
 * the worker's close of it: -1 (nothing written) once the worker has
 * begun to stop, else the result of tq_send_pdu (0 sent, else an errno
 * value). Any thread. */
int tqtrans_send_pdu(tqtrans_ctx *ctx, const muxdx_pdu *pdu);

#endif /* TQ_TRANS_TQTRANS_INT_H */
