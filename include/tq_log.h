/**
 * @file
 * tq_log.h - where the library's diagnostics go.
 *
 * @code
 *   static void to_syslog(void *arg, int32_t level, const char *text) {
 *     (void)arg;
 *     syslog(level, "libtq: %s", text);
 *   }
 *   ...
 *   tq_log_set(to_syslog, NULL);   // before the first handle is opened
 * @endcode
 *
 * The library reports a few failures it cannot return to anyone (a lost
 * notification, a connection that could not be made, a thread that could
 * not be started) as single lines. By default each goes to standard error
 * as it always has. A program that keeps its own log installs one function
 * with tq_log_set; from then on every such line goes to that function
 * instead, with its level, and nothing of the library's is written to
 * standard error.
 *
 * A diagnostic never changes errno or the result of the call that made it,
 * also when the function installed changes errno.
 *
 * Valid C11 and C++.
 */
#ifndef TQ_LOG_H
#define TQ_LOG_H

#include <stdint.h>

#include "tq.h"

#ifdef __cplusplus
extern "C" {
#endif

/** @name Levels of a diagnostic (the numbers of syslog's levels)
 * @{ */
/** A failure: something the caller asked for or the library needs did not happen. */
#define TQ_LOG_ERROR 3
/** Something was lost or left as it was, and the library carries on. */
#define TQ_LOG_WARNING 4
/** A fact worth keeping in a log. */
#define TQ_LOG_INFO 6
/** @} */

/**
 * A function receiving the library's diagnostics.
 *
 * It is called on whichever thread made the diagnostic: a caller's thread,
 * a handle's worker or pool thread, or the thread of an event-loop handle;
 * so on several threads at once, and it must be safe to run concurrently.
 * It runs inside the library: it must return promptly and call no function
 * of the library other than tq_log_set and the tq_version calls (a handle's call from
 * there could wait for the very thread it runs on).
 * @param arg    the argument given to tq_log_set
 * @param level  TQ_LOG_ERROR, TQ_LOG_WARNING or TQ_LOG_INFO
 * @param text   the line, without its line end; valid during the call only
 */
typedef void tq_log_fn(void *arg, int32_t level, const char *text);

/**
 * Sends every later diagnostic of the library, in the whole process, to
 * fn(arg, level, text) instead of standard error; a NULL fn restores the
 * lines on standard error. The pair (fn, arg) is replaced as one: a
 * diagnostic reaches either the old function with the old argument or the
 * new one with the new. One being delivered on another thread while this
 * runs may still reach the old function after this returns, so keep the
 * old arg valid until no library call is running, or install the function
 * once, before the first handle is opened. Safe from any thread.
 * @param fn   the function, or NULL for standard error
 * @param arg  handed to fn as it is
 */
TQ_API void tq_log_set(tq_log_fn *fn, void *arg);

#ifdef __cplusplus
}
#endif

#endif /* TQ_LOG_H */
