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

/* A clock in place of CLOCK_MONOTONIC for the engine's deadlines, for the
 * tests: now(arg) gives the time in ms on the wrapping 32-bit clock of
 * tq_nowms. The worker's waits stay real; only what it reads as the time
 * changes. c must stay valid while installed. Installs c (NULL: the real
 * clock) for every engine of the process; set it while no engine runs. */
struct tqtrans_clock {
  uint32_t (*now)(void *arg);
  void *arg;
};
void tqtrans_set_clock(const tqtrans_clock *c);

/* While fail is true, a worker that starts does without its packet batch
 * (as when the mapping of its receive area fails) and takes one packet
 * per receive. For the tests; set it while no engine starts. */
void tqtrans_set_area_failure(bool fail);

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
