/*
 * tqthread_int.h - creation of the library's own threads.
 *
 * The worker and the notification pool threads run with every signal
 * blocked, so that signals meant for the application (an interval timer,
 * SIGCHLD, ...) are delivered to its own threads and never interrupt the
 * library's waits. The creating thread's mask is restored at once.
 *
 * Each thread gets an explicit stack size instead of the process default
 * (glibc takes RLIMIT_STACK, often 8 MiB of address space per thread).
 * Both kinds run application code: the worker the error callback, the pool
 * threads the subscriber callback. The defaults are the library's own
 * deepest use, measured with scripts/stack_hwm.sh across the test suite,
 * plus room for the callback: the worker went 21 KiB deep (its path
 * without a packet batch adds tq_rx_pdu's 32 KiB buffer, so 56 KiB are its
 * own) and gets 128 KiB; a pool thread went 9 KiB deep, test callbacks
 * included, and gets 96 KiB. Sanitizers multiply what a frame takes, so
 * their builds get four times as much.
 */
#ifndef TQ_BASE_TQTHREAD_INT_H
#define TQ_BASE_TQTHREAD_INT_H

#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TQ_THREAD_STACK_SCALE 4u
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define TQ_THREAD_STACK_SCALE 4u
#endif
#endif
#ifndef TQ_THREAD_STACK_SCALE
#define TQ_THREAD_STACK_SCALE 1u
#endif

/* Default stack of the worker thread and of each pool thread, in bytes. */
#define TQ_WORKER_STACK_DEFAULT (128u * 1024u * TQ_THREAD_STACK_SCALE)
#define TQ_CALLBACK_STACK_DEFAULT (96u * 1024u * TQ_THREAD_STACK_SCALE)

/* The stack size a thread is created with: the default for 0, else the
 * requested size, raised to PTHREAD_STACK_MIN and rounded up to a page. */
inline size_t tq_thread_stack_size(uint32_t requested, uint32_t fallback) {
  size_t size = requested != 0 ? requested : fallback;
  // PTHREAD_STACK_MIN, asked of sysconf as glibc's own macro asks it: one
  // entry point of libc for this and the page size below.
  const size_t min = static_cast<size_t>(sysconf(_SC_THREAD_STACK_MIN));
  if (size < min) size = min;
  const long page = sysconf(_SC_PAGESIZE);
  const size_t p = page > 0 ? static_cast<size_t>(page) : 4096u;
  return (size + p - 1) / p * p;
}

/* pthread_create with a stack of stack_size bytes (see
 * tq_thread_stack_size) and all signals blocked in the new thread;
 * returns pthread_create's result. */
inline int tq_thread_create(pthread_t *thread, void *(*start)(void *), void *arg,
                            size_t stack_size) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return rc;
  rc = pthread_attr_setstacksize(&attr, stack_size);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    return rc;
  }
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  rc = pthread_create(thread, &attr, start, arg);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  pthread_attr_destroy(&attr);
  return rc;
}

#endif
