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

#endif
