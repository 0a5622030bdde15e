// tqlog.cpp - where the library's diagnostics go: tq_log_set and the one
// function every diagnostic passes through (base/tqreport_int.h). Without
// an installed function a diagnostic is written to standard error as it
// always was; with one, the line is formatted into memory (a stack buffer,
// or an allocation for an unusually long one) and handed over without its
// line end.

#include "tq_log.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "base/tqreport_int.h"

namespace {

// The installed pair, read and replaced together under the lock. The lock
// is held only to copy the pair, never while the function runs, so the
// function may call tq_log_set and may run on several threads at once.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
tq_log_fn *g_fn = nullptr;
void *g_arg = nullptr;

// Longer than any diagnostic the library makes (names and socket paths are
// bounded); a longer one is formatted into an allocation.
constexpr size_t kLine = 512;

}  // namespace

void tq_log_vreport(int32_t level, const char *format, va_list args) {
  const int err = errno;
  pthread_mutex_lock(&g_lock);
  tq_log_fn *fn = g_fn;
  void *arg = g_arg;
  pthread_mutex_unlock(&g_lock);
  if (fn == nullptr) {
    vfprintf(stderr, format, args);
    errno = err;
    return;
  }
  char line[kLine];
  va_list again;
  va_copy(again, args);
  const int n = vsnprintf(line, sizeof line, format, args);
  if (n >= 0) {
    char *text = line;
    size_t len = static_cast<size_t>(n);
    if (len >= sizeof line) {
      if (char *big = static_cast<char *>(malloc(len + 1)); big != nullptr) {
        // again is va_copy's copy of args, made above.
        vsnprintf(big, len + 1, format, again);  // NOLINT(clang-analyzer-valist.Uninitialized)
        text = big;
      } else {
        len = sizeof line - 1;  // cut, rather than lost
      }
    }
    if (len > 0 && text[len - 1] == '\n') text[len - 1] = '\0';
    fn(arg, level, text);
    if (text != line) free(text);
  }
  va_end(again);
  errno = err;
}

extern "C" {

void tq_log_set(tq_log_fn *fn, void *arg) {
  const int err = errno;
  pthread_mutex_lock(&g_lock);
  g_fn = fn;
  g_arg = fn != nullptr ? arg : nullptr;
  pthread_mutex_unlock(&g_lock);
  errno = err;
}

}  // extern "C"
