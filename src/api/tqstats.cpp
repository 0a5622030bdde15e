// tqstats.cpp - the counters of a blocking handle: tq_stats_init and
// tq_get_stats. The engine, the dispatcher and the request frame count into
// the handle's tq_counters (base/tqcount_int.h); this copies them out into
// the caller's record, as much of it as the caller's size holds.

#include "tq_stats.h"

#include <stddef.h>
#include <string.h>

#include "api/tqapi_int.h"
#include "base/tqcount_int.h"

namespace {

struct Member {
  size_t offset;                   // in tq_stats
  uint64_t tq_counters::*counter;  // in the handle
};

// Every counter a blocking handle keeps; the others stay 0.
constexpr Member kMembers[] = {
    {offsetof(tq_stats, requests_sent), &tq_counters::requests_sent},
    {offsetof(tq_stats, requests_answered), &tq_counters::requests_answered},
    {offsetof(tq_stats, requests_timed_out), &tq_counters::requests_timed_out},
    {offsetof(tq_stats, requests_shutdown), &tq_counters::requests_shutdown},
    {offsetof(tq_stats, notifications_delivered), &tq_counters::notifications_delivered},
    {offsetof(tq_stats, notifications_lost_full), &tq_counters::notifications_lost_full},
    {offsetof(tq_stats, notifications_lost_stopping), &tq_counters::notifications_lost_stopping},
    {offsetof(tq_stats, packets_unparsable), &tq_counters::packets_unparsable},
    {offsetof(tq_stats, packets_unmatched), &tq_counters::packets_unmatched},
    {offsetof(tq_stats, connections_lost), &tq_counters::connections_lost},
};

// The members before the counters: size and reserved.
constexpr size_t kHead = offsetof(tq_stats, requests_sent);

}  // namespace

extern "C" {

void tq_stats_init(tq_stats *s) {
  if (s == nullptr) return;
  memset(s, 0, sizeof *s);
  s->size = sizeof *s;
}

tq_error tq_get_stats(tq_handle *h, tq_stats *s) {
  if (tq_handle_check(h) == nullptr || s == nullptr || s->size < kHead) return TQ_ERR_INVALID;
  // What fits in the caller's record; a longer record of a newer program
  // keeps its members beyond ours as they were.
  const size_t size = s->size < sizeof(tq_stats) ? s->size : sizeof(tq_stats);
  unsigned char *out = reinterpret_cast<unsigned char *>(s);
  const uint64_t zero = 0;
  for (size_t at = kHead; at + sizeof(uint64_t) <= size; at += sizeof(uint64_t))
    memcpy(out + at, &zero, sizeof zero);
  s->reserved = 0;
  for (const Member &m : kMembers) {
    if (m.offset + sizeof(uint64_t) > size) continue;
    const uint64_t v = tqcount::load(&h->counters, m.counter);
    memcpy(out + m.offset, &v, sizeof v);
  }
  return TQ_ERR_NONE;
}

}  // extern "C"
