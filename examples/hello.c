/*
 * hello.c - the C interface of libtq in one page.
 *
 * Opens a connection to the store, writes and reads a field, asks for a
 * field's description, and waits for a change that a second connection
 * makes to a subscribed table.
 *
 *   hello [SOCKET]     (default: TQ_DEFAULT_SOCKET_PATH)
 *
 * It expects the sample tables that tqd serves by default.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <semaphore.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <tq.h>

static sem_t changed;

/* Runs on one of the library's notification threads. A notification tells
 * which field changed; the new value is read with a get. */
static void on_change(const char *table, uint32_t row, const char *field, void *arg) {
  (void)arg;
  printf("notified: %s row %u field %s changed\n", table, (unsigned)row, field);
  fflush(stdout);
  sem_post(&changed);
}

static int check(const char *what, tq_error e) {
  if (e != TQ_ERR_NONE) fprintf(stderr, "hello: %s: %s\n", what, tq_error_string(e));
  return e == TQ_ERR_NONE;
}

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : NULL;
  tq_handle *h = tq_init_ex(path);
  if (!h) {
    fprintf(stderr, "hello: cannot connect to %s\n", path ? path : TQ_DEFAULT_SOCKET_PATH);
    return 1;
  }
  int ok = 1;

  /* Write and read back a typed value. */
  ok &= check("set mtu", tq_set_uint(h, "net", 0, "mtu", 1400));
  uint32_t mtu = 0;
  ok &= check("get mtu", tq_get_uint(h, "net", 0, "mtu", &mtu));
  printf("net 0 mtu = %u\n", (unsigned)mtu);

  /* Texts: the buffer gets the characters and zero bytes after them. */
  char host[TQ_MAX_VALUE_LEN + 1] = {0};
  ok &= check("set hostname", tq_set_ascii(h, "net", 0, "hostname", "hello-box"));
  ok &= check("get hostname", tq_get_ascii(h, "net", 0, "hostname", host, TQ_MAX_VALUE_LEN));
  printf("net 0 hostname = %s\n", host);

  /* A field's description: type, length and an enumeration's values. */
  int32_t type = -1;
  uint32_t len = 0;
  char values[TQ_MAX_VALUE_LEN + 1] = {0};
  ok &=
      check("info mode", tq_get_fieldinfo(h, "net", 0, "mode", &type, &len, values, sizeof values));
  printf("net 0 mode: type %d, length %u, values %s\n", (int)type, (unsigned)len, values);

  /* A change made by another connection reaches this one's subscriber. */
  sem_init(&changed, 0, 0);
  ok &= check("subscribe callback", tq_subscribe_cb(h, on_change, NULL));
  ok &= check("subscribe", tq_subscribe(h, "net", 1));
  tq_handle *other = tq_init_ex(path);
  if (!other) {
    fprintf(stderr, "hello: second connection failed\n");
    ok = 0;
  } else {
    ok &= check("set from the other connection", tq_set_uint(other, "net", 1, "mtu", 9000));
    tq_destroy(other);
  }
  struct timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += 5;
  int r;
  while ((r = sem_timedwait(&changed, &until)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    fprintf(stderr, "hello: no notification within 5 s\n");
    ok = 0;
  } else {
    uint32_t now = 0;
    ok &= check("get after notification", tq_get_uint(h, "net", 1, "mtu", &now));
    printf("net 1 mtu is now %u\n", (unsigned)now);
  }

  /* Unsubscribing waits until queued notifications have been taken off the
   * queue; removing the callback stops delivery. */
  ok &= check("unsubscribe", tq_subscribe(h, "net", 0));
  ok &= check("remove callback", tq_subscribe_cb(h, NULL, NULL));
  tq_destroy(h);
  sem_destroy(&changed);
  return ok ? 0 : 1;
}
