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

/* Start routine of a pool thread; state is the tqntf_ctx. */
void *tqntf_thread(void *state);

#endif
