/*
 * Writes one integer field over a handle and reads it back.
 */
#include <stdio.h>
#include <tq.h>

int main(int argc, char **argv) {
  tq_handle *h = tq_init_ex(argc > 1 ? argv[1] : NULL); /* NULL: the default path */
  if (h == NULL) return 1;
  tq_error e = tq_set_uint(h, "net", 0, "mtu", 1400);
  uint32_t mtu = 0;
  /* Runs only if the set succeeded, so e keeps the first failure. */
  if (e == TQ_ERR_NONE) e = tq_get_uint(h, "net", 0, "mtu", &mtu);
  if (e == TQ_ERR_NONE)
    printf("mtu %u\n", (unsigned)mtu);
  else
    fprintf(stderr, "%s\n", tq_error_string(e));
  tq_destroy(h);
  return e == TQ_ERR_NONE ? 0 : 1;
}
