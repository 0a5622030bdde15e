/*
 * tqsync_int.h - the synchronisation pieces that the transaction engine and
 * the notification dispatcher share: a scoped mutex lock, atomic load and
 * store of plain fields, and the sender gate.
 *
 * The sender gate guards a descriptor that one thread closes while others
 * may still write to it. It is a count of sends in progress (a tq_atomic)
 * together with a mark that says the descriptor is going away (the engine's
 * `sock` set to -1, the dispatcher's `stop` set to 1):
 *
 *  - a sender enters the gate (counts itself in), then reads the mark, and
 *    writes only when the descriptor is still open; it leaves the gate
 *    after its write;
 *  - the closing thread sets the mark, then drains the gate (waits until
 *    the count reads 0), and only then closes the descriptor.
 *
 * Every step is sequentially consistent, so either the sender sees the mark
 * and writes nothing, or the closing thread sees the sender counted in and
 * waits for it. No write ever reaches the descriptor number after it was
 * closed (and possibly reused by another open file).
 */
#ifndef TQ_BASE_TQSYNC_INT_H
#define TQ_BASE_TQSYNC_INT_H

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cstdint>

#include "tq.h"

namespace tqsync {

/* Atomic access to a plain field that other threads read or write too. */
template <class T>
inline T load(T *field, std::memory_order order = std::memory_order_seq_cst) {
  return std::atomic_ref<T>(*field).load(order);
}

template <class T>
inline void store(T *field, T value, std::memory_order order = std::memory_order_seq_cst) {
  std::atomic_ref<T>(*field).store(value, order);
}

/* The value of a counter, without changing it. */
inline int32_t load(tq_atomic *counter) {
  return load(&counter->value);
}

/* Holds the mutex for the lifetime of the guard. */
class MutexGuard {
 public:
  explicit MutexGuard(pthread_mutex_t *m) : m_(m) { pthread_mutex_lock(m_); }
  ~MutexGuard() { pthread_mutex_unlock(m_); }
  MutexGuard(const MutexGuard &) = delete;
  MutexGuard &operator=(const MutexGuard &) = delete;

 private:
  pthread_mutex_t *m_;
};

/* Step of the closing thread's wait for senders in progress. */
constexpr long kDrainStepNs = 1000000L;

inline void gate_enter(tq_atomic *senders) {
  tq_atomic_adj(senders, 1);
}

inline void gate_leave(tq_atomic *senders) {
  tq_atomic_adj(senders, -1);
}

/* Waits until no sender is in the gate. Call it after setting the mark:
 * a sender that enters from then on sees the mark and writes nothing. */
inline void gate_drain(tq_atomic *senders) {
  const struct timespec step = {0, kDrainStepNs};
  while (load(senders) != 0) nanosleep(&step, nullptr);
}

/* One sender in the gate for the lifetime of the pass. */
class GatePass {
 public:
  explicit GatePass(tq_atomic *senders) : senders_(senders) { gate_enter(senders_); }
  ~GatePass() { gate_leave(senders_); }
  GatePass(const GatePass &) = delete;
  GatePass &operator=(const GatePass &) = delete;

 private:
  tq_atomic *senders_;
};

}  // namespace tqsync

#endif
