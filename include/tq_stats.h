/**
 * @file
 * tq_stats.h - counters of what a handle did and what it lost.
 *
 * @code
 *   tq_stats s;
 *   tq_stats_init(&s);
 *   if (tq_get_stats(h, &s) == TQ_ERR_NONE)
 *     printf("%llu lost\n", (unsigned long long)s.notifications_lost_full);
 * @endcode
 *
 * Every handle keeps counters from the moment it opens. They only grow
 * (each is 64 bits and does not wrap in practice), are never reset, and
 * cost the hot path one relaxed atomic add (blocking handle; on a target
 * without lock-free 64-bit atomics, such as 32-bit MIPS, a short lock
 * instead) or one plain add (event-loop handle) per event. A counter that does not apply to a
 * family stays 0 there; the comment of each member says which families
 * count it.
 *
 * The record grows only at its end. The caller sets `size` to sizeof its
 * own tq_stats (tq_stats_init does that); the library fills the members
 * that fit in `size` and leaves `size` as it was, so a program built
 * against an older, shorter record keeps working with a newer library.
 *
 * Valid C11 and C++.
 */
#ifndef TQ_STATS_H
#define TQ_STATS_H

#include <stdint.h>

#include "tq.h"
#include "tq_async.h"

#ifdef __cplusplus
extern "C" {
#endif

/**
 * The counters of one handle. B: counted by a blocking handle (tq.h);
 * A: counted by an event-loop handle (tq_async.h).
 */
typedef struct tq_stats {
  /** In: sizeof(tq_stats) as the caller knows it. Not changed. */
  uint32_t size;
  /** Always 0; keeps the counters 8-byte aligned on every target. */
  uint32_t reserved;
  /** B, A: request packets written to the daemon socket. */
  uint64_t requests_sent;
  /** B, A: requests completed by the daemon's answer (any result code). */
  uint64_t requests_answered;
  /** B, A: requests completed with TQ_ERR_TIMEOUT. */
  uint64_t requests_timed_out;
  /** A: requests completed with TQ_ERR_CANCELLED. */
  uint64_t requests_cancelled;
  /** B, A: requests completed with TQ_ERR_SHUTDOWN (connection lost or
   *  handle closing) while they waited for their answer. B: a call refused
   *  before its request went out is not counted. */
  uint64_t requests_shutdown;
  /** B, A: notifications handed to the application's callback (B: run by
   *  a pool thread; A: tq_async_on_notify's callback or a watch). */
  uint64_t notifications_delivered;
  /** B: notifications dropped because the notification pipe was full (each
   *  also reported by one "Lost notification" line on stderr). */
  uint64_t notifications_lost_full;
  /** B: notifications dropped because the handle was stopping: forwarded
   *  by the worker or read by a pool thread once tq_destroy had begun
   *  (without a line on stderr). */
  uint64_t notifications_lost_stopping;
  /** B, A: packets from the daemon that did not parse. */
  uint64_t packets_unparsable;
  /** B, A: answers that matched no pending request (late, duplicate or
   *  unknown cookie). */
  uint64_t packets_unmatched;
  /** B, A: times the connection to the daemon was lost (B: at most once,
   *  since a blocking handle does not reconnect). */
  uint64_t connections_lost;
  /** A: successful reconnects after a loss. */
  uint64_t reconnects;
} tq_stats;

/** Zero-fills *s and sets s->size to sizeof(tq_stats).
 * @param s  the record; NULL: nothing */
TQ_API void tq_stats_init(tq_stats *s);

/**
 * Fills *s with the counters of the blocking handle h (the members that fit
 * in s->size). Safe from any thread, at any time while h is open, also from
 * inside the handle's callbacks; the counters are read one by one, so two
 * of them may be a few events apart. Sends nothing.
 * @param h, s  the handle and the record to fill
 * @return TQ_ERR_INVALID (and leaves *s as it was) for a NULL h or s, or
 * an s->size smaller than the first two members; TQ_ERR_NONE otherwise
 */
TQ_API tq_error tq_get_stats(tq_handle *h, tq_stats *s);

/**
 * The same for an event-loop handle. Thread rules of tq_async.h: call it on
 * the handle's thread (also from inside its callbacks, but not after
 * tq_async_close).
 * @param a, s  the handle and the record to fill
 * @return as for tq_get_stats
 */
TQ_API tq_error tq_async_get_stats(tq_async *a, tq_stats *s);

#ifdef __cplusplus
}
#endif

#endif /* TQ_STATS_H */
