/*
 * tqatomic_int.h - internal helpers of the counter and clock module.
 */
#ifndef TQ_BASE_TQATOMIC_INT_H
#define TQ_BASE_TQATOMIC_INT_H

#include <stdint.h>

/* Milliseconds for a monotonic clock reading of sec seconds and nsec
 * nanoseconds: sec * 1000 + nsec / 1000000 in wrapping 32-bit arithmetic.
 * tq_nowms() is this applied to CLOCK_MONOTONIC. */
int32_t tq_ms_from_timespec(int64_t sec, int64_t nsec);

/* Milliseconds from now to when, two 32-bit readings of that clock (or
 * deadlines made from them) taken as a wrapping difference: negative once
 * now is past when, 0 at it. Deadlines are ordered by this, never by <,
 * so that the order holds across the wrap. */
inline int32_t tq_ms_until(uint32_t when, uint32_t now) {
  return static_cast<int32_t>(when - now);
}

#endif
