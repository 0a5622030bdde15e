// tqasync_int.h - internal hooks of the event-loop client, for its tests.
// Not exported from libtq.so; reached through the static library only.
#ifndef TQ_ASYNC_INT_H
#define TQ_ASYNC_INT_H

#include <stdint.h>

// A clock and timer source in place of CLOCK_MONOTONIC and the timerfd.
// now() gives the time in ms, never going back (deadlines and timers use
// its low 32 bits and compare them by wrapping difference); arm() is told each time the
// handle sets its timer to fire at `when` (a time of now()). With a clock
// installed the timerfd is never set: tq_async_process treats the timer
// as fired once now() has reached the last `when` armed.
struct tq_async_clock {
  int64_t (*now)(void *arg);
  void (*arm)(void *arg, int32_t when);
  void *arg;
};

// Installs c (NULL: the real clock) for every handle of the process, from
// the next call on. Not thread-safe: set it before any handle exists.
void tq_async_set_clock(const tq_async_clock *c);

// Makes the allocations of requests, watches and subscriptions fail while
// fail(arg) returns true (fail NULL: never). Same rules as the clock.
void tq_async_set_alloc_failure(bool (*fail)(void *arg), void *arg);

#endif  // TQ_ASYNC_INT_H
