/*
 * async_poll.c - the event-loop client in a plain poll() loop.
 *
 * Reads a field, watches it, changes it twice and ends once the watch has
 * delivered the last value; several requests go out at once and nothing
 * blocks. The loop waits on one descriptor and needs no timer of its own.
 *
 *   async_poll [SOCKET]     (default: TQ_DEFAULT_SOCKET_PATH)
 *
 * It expects the sample tables that tqd serves by default (net, row 1,
 * field mtu).
 */
#define _POSIX_C_SOURCE 200809L
#include <poll.h>
#include <stdio.h>
#include <tq_async.h>

struct app {
  int pending; /* requests whose reply has not come */
  int failed;
  int32_t last_seen; /* last value the watch delivered */
  int done;
};

static void on_reply(tq_async *a, const tq_async_reply *r, void *arg) {
  struct app *app = (struct app *)arg;
  int32_t mtu = 0;
  (void)a;
  app->pending--;
  if (r->status != TQ_ERR_NONE) {
    fprintf(stderr, "async_poll: %s %s: %s\n", r->table, r->field, tq_error_string(r->status));
    app->failed = 1;
    return;
  }
  if (r->op == TQ_ASYNC_GET && tq_async_value_read(&r->value, TQ_TYPE_INT, &mtu, 4) == TQ_ERR_NONE)
    printf("get: %s row %u %s = %d\n", r->table, (unsigned)r->row, r->field, (int)mtu);
  if (r->op == TQ_ASYNC_SET)
    printf("set: %s row %u %s done\n", r->table, (unsigned)r->row, r->field);
}

static void on_watch(tq_async *a, const tq_async_reply *r, void *arg) {
  struct app *app = (struct app *)arg;
  int32_t mtu = 0;
  (void)a;
  if (r->status == TQ_ERR_CANCELLED || r->status == TQ_ERR_SHUTDOWN) return; /* its last call */
  if (r->status != TQ_ERR_NONE ||
      tq_async_value_read(&r->value, TQ_TYPE_INT, &mtu, 4) != TQ_ERR_NONE) {
    fprintf(stderr, "async_poll: watch: %s\n", tq_error_string(r->status));
    app->failed = 1;
    return;
  }
  printf("watch: mtu is %d\n", (int)mtu);
  app->last_seen = mtu;
  if (mtu == 1280) app->done = 1;
}

static int set_mtu(tq_async *a, struct app *app, int32_t mtu) {
  tq_async_value v;
  tq_async_value_int(&v, mtu);
  if (tq_async_set(a, "net", 1, "mtu", &v, on_reply, app, NULL) != TQ_ERR_NONE) return 0;
  app->pending++;
  return 1;
}

int main(int argc, char **argv) {
  tq_async_options o;
  tq_async_options_init(&o);
  o.path = argc > 1 ? argv[1] : NULL;
  o.timeout_ms = 5000;
  tq_error err;
  tq_async *a = tq_async_open(&o, &err);
  if (a == NULL) {
    fprintf(stderr, "async_poll: cannot open: %s\n", tq_error_string(err));
    return 1;
  }
  struct app app = {0, 0, -1, 0};

  /* These go out at once; their replies come back in any order. */
  if (tq_async_get(a, "net", 1, "mtu", on_reply, &app, NULL) == TQ_ERR_NONE) app.pending++;
  if (!set_mtu(a, &app, 1500) ||
      tq_async_watch(a, "net", 1, "mtu", on_watch, &app, NULL) != TQ_ERR_NONE) {
    fprintf(stderr, "async_poll: a request was refused\n");
    tq_async_close(a);
    return 1;
  }

  int changed = 0;
  while (!app.done && !app.failed) {
    struct pollfd p = {tq_async_fd(a), POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) {
      fprintf(stderr, "async_poll: nothing happened for 10 s\n");
      app.failed = 1;
      break;
    }
    int rc = tq_async_process(a);
    if (rc == -2) return 1; /* a callback closed the handle: it is gone */
    if (rc < 0) {
      fprintf(stderr, "async_poll: the connection is gone\n");
      app.failed = 1;
      break;
    }
    /* Once the watch has seen 1500, change the field; the watch follows. */
    if (!changed && app.last_seen == 1500 && app.pending == 0) {
      changed = 1;
      set_mtu(a, &app, 1280);
    }
  }
  tq_async_close(a); /* nothing pending is left without its callback */
  return app.failed ? 1 : 0;
}
