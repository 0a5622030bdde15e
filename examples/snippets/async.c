#include <poll.h>
#include <stdio.h>
#include <tq.h>
#include <tq_async.h>

static void on_mtu(tq_async *a, const tq_async_reply *r, void *arg) {
  (void)a;
  int32_t mtu = 0;
  tq_error e = r->status;
  if (e == TQ_ERR_NONE) e = tq_async_value_read(&r->value, TQ_TYPE_INT, &mtu, sizeof mtu);
  if (e == TQ_ERR_NONE)
    printf("row %u: mtu %d\n", (unsigned)r->row, (int)mtu);
  else
    printf("row %u: %s\n", (unsigned)r->row, tq_error_string(e));
  --*(int *)arg;
}

int main(int argc, char **argv) {
  tq_async_options o;
  tq_async_options_init(&o);
  o.path = argc > 1 ? argv[1] : NULL;
  tq_error err;
  tq_async *a = tq_async_open(&o, &err); /* never waits for the daemon */
  if (a == NULL) return 1;
  int pending = 0;
  for (uint32_t row = 0; row < 2; row++)
    if (tq_async_get(a, "net", row, "mtu", on_mtu, &pending, NULL) == TQ_ERR_NONE) pending++;
  /* The application's own loop: one descriptor to poll, no library thread. */
  struct pollfd p = {tq_async_fd(a), POLLIN, 0};
  int rc = 0; /* -1: down for good; -2: a callback closed the handle (gone) */
  while (rc >= 0 && pending > 0 && poll(&p, 1, tq_async_timeout_ms(a)) >= 0)
    rc = tq_async_process(a);
  if (rc != -2) tq_async_close(a);
  return 0;
}
