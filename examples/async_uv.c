/*
 * async_uv.c - the event-loop client inside a libuv loop, through the
 * header-only adapter tq_async_uv.h.
 *
 * Watches a field, changes it, and stops the loop once the watch has
 * delivered the new value. libuv drives everything; the handle adds one
 * descriptor to the loop and no thread.
 *
 *   async_uv [SOCKET]     (default: TQ_DEFAULT_SOCKET_PATH)
 *
 * It expects the sample tables that tqd serves by default.
 */
#include <stdio.h>
#include <tq_async_uv.h>

struct app {
  tq_async_uv u;
  int32_t want; /* the value the watch waits for */
  int status;   /* exit status */
};

static void on_set(tq_async *a, const tq_async_reply *r, void *arg) {
  struct app *app = (struct app *)arg;
  (void)a;
  if (r->status != TQ_ERR_NONE) {
    fprintf(stderr, "async_uv: set: %s\n", tq_error_string(r->status));
    app->status = 1;
    tq_async_uv_stop(&app->u, NULL);
  }
}

static void on_watch(tq_async *a, const tq_async_reply *r, void *arg) {
  struct app *app = (struct app *)arg;
  int32_t mtu = 0;
  if (r->status == TQ_ERR_CANCELLED || r->status == TQ_ERR_SHUTDOWN) return;
  if (r->status != TQ_ERR_NONE ||
      tq_async_value_read(&r->value, TQ_TYPE_INT, &mtu, 4) != TQ_ERR_NONE) {
    fprintf(stderr, "async_uv: watch: %s\n", tq_error_string(r->status));
    app->status = 1;
    tq_async_uv_stop(&app->u, NULL);
    return;
  }
  printf("watch: mtu is %d\n", (int)mtu);
  if (mtu == app->want) {
    app->status = 0;
    tq_async_uv_stop(&app->u, NULL); /* the loop ends: nothing else is active */
    return;
  }
  /* The first value: change the field and wait to see it. */
  tq_async_value v;
  tq_async_value_int(&v, app->want);
  if (tq_async_set(a, "net", 1, "mtu", &v, on_set, app, NULL) != TQ_ERR_NONE) {
    app->status = 1;
    tq_async_uv_stop(&app->u, NULL);
  }
}

static void on_down(tq_async_uv *u, int rc) {
  struct app *app = (struct app *)u->data;
  fprintf(stderr, "async_uv: the connection is gone (%d)\n", rc);
  app->status = 1;
  tq_async_uv_stop(u, NULL);
}

int main(int argc, char **argv) {
  tq_async_options o;
  tq_async_options_init(&o);
  o.path = argc > 1 ? argv[1] : NULL;
  o.timeout_ms = 5000;
  tq_error err;
  tq_async *a = tq_async_open(&o, &err);
  if (a == NULL) {
    fprintf(stderr, "async_uv: cannot open: %s\n", tq_error_string(err));
    return 1;
  }
  static struct app app; /* zero-filled */
  app.want = 1400;
  app.status = 1;
  app.u.data = &app;
  uv_loop_t *loop = uv_default_loop();
  if (tq_async_uv_start(loop, &app.u, a, on_down) != 0 ||
      tq_async_watch(a, "net", 1, "mtu", on_watch, &app, NULL) != TQ_ERR_NONE) {
    fprintf(stderr, "async_uv: cannot start\n");
    tq_async_close(a);
    return 1;
  }
  uv_run(loop, UV_RUN_DEFAULT);
  if (app.u.a != NULL) tq_async_close(app.u.a);
  uv_loop_close(loop);
  return app.status;
}
