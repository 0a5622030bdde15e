// Tests of tqd's store: the answers to requests, locks, and the changes of a
// turn that a durable server commits or reverts. No sockets: requests go
// straight to the store.

#include <gtest/gtest.h>
#include <tq.h>

#include <cstring>
#include <string>
#include <vector>

#include "store.h"
#include "support/pdus.h"
#include "tqd.h"

namespace {

using tqd::Bytes;
using tqd::Cell;
using tqd::Effect;

constexpr uint64_t kConnA = 2, kConnB = 3;

// The builders of tests/support/pdus.h; every request carries cookie 77.
muxdx_pdu request(uint32_t kind, const char *table, uint32_t row = 0, const char *field = "") {
  muxdx_pdu p = tqtest::request(kind, table, row, field);
  p.cookie = 77;
  return p;
}

muxdx_pdu set_req(const char *table, uint32_t row, const char *field, int type, const Bytes &v) {
  muxdx_pdu p = tqtest::set_request(table, row, field, static_cast<uint16_t>(type), v);
  p.cookie = 77;
  return p;
}

muxdx_pdu flag_req(uint32_t kind, const char *table, uint8_t flag) {
  muxdx_pdu p = tqtest::flag_request(kind, table, flag);
  p.cookie = 77;
  return p;
}

Bytes int_bytes(int32_t v) {
  return tqtest::raw_bytes(v);
}

constexpr auto text = &tqtest::text_bytes;

class StoreTest : public ::testing::Test {
 protected:
  // Answers req from conn; returns the answer and keeps the effect.
  muxdx_pdu ask(const muxdx_pdu &req, uint64_t conn = kConnA) {
    muxdx_pdu rsp;
    store_.answer(conn, req, rsp, effect_);
    return rsp;
  }
  uint8_t set_mtu(uint32_t row, int32_t v, uint64_t conn = kConnA) {
    return ask(set_req("net", row, "mtu", TQ_TYPE_INT, int_bytes(v)), conn).result;
  }
  Bytes mtu(uint32_t row) { return store_.value(Cell{0, row, 1}); }

  tqd::Schema schema_ = tqd::builtin_schema();
  tqd::Store store_{schema_};
  Effect effect_;
};

// The checks of a set run in the order table, lock, row and field, type,
// length, encoding: each case fails two checks and must give the first.
TEST_F(StoreTest, ChecksOfASetRunInOrder) {
  ASSERT_EQ(ask(flag_req(MUXDX_PDU_LOCK, "sys", 1), kConnB).result, MUXDX_RES_OK);
  struct Case {
    const char *name;
    muxdx_pdu req;
    uint8_t result;
  };
  const Case cases[] = {
      {"table before lock", set_req("nope", 0, "name", TQ_TYPE_ASCII, text("x")),
       MUXDX_RES_NOT_FOUND},
      {"lock before field", set_req("sys", 0, "nope", TQ_TYPE_ASCII, text("x")), MUXDX_RES_ERROR},
      {"lock before row", set_req("sys", 5, "name", TQ_TYPE_ASCII, text("x")), MUXDX_RES_ERROR},
      {"row before type", set_req("net", 4, "mtu", TQ_TYPE_BOOL, Bytes{1}), MUXDX_RES_NOT_FOUND},
      {"field before type", set_req("net", 0, "nope", TQ_TYPE_BOOL, Bytes{1}), MUXDX_RES_NOT_FOUND},
      {"type before length", set_req("net", 0, "hostname", TQ_TYPE_STRING, Bytes(40, 'a')),
       MUXDX_RES_TYPE},
      {"length before encoding", set_req("net", 0, "hostname", TQ_TYPE_ASCII, Bytes(40, 1)),
       MUXDX_RES_TOO_LONG},
      {"encoding", set_req("net", 0, "hostname", TQ_TYPE_ASCII, Bytes(4, 1)), MUXDX_RES_ENCODING},
      {"set by number only", set_req("net", 0, "", TQ_TYPE_INT, int_bytes(1)), MUXDX_RES_NOT_FOUND},
  };
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    const muxdx_pdu rsp = ask(tc.req);
    EXPECT_EQ(rsp.kind, static_cast<uint32_t>(MUXDX_PDU_SET_RSP));
    EXPECT_EQ(rsp.cookie, 77u);
    EXPECT_EQ(rsp.result, tc.result);
    EXPECT_EQ(effect_.kind, Effect::kNone);
  }
  EXPECT_TRUE(store_.changes().empty());
}

TEST_F(StoreTest, AnswersCarryWhatTheirResultCarries) {
  muxdx_pdu get = request(MUXDX_PDU_GET, "net", 2);
  get.field_no = 3;  // hostname, by number
  muxdx_pdu rsp = ask(get);
  EXPECT_EQ(rsp.result, MUXDX_RES_OK);
  EXPECT_STREQ(rsp.field, "hostname");
  EXPECT_EQ(rsp.value_type, TQ_TYPE_ASCII);
  EXPECT_EQ(Bytes(rsp.value, rsp.value + rsp.value_len), text("eth2"));

  rsp = ask(request(MUXDX_PDU_INFO, "sys", 0, "loglevel"));
  EXPECT_EQ(rsp.value_type, TQ_TYPE_ENUM);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(rsp.value), rsp.value_len),
            "error,warning,info,debug");

  rsp = ask(flag_req(MUXDX_PDU_SUBSCRIBE, "sys", 1));
  EXPECT_EQ(effect_.kind, Effect::kSubscribe);
  EXPECT_EQ(effect_.cell.table, 1u);
  rsp = ask(flag_req(MUXDX_PDU_SUBSCRIBE, "sys", 0));
  EXPECT_EQ(effect_.kind, Effect::kUnsubscribe);
  rsp = ask(flag_req(MUXDX_PDU_SUBSCRIBE, "nope", 1));
  EXPECT_EQ(rsp.result, MUXDX_RES_NOT_FOUND);
  EXPECT_EQ(effect_.kind, Effect::kNone);

  const muxdx_pdu ntf = store_.notification(Cell{0, 3, 5});
  EXPECT_EQ(ntf.kind, static_cast<uint32_t>(MUXDX_PDU_NOTIFY));
  EXPECT_STREQ(ntf.table, "net");
  EXPECT_EQ(ntf.row, 3u);
  EXPECT_STREQ(ntf.field, "mode");
}

TEST_F(StoreTest, LocksEndWithTheirConnection) {
  ASSERT_EQ(ask(flag_req(MUXDX_PDU_LOCK, "net", 1)).result, MUXDX_RES_OK);
  EXPECT_EQ(ask(flag_req(MUXDX_PDU_LOCK, "net", 0), kConnB).result, MUXDX_RES_ERROR);
  EXPECT_EQ(set_mtu(0, 1, kConnB), MUXDX_RES_ERROR);
  EXPECT_EQ(set_mtu(0, 1, kConnA), MUXDX_RES_OK);
  store_.release_locks(kConnB);  // not the holder: nothing changes
  EXPECT_EQ(set_mtu(0, 2, kConnB), MUXDX_RES_ERROR);
  store_.release_locks(kConnA);
  EXPECT_EQ(set_mtu(0, 2, kConnB), MUXDX_RES_OK);
}

// A turn lists each changed cell once, in the order of its first change,
// and only while its value differs from the one it held before the turn.
TEST_F(StoreTest, ChangesOfATurn) {
  const Bytes mtu0 = mtu(0);
  EXPECT_EQ(set_mtu(0, 1500), MUXDX_RES_OK);  // the value held already
  EXPECT_EQ(effect_.kind, Effect::kSet);      // still a set to notify
  EXPECT_TRUE(store_.changes().empty());

  EXPECT_EQ(set_mtu(2, 9000), MUXDX_RES_OK);
  EXPECT_EQ(set_mtu(0, 1400), MUXDX_RES_OK);
  EXPECT_EQ(set_mtu(2, 9001), MUXDX_RES_OK);
  EXPECT_EQ(set_mtu(1, 1000), MUXDX_RES_OK);
  EXPECT_EQ(set_mtu(1, 1500), MUXDX_RES_OK);  // back to what it held
  EXPECT_EQ(store_.changes(), (std::vector<Cell>{{0, 2, 1}, {0, 0, 1}}));
  EXPECT_EQ(mtu(2), int_bytes(9001));

  store_.revert();
  EXPECT_TRUE(store_.changes().empty());
  EXPECT_EQ(mtu(0), mtu0);
  EXPECT_EQ(mtu(2), int_bytes(1500));
  const muxdx_pdu rsp = ask(request(MUXDX_PDU_GET, "net", 2, "mtu"));
  EXPECT_EQ(Bytes(rsp.value, rsp.value + rsp.value_len), int_bytes(1500));

  // After accept() the new values are what a later revert goes back to.
  EXPECT_EQ(set_mtu(0, 7), MUXDX_RES_OK);
  store_.accept();
  EXPECT_TRUE(store_.changes().empty());
  EXPECT_EQ(set_mtu(0, 8), MUXDX_RES_OK);
  store_.revert();
  EXPECT_EQ(mtu(0), int_bytes(7));
}

TEST_F(StoreTest, LoadedValuesAreNoChange) {
  store_.load(Cell{1, 0, 0}, text("loaded"));
  EXPECT_TRUE(store_.changes().empty());
  const muxdx_pdu rsp = ask(request(MUXDX_PDU_GET, "sys", 0, "name"));
  EXPECT_EQ(Bytes(rsp.value, rsp.value + rsp.value_len), text("loaded"));
  store_.revert();
  EXPECT_EQ(store_.value(Cell{1, 0, 0}), text("loaded"));
}

}  // namespace
