/*
 * stats.c - what a handle did and what it lost, read by the program.
 *
 * A process that watches itself reads its handle's counters after some
 * work: here a few gets, one of a field that does not exist, and one
 * subscription, then the counters, one per line.
 *
 *   stats [SOCKET]     (default: TQ_DEFAULT_SOCKET_PATH)
 *
 * It expects the sample table "net" that tqd serves by default.
 */
#include <stdio.h>
#include <tq.h>
#include <tq_stats.h>

static void print_counter(const char *name, uint64_t value) {
  printf("%-28s %llu\n", name, (unsigned long long)value);
}

int main(int argc, char **argv) {
  const char *path = argc > 1 ? argv[1] : NULL;
  tq_handle *h = tq_init_ex(path);
  if (!h) {
    fprintf(stderr, "stats: cannot connect to %s\n", path ? path : TQ_DEFAULT_SOCKET_PATH);
    return 1;
  }

  uint32_t mtu = 0;
  int answered = 0;
  for (uint32_t row = 0; row < 4; row++)
    if (tq_get_uint(h, "net", row, "mtu", &mtu) == TQ_ERR_NONE) answered++;
  /* An answer too: "Item not found" is the daemon's. */
  const char *missing = "no_such_field";
  (void)tq_get_uint(h, "net", 0, missing, &mtu);
  (void)tq_subscribe(h, "net", 1);

  tq_stats s;
  tq_stats_init(&s);
  tq_error e = tq_get_stats(h, &s);
  if (e != TQ_ERR_NONE) {
    fprintf(stderr, "stats: %s\n", tq_error_string(e));
    tq_destroy(h);
    return 1;
  }
  printf("%d of 4 gets answered with a value\n", answered);
  print_counter("requests_sent", s.requests_sent);
  print_counter("requests_answered", s.requests_answered);
  print_counter("requests_timed_out", s.requests_timed_out);
  print_counter("requests_shutdown", s.requests_shutdown);
  print_counter("notifications_delivered", s.notifications_delivered);
  print_counter("notifications_lost_full", s.notifications_lost_full);
  print_counter("notifications_lost_stopping", s.notifications_lost_stopping);
  print_counter("packets_unparsable", s.packets_unparsable);
  print_counter("packets_unmatched", s.packets_unmatched);
  print_counter("connections_lost", s.connections_lost);
  tq_destroy(h);

  /* Six requests went out and the daemon answered each. */
  if (s.requests_sent != 6 || s.requests_answered != 6) {
    fprintf(stderr, "stats: expected 6 requests sent and answered\n");
    return 1;
  }
  return 0;
}
