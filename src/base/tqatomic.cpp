/*
 * tqatomic.cpp - 32-bit atomic counters, reference counters with a release
 * function, and the millisecond monotonic clock.
 */
#include <time.h>

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "base/tqatomic_int.h"
#include "base/tqreport_int.h"
#include "tq.h"

namespace {

using atomic_view = std::atomic_ref<int32_t>;
static_assert(atomic_view::is_always_lock_free, "tq_atomic must be lock-free");
static_assert(atomic_view::required_alignment <= alignof(int32_t),
              "tq_atomic::value must be naturally aligned for atomic access");

}  // namespace

extern "C" {

void tq_atomic_init(tq_atomic *a, int32_t value) {
  a->value = value;
}

void tq_atomic_destroy(tq_atomic *a) {
  (void)a;
}

int32_t tq_atomic_adj(tq_atomic *a, int32_t delta) {
  // Atomic fetch_add on a signed integer is defined to wrap in two's
  // complement; it has no overflow case.
  return atomic_view(a->value).fetch_add(delta, std::memory_order_seq_cst);
}

int32_t tq_atomic_cmpxchg(tq_atomic *a, int32_t new_value, int32_t expected) {
  int32_t found = expected;
  // Strong form: it never fails spuriously while the value equals expected.
  atomic_view(a->value).compare_exchange_strong(found, new_value, std::memory_order_seq_cst,
                                                std::memory_order_seq_cst);
  return found;
}

int32_t tq_nowms(void) {
  struct timespec ts = {};
  (void)clock_gettime(CLOCK_MONOTONIC, &ts);
  return tq_ms_from_timespec(static_cast<int64_t>(ts.tv_sec), static_cast<int64_t>(ts.tv_nsec));
}

void tq_refcnt_init(tq_refcnt *r, void (*release)(void *arg), void *release_arg) {
  r->release = release;
  r->release_arg = release_arg;
  tq_atomic_init(&r->count, 1);
}

void tq_refcnt_destroy(tq_refcnt *r) {
  tq_atomic_destroy(&r->count);
}

void tq_refcnt_inc(tq_refcnt *r) {
  if (tq_atomic_adj(&r->count, 1) == -1) tq_report("Ref. counter incremented to 0!\n");
}

void tq_refcnt_dec(tq_refcnt *r) {
  if (tq_atomic_adj(&r->count, -1) != 1) return;
  // Only the thread that took the count from 1 to 0 gets here; the release
  // function may free the object holding *r, so nothing touches r after it.
  void (*release)(void *) = r->release;
  void *arg = r->release_arg;
  release(arg);
}

}  // extern "C"

int32_t tq_ms_from_timespec(int64_t sec, int64_t nsec) {
  // nsec is a timespec's, below 10^9: a 32-bit division gives the same and
  // keeps libgcc's 64-bit division out of 32-bit builds.
  const uint32_t ms = static_cast<uint32_t>(sec) * 1000u + static_cast<uint32_t>(nsec) / 1000000u;
  return static_cast<int32_t>(ms);
}
