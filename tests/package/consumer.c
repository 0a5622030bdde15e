/* Built against the installed packages: sets a value on the daemon at the
 * socket path argv[1] and reads it back. */
#include <stdio.h>
#include <tq.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: consumer SOCKET MTU\n");
    return 2;
  }
  if (tq_version() != TQ_VERSION_NUMBER) {
    fprintf(stderr, "consumer: header %d, library %d\n", TQ_VERSION_NUMBER, tq_version());
    return 1;
  }
  tq_handle *h = tq_init_ex(argv[1]);
  if (!h) {
    fprintf(stderr, "consumer: no daemon at %s\n", argv[1]);
    return 1;
  }
  uint32_t want = 0;
  sscanf(argv[2], "%u", &want);
  uint32_t got = 0;
  tq_error e = tq_set_uint(h, "net", 0, "mtu", want);
  if (e == TQ_ERR_NONE) e = tq_get_uint(h, "net", 0, "mtu", &got);
  tq_destroy(h);
  if (e != TQ_ERR_NONE || got != want) {
    fprintf(stderr, "consumer: %s, mtu %u instead of %u\n", tq_error_string(e), got, want);
    return 1;
  }
  printf("consumer: mtu %u\n", got);
  return 0;
}
