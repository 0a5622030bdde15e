/* Checks that an installed libtq links and runs: status texts, and a
 * connect to a socket path where nothing listens. */
#include <stdio.h>
#include <string.h>
#include <tq.h>

int main(int argc, char **argv) {
  const char *missing = argc > 1 ? argv[1] : "/nonexistent/tq-consumer/sock";
  if (strcmp(tq_error_string(TQ_ERR_NOT_FOUND), "Item not found") != 0) {
    fprintf(stderr, "consumer: unexpected status text\n");
    return 1;
  }
  tq_handle *h = tq_init_ex(missing);
  if (h) {
    fprintf(stderr, "consumer: connected to %s, where nothing should listen\n", missing);
    tq_destroy(h);
    return 1;
  }
  puts("consumer: ok");
  return 0;
}
