/*
 * tqreport_int.h - the library's diagnostics on standard error.
 *
 * A diagnostic never changes errno: the caller of a failed call reads the
 * errno that the failing step set. perror itself may change it (it sets up
 * a stream of its own, which fails with EINVAL when standard error is a
 * file or a pipe opened for writing only), and so does any write to a
 * closed standard error. Every diagnostic of the library goes through these
 * two functions, which save errno and put it back.
 */
#ifndef TQ_BASE_TQREPORT_INT_H
#define TQ_BASE_TQREPORT_INT_H

#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

/* Writes "what: " and the text of errno, then a line end, as perror does. */
inline void tq_report_errno(const char *what) {
  const int err = errno;
  fprintf(stderr, "%s: %s\n", what, strerror(err));
  errno = err;
}

/* Writes the formatted text as it stands. */
[[gnu::format(printf, 1, 2)]] inline void tq_report(const char *format, ...) {
  const int err = errno;
  va_list args;
  va_start(args, format);
  vfprintf(stderr, format, args);
  va_end(args);
  errno = err;
}

#endif
