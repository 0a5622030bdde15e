/*
 * tqthread_int.h - creation of the library's own threads.
 *
 * The worker and the notification pool threads run with every signal
 * blocked, so that signals meant for the application (an interval timer,
 * SIGCHLD, ...) are delivered to its own threads and never interrupt the
 * library's waits. The creating thread's mask is restored at once.
 */
#ifndef TQ_BASE_TQTHREAD_INT_H
#define TQ_BASE_TQTHREAD_INT_H

#include <pthread.h>
#include <signal.h>

/* pthread_create with default attributes and all signals blocked in the new
 * thread; returns pthread_create's result. */
inline int tq_thread_create(pthread_t *thread, void *(*start)(void *), void *arg) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  int rc = pthread_create(thread, nullptr, start, arg);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return rc;
}

#endif
