/*
 * tqreport_int.h - the library's diagnostics.
 *
 * Every diagnostic of the library goes through tq_log_vreport
 * (base/tqlog.cpp): to the function installed with tq_log_set, else to
 * standard error, as the line it is. A diagnostic never changes errno: the
 * caller of a failed call reads the errno that the failing step set.
 * perror itself may change it (it sets up a stream of its own, which fails
 * with EINVAL when standard error is a file or a pipe opened for writing
 * only), and so does any write to a closed standard error or the installed
 * function; tq_log_vreport saves errno and puts it back.
 */
#ifndef TQ_BASE_TQREPORT_INT_H
#define TQ_BASE_TQREPORT_INT_H

#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <string.h>

#include "tq_log.h"

/* Reports the formatted text, one line ending in "\n", at level (TQ_LOG_*). */
void tq_log_vreport(int32_t level, const char *format, va_list args);

/* Reports the formatted text at level. */
[[gnu::format(printf, 2, 3)]] inline void tq_report_at(int32_t level, const char *format, ...) {
  va_list args;
  va_start(args, format);
  tq_log_vreport(level, format, args);
  va_end(args);
}

/* Reports the formatted text as it stands, as an error. */
[[gnu::format(printf, 1, 2)]] inline void tq_report(const char *format, ...) {
  va_list args;
  va_start(args, format);
  tq_log_vreport(TQ_LOG_ERROR, format, args);
  va_end(args);
}

/* Reports "what: " and the text of errno, then a line end, as perror does,
 * at level. */
inline void tq_report_errno_at(int32_t level, const char *what) {
  const int err = errno;
  tq_report_at(level, "%s: %s\n", what, strerror(err));
  errno = err;
}

/* The same as an error. */
inline void tq_report_errno(const char *what) {
  tq_report_errno_at(TQ_LOG_ERROR, what);
}

#endif
