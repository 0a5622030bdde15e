/*
 * tqname_int.h - the one copy of a table or field name into a PDU's name
 * field, shared by the client calls and the daemon's answers.
 */
#ifndef TQ_BASE_TQNAME_INT_H
#define TQ_BASE_TQNAME_INT_H

#include <string.h>

#include "tq.h"

/* Copies src into a 64-byte name field: at most its first 63 characters,
 * then a NUL; the bytes after the NUL are left as they were. */
inline void tq_copy_name(char (&dst)[MUXDX_NAME_SIZE], const char *src) {
  const size_t n = strnlen(src, MUXDX_NAME_SIZE - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

#endif
