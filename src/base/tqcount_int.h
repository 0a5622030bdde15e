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

/* Grouped by who adds to them, a cache line's worth of padding between the
 * groups (the handle is not cache-line aligned), so that the callers' adds
 * do not pull the worker's line away and back. */
struct tq_counters {
  /* The engine's worker only (add_single). */
  uint64_t requests_answered;
  uint64_t requests_timed_out;
  uint64_t requests_shutdown;
  uint64_t packets_unparsable;
  uint64_t packets_unmatched;
  uint64_t connections_lost;
  char pad_worker[64];
  /* Caller threads. */
  uint64_t requests_sent;
  char pad_callers[64];
  /* Pool threads and the worker, through the dispatcher. */
  uint64_t notifications_delivered;
  uint64_t notifications_lost_full;
  uint64_t notifications_lost_stopping;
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

/* Adds n to a counter that only one thread ever adds to (the engine's
 * worker): a relaxed load and store, no locked instruction. */
inline void add_single(tq_counters *c, uint64_t tq_counters::*member, uint64_t n = 1) {
  if (c == nullptr) return;
  if constexpr (kLockFree) {
    std::atomic_ref<uint64_t> counter(c->*member);
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
  } else {
    add(c, member, n);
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
