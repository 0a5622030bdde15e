/*
 * stack_hwm.c - LD_PRELOAD shim that measures how deep the library's own
 * threads go into their stacks.
 *
 * Every thread created with an explicit stack size (the library's worker
 * and pool threads; the tests' own threads use the default attributes) has
 * its stack filled with a pattern before its start routine runs; when the
 * routine returns, the lowest byte that lost the pattern gives the deepest
 * use, which is appended as "<stack size> <bytes used>" to the file named
 * by STACK_HWM_FILE. Built and run by scripts/stack_hwm.sh.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define PATTERN 0xA5
#define SKIP 8192 /* guard page and glibc's own bottom of the stack */

struct start {
  void *(*fn)(void *);
  void *arg;
  size_t size;
};

static __attribute__((noinline)) void paint(uint8_t *lo, uint8_t *below_sp) {
  if (below_sp > lo) memset(lo, PATTERN, (size_t)(below_sp - lo));
}

static void *run(void *p) {
  struct start s = *(struct start *)p;
  free(p);
  pthread_attr_t attr;
  void *addr = NULL;
  size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstack(&attr, &addr, &size);
    pthread_attr_destroy(&attr);
  }
  uint8_t *lo = (uint8_t *)addr + SKIP;
  uint8_t *hi = (uint8_t *)addr + size;
  uint8_t here;
  paint(lo, &here - 1024);
  void *rv = s.fn(s.arg);
  uint8_t *c = lo;
  while (c < hi && *c == PATTERN) c++;
  const char *file = getenv("STACK_HWM_FILE");
  if (file != NULL && addr != NULL) {
    char line[64];
    int n = snprintf(line, sizeof line, "%zu %zu\n", s.size, (size_t)(hi - c));
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (write(fd, line, (size_t)n) < 0) perror("stack_hwm");
      close(fd);
    }
  }
  return rv;
}

int pthread_create(pthread_t *t, const pthread_attr_t *attr, void *(*fn)(void *), void *arg) {
  static int (*real)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
  if (real == NULL) real = dlsym(RTLD_NEXT, "pthread_create");
  size_t size = 0;
  struct start *s = NULL;
  if (attr != NULL && pthread_attr_getstacksize(attr, &size) == 0 && size != 0 &&
      (s = malloc(sizeof *s)) != NULL) {
    s->fn = fn;
    s->arg = arg;
    s->size = size;
    return real(t, attr, run, s);
  }
  return real(t, attr, fn, arg);
}
