/*
 * tqntf_int.h - internal functions of the notification dispatcher.
 *
 * Not exported; the tests link the static library and call them directly.
 */
#ifndef TQ_NTF_TQNTF_INT_H
#define TQ_NTF_TQNTF_INT_H

#include <errno.h>

#include "tq.h"

/* Result of a send that found the dispatcher stopped: nothing was sent. */
#define TQNTF_ERR_STOPPED EPIPE

/* Value of `stop` while tqntf_finalize runs the sync markers that no pool
 * thread read, so that a sync function can tell that its marker was
 * completed by the dispatcher's end (1 while it is stopping). */
#define TQNTF_STOP_FINAL 2

/*
 * Sends one 136-byte message on ntf_wr, first adding a pool thread when
 * none is waiting and fewer than three exist. wait 0: MSG_DONTWAIT (a full
 * pipe gives EAGAIN); otherwise waits for room until the message is sent or
 * the dispatcher stops. Returns 0, TQNTF_ERR_STOPPED when stop is set, or
 * the errno value of the failed send ("Ntf pipe write error" unless
 * EAGAIN).
 */
int tqntf_send(tqntf_ctx *ctx, const tqntf_msg *msg, int wait);

/* Chooses the stack of the pool threads ctx creates from now on,
 * stack_size bytes (0: the default of tqthread_int.h), until
 * tqntf_finalize. 0, or ENOMEM (the default stays). Before the first
 * send. */
int tqntf_set_stack_size(tqntf_ctx *ctx, uint32_t stack_size);

/* Start routine of a pool thread; state is the tqntf_ctx. */
void *tqntf_thread(void *state);

/* Most notifications staged for one send. Kept below the default length
 * of a datagram socket's queue (10), so that one send of a whole stage
 * fits an empty pipe. */
#define TQNTF_STAGE_MAX 8

/*
 * Notifications staged by the transaction worker, to be sent together.
 * Owned by the dispatcher's owner next to the tqntf_ctx, zero-filled
 * before first use, and touched only by the one thread that stages and
 * flushes (the transaction worker).
 */
typedef struct tqntf_stage {
  uint32_t count;
  tqntf_msg msgs[TQNTF_STAGE_MAX];
} tqntf_stage;

/*
 * Builds the notification message as tqntf_int_ntf does (names cut to 63
 * characters) and stages it; a full stage is flushed first. Nothing is
 * sent until the next tqntf_flush.
 */
void tqntf_stage_ntf(tqntf_ctx *ctx, tqntf_stage *stage, const char *table, uint32_t row,
                     const char *field);

/*
 * Sends the staged notifications to the pipe in their order, as many per
 * system call as the pipe takes, each tried once without waiting, and
 * empties the stage. A pool thread is added for each message as
 * tqntf_send would. One that finds the pipe full is lost with the line of
 * tqntf_int_ntf (its names as staged, so cut to 63 characters); any other
 * send error is reported as "Ntf pipe write error". Once tqntf_terminate
 * has begun nothing is sent and the stage is dropped silently.
 */
void tqntf_flush(tqntf_ctx *ctx, tqntf_stage *stage);

#endif
