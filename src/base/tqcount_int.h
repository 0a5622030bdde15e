/*
 * tqcount_int.h - the event counters of a blocking handle.
 *
 * The handle owns one tq_counters; the engine and the dispatcher count into
 * it through the pointer their owner gives them (NULL: nothing is counted,
 * as when a test runs them alone). A counter is added to by relaxed atomic
 * adds and read by relaxed atomic loads from any thread: nothing is ordered
 * by it. Where the target has no lock-free 64-bit atomics (32-bit MIPS),
 * one library-wide mutex stands in for them, so the library still needs
 * nothing beyond the C library.
 */
#ifndef TQ_BASE_TQCOUNT_INT_H
#define TQ_BASE_TQCOUNT_INT_H

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "tq.h"

struct tq_counters {
  uint64_t requests_sent;
  uint64_t requests_answered;
  uint64_t requests_timed_out;
  uint64_t requests_shutdown;
  uint64_t notifications_delivered;
  uint64_t notifications_lost_full;
  uint64_t notifications_lost_stopping;
  uint64_t packets_unparsable;
  uint64_t packets_unmatched;
  uint64_t connections_lost;
};

namespace tqcount {

constexpr bool kLockFree = std::atomic_ref<uint64_t>::is_always_lock_free;

/* The stand-in for 64-bit atomics where there are none: one mutex for the
 * whole library, initialised statically. */
inline pthread_mutex_t *fallback_lock() {
  static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  return &lock;
}

/* Adds n to the counter of c at member; nothing when c is NULL. */
inline void add(tq_counters *c, uint64_t tq_counters::*member, uint64_t n = 1) {
  if (c == nullptr) return;
  if constexpr (kLockFree) {
    std::atomic_ref<uint64_t>(c->*member).fetch_add(n, std::memory_order_relaxed);
  } else {
    pthread_mutex_lock(fallback_lock());
    c->*member += n;
    pthread_mutex_unlock(fallback_lock());
  }
}

/* The counter's value now. */
inline uint64_t load(const tq_counters *c, uint64_t tq_counters::*member) {
  if constexpr (kLockFree) {
    // atomic_ref takes no const object; the load does not write.
    return std::atomic_ref<uint64_t>(const_cast<uint64_t &>(c->*member))
        .load(std::memory_order_relaxed);
  } else {
    pthread_mutex_lock(fallback_lock());
    const uint64_t v = c->*member;
    pthread_mutex_unlock(fallback_lock());
    return v;
  }
}

}  // namespace tqcount

#endif
