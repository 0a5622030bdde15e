// Sizes and field offsets of the public records, as tq.h lays them out with
// 4-byte addresses (32-bit targets) and with 8-byte ones (64-bit targets).
// A record that changes its layout breaks every program built against an
// older header, and the notification pipe carries tqntf_msg whole.
#include <gtest/gtest.h>

#include <cstddef>

#include "tq.h"
#include "tq_stats.h"

namespace {

struct Layout {
  const char *what;
  size_t actual;
  size_t at32;  // with 4-byte addresses
  size_t at64;  // with 8-byte addresses
};

#define TQ_OFF(type, member) #type "." #member, offsetof(type, member)
#define TQ_SIZE(type) "sizeof " #type, sizeof(type)
// A type name cannot stand in parentheses here.
// NOLINTNEXTLINE(bugprone-macro-parentheses)
#define TQ_ARRAY(type, member) "sizeof " #type "." #member, sizeof(type{}.member)

const Layout kLayouts[] = {
    {TQ_SIZE(tq_atomic), 4, 4},
    {TQ_SIZE(tq_refcnt), 12, 24},
    {TQ_OFF(tq_refcnt, release), 4, 8},
    {TQ_OFF(tq_refcnt, release_arg), 8, 16},
    {TQ_SIZE(sortedSet), 16, 24},
    {TQ_OFF(sortedSet, count), 4, 4},
    {TQ_OFF(sortedSet, items), 8, 8},
    {TQ_OFF(sortedSet, compare), 12, 16},
    {TQ_SIZE(muxdx_pdu), 404, 404},
    {TQ_OFF(muxdx_pdu, kind), 0, 0},
    {TQ_OFF(muxdx_pdu, table), 4, 4},
    {TQ_OFF(muxdx_pdu, row), 68, 68},
    {TQ_OFF(muxdx_pdu, field), 72, 72},
    {TQ_OFF(muxdx_pdu, cookie), 136, 136},
    {TQ_OFF(muxdx_pdu, field_no), 140, 140},
    {TQ_OFF(muxdx_pdu, result), 141, 141},
    {TQ_OFF(muxdx_pdu, value_type), 142, 142},
    {TQ_OFF(muxdx_pdu, flag), 144, 144},
    {TQ_OFF(muxdx_pdu, value_len), 146, 146},
    {TQ_OFF(muxdx_pdu, value), 148, 148},
    {TQ_SIZE(tq_transaction), 20, 32},
    {TQ_OFF(tq_transaction, rsp_kind), 4, 4},
    {TQ_OFF(tq_transaction, deadline), 8, 8},
    {TQ_OFF(tq_transaction, complete_fn), 12, 16},
    {TQ_OFF(tq_transaction, complete_arg), 16, 24},
    {TQ_SIZE(tqtrans_cmd), 8, 16},
    {TQ_OFF(tqtrans_cmd, trans), 4, 8},
    {TQ_ARRAY(muxdx_pdu, table), 64, 64},
    {TQ_ARRAY(muxdx_pdu, field), 64, 64},
    {TQ_ARRAY(muxdx_pdu, value), 256, 256},
    {TQ_SIZE(tqntf_msg), 136, 136},
    {TQ_ARRAY(tqntf_msg, ntf.table), 64, 64},
    {TQ_ARRAY(tqntf_msg, ntf.field), 64, 64},
    {TQ_OFF(tqntf_msg, ntf.table), 4, 4},
    {TQ_OFF(tqntf_msg, ntf.row), 68, 68},
    {TQ_OFF(tqntf_msg, ntf.field), 72, 72},
    {TQ_OFF(tqntf_msg, set_cb.fn), 4, 8},
    {TQ_OFF(tqntf_msg, set_cb.arg), 8, 16},
    {TQ_OFF(tqntf_msg, sync.fn), 4, 8},
    {TQ_OFF(tqntf_msg, sync.arg), 8, 16},
    // Counters are 8-byte aligned on every target; the record only grows.
    {TQ_SIZE(tq_stats), 104, 104},
    {TQ_OFF(tq_stats, reserved), 4, 4},
    {TQ_OFF(tq_stats, requests_sent), 8, 8},
    {TQ_OFF(tq_stats, requests_shutdown), 40, 40},
    {TQ_OFF(tq_stats, packets_unparsable), 72, 72},
    {TQ_OFF(tq_stats, reconnects), 96, 96},
};

TEST(Layout, PublicRecordsMatchTheHeader) {
  static_assert(sizeof(void *) == 4 || sizeof(void *) == 8, "a 32- or a 64-bit target");
  const bool narrow = sizeof(void *) == 4;
  for (const Layout &l : kLayouts) {
    EXPECT_EQ(l.actual, narrow ? l.at32 : l.at64)
        << l.what << " with " << sizeof(void *) << "-byte addresses";
  }
}

}  // namespace
