// seeds.h - the seed corpus of the fuzz targets, built from the sample PDUs
// of tests/support/pdus.h plus hand-made edge inputs.
//
// fuzz/corpus/<target>/<name> holds exactly these inputs; the regression
// test (tests/fuzz_regression_test.cpp) checks that, feeds every one of
// them to its target, and rewrites the directory when TQ_WRITE_FUZZ_SEEDS
// is set (see fuzz/README.md). Needs tq.h and the C++ standard library.
#ifndef TQ_FUZZ_SEEDS_H
#define TQ_FUZZ_SEEDS_H

#include <cstdint>
#include <string>
#include <vector>

#include "support/pdus.h"
#include "tq.h"

namespace tqfuzz {

using tqtest::Bytes;

struct Seed {
  std::string name;  // file name in the corpus directory
  Bytes bytes;
};

// ---- muxdx_fuzz: one packet per input --------------------------------------

// Every sample PDU, then packets at the edges of the parse rules.
inline std::vector<Seed> muxdx_seeds() {
  using tqtest::put_item;
  std::vector<Seed> v;
  for (const tqtest::SamplePdu &s : tqtest::sample_pdus())
    v.push_back({s.name, tqtest::encode(s.pdu)});

  auto packet = [](uint8_t lead) { return Bytes{lead}; };
  Bytes b;
  v.push_back({"edge-empty", {}});
  v.push_back({"edge-lead-only", packet('G')});
  v.push_back({"edge-unknown-lead", packet('Z')});

  b = tqtest::encode(tqtest::sample_get());  // a 64-byte table name: no room for its NUL
  put_item(b, 'T', Bytes(64, 't'));
  v.push_back({"edge-table-64", b});

  b = packet('g');  // a value item over the 256 bytes of the record
  put_item(b, 'R', {0});
  put_item(b, 'C', {12});
  put_item(b, 'T', tqtest::text_bytes("net"));
  put_item(b, 'Y', {TQ_TYPE_STRING});
  put_item(b, 'V', Bytes(257, 'v'));
  v.push_back({"edge-value-257", b});

  b = packet('i');  // a length item far beyond any value
  put_item(b, 'R', {0});
  put_item(b, 'C', {7});
  put_item(b, 'T', tqtest::text_bytes("net"));
  put_item(b, 'F', tqtest::text_bytes("mtu"));
  put_item(b, 'Y', {TQ_TYPE_STRING});
  put_item(b, 'L', {0xff, 0xff});
  v.push_back({"edge-length-65535", b});

  b = tqtest::encode(tqtest::sample_get());  // the last item claims more than follows
  b.push_back('F');
  b.push_back(0x01);
  b.push_back(0x00);
  b.push_back('x');
  v.push_back({"edge-item-past-end", b});

  b = packet('G');  // a number of five bytes, and one of none
  put_item(b, 'T', tqtest::text_bytes("net"));
  put_item(b, 'C', {1, 2, 3, 4, 5});
  put_item(b, 'X', {});
  v.push_back({"edge-number-widths", b});

  b = tqtest::encode(tqtest::sample_get());  // an unknown item and a repeated one
  put_item(b, 'Q', {1, 2, 3});
  put_item(b, 'T', tqtest::text_bytes("sys"));
  v.push_back({"edge-unknown-and-repeated-items", b});
  return v;
}

// ---- rx_fuzz: a script for the daemon of one handle -------------------------

// Writes the scripts rx_fuzz reads: each step is one opcode byte (its value
// modulo 9 picks the step, its high bits the variant) and its arguments,
// as LLVMFuzzerTestOneInput in rx_fuzz.cpp takes them.
class Script {
 public:
  // A call on its own thread: which % 10 picks get_uint, get_string,
  // get_mac, get_ipv6, get_int64, get_fieldinfo, get_fieldinfo_byindex,
  // set_string, lock_table, subscribe.
  Script &call(uint8_t which, uint8_t bufsize = 64, uint8_t row = 1) {
    b_.insert(b_.end(), {0, which, bufsize, row});
    return *this;
  }
  // An answer to call number `index` (0 first): its kind and cookie, the
  // given result, type and value, table "t" and field "f".
  Script &answer(uint8_t index, uint8_t result, uint8_t type, const Bytes &value) {
    b_.insert(b_.end(), {2, index, 0x42, result, type, 1, 1, 1, 't', 'f'});
    const Bytes len = tqtest::be16(static_cast<uint16_t>(value.size()));
    b_.insert(b_.end(), len.begin(), len.end());
    b_.insert(b_.end(), value.begin(), value.end());
    return *this;
  }
  // A response of any kind and cookie (answers nobody, or by chance).
  Script &stray(uint8_t kind, uint32_t cookie) {
    const Bytes c = tqtest::be32(cookie);
    b_.insert(b_.end(), {0x80, 0x00, kind});
    b_.insert(b_.end(), c.begin(), c.end());
    b_.insert(b_.end(), {0, 0, 0, 0, 0, 0});
    return *this;
  }
  // One packet of 1 to 256 bytes, sent as it stands.
  Script &raw(const Bytes &packet) {
    b_.push_back(4);
    b_.push_back(static_cast<uint8_t>(packet.size() - 1));
    b_.insert(b_.end(), packet.begin(), packet.end());
    return *this;
  }
  // A notification whose names are `table` and `field` of the given
  // lengths (up to 99), with a row item.
  Script &notify(uint8_t table_len, uint8_t field_len) {
    b_.push_back(0x17);
    b_.push_back(table_len);
    b_.insert(b_.end(), table_len, 'n');
    b_.insert(b_.end(), {0, 7});
    b_.push_back(field_len);
    b_.insert(b_.end(), field_len, 'f');
    return *this;
  }
  // A packet of 32704 + extra bytes (extra < 4096): an answer to call
  // `index`, then one filler item to the end. Past 32768 bytes the
  // client's receive cuts the packet inside the filler.
  Script &long_answer(uint8_t index, uint16_t extra) {
    b_.insert(b_.end(), {0x60, index, 0x42, 0, TQ_TYPE_INT, 1, 1, 1, 't', 'f', 0, 4, 1, 0, 0, 0});
    const Bytes e = tqtest::be16(extra);
    b_.insert(b_.end(), e.begin(), e.end());
    return *this;
  }
  Script &subscriber(bool on) {
    b_.push_back(on ? 0x10 : 0x07);
    return *this;
  }
  Script &destroy() {
    b_.push_back(0x11);
    return *this;
  }
  Script &end() {
    b_.push_back(0x08);
    return *this;
  }
  const Bytes &bytes() const { return b_; }

 private:
  Bytes b_;
};

inline std::vector<Seed> rx_seeds() {
  const Bytes int4 = tqtest::raw_bytes<uint32_t>(1500);
  std::vector<Seed> v;
  v.push_back({"get-answered", Script().call(0).answer(0, 0, TQ_TYPE_INT, int4).end().bytes()});

  Script each;  // every kind of call, each answered with its own type
  const struct {
    uint8_t type;
    Bytes value;
  } answers[] = {
      {TQ_TYPE_INT, int4},
      {TQ_TYPE_STRING, tqtest::text_bytes("router")},
      {TQ_TYPE_MAC, Bytes(6, 0x02)},
      {TQ_TYPE_IPV6, Bytes(16, 0xfe)},
      {TQ_TYPE_INT64, Bytes(8, 0x01)},
      {TQ_TYPE_ENUM, tqtest::text_bytes("off,on")},
      {TQ_TYPE_INT, {}},
      {TQ_TYPE_STRING, {}},
      {0, {}},
      {0, {}},
  };
  for (uint8_t i = 0; i < 10; ++i) each.call(i, 200, i);
  for (uint8_t i = 10; i-- > 0;) each.answer(i, 0, answers[i].type, answers[i].value);
  v.push_back({"every-call-answered", each.end().bytes()});

  v.push_back({"error-results", Script()
                                    .call(0)
                                    .call(5)
                                    .call(8)
                                    .answer(0, MUXDX_RES_NOT_FOUND, 0, {})
                                    .answer(1, MUXDX_RES_TYPE, 0, {})
                                    .answer(2, MUXDX_RES_ERROR, 0, {})
                                    .end()
                                    .bytes()});
  v.push_back({"wrong-type-and-size", Script()
                                          .call(0)
                                          .call(1, 3)
                                          .answer(0, 0, TQ_TYPE_STRING, Bytes(4, 'x'))
                                          .answer(1, 0, TQ_TYPE_STRING, Bytes(200, 'y'))
                                          .end()
                                          .bytes()});

  Script samples;  // every sample PDU as a raw packet, a call waiting
  samples.subscriber(true).call(0);
  for (const tqtest::SamplePdu &s : tqtest::sample_pdus()) samples.raw(tqtest::encode(s.pdu));
  v.push_back({"sample-packets", samples.answer(0, 0, TQ_TYPE_INT, int4).end().bytes()});

  v.push_back({"stray-and-duplicate", Script()
                                          .call(0)
                                          .stray(MUXDX_PDU_GET_RSP, 0xffffffffu)
                                          .stray(MUXDX_PDU_NOTIFY, 0)
                                          .answer(0, 0, TQ_TYPE_INT, int4)
                                          .answer(0, 0, TQ_TYPE_INT, int4)
                                          .end()
                                          .bytes()});
  v.push_back({"long-notification-names",
               Script().subscriber(true).notify(63, 63).notify(64, 99).notify(0, 0).end().bytes()});
  v.push_back({"oversized-answer", Script().call(0).long_answer(0, 4095).end().bytes()});
  v.push_back({"destroy-while-waiting",
               Script().subscriber(true).call(0).call(8).notify(3, 3).destroy().bytes()});
  v.push_back({"garbage", Script()
                              .call(0)
                              .raw({'g'})
                              .raw({'g', 'V', 0xff, 0xff})
                              .raw(Bytes(200, 0))
                              .answer(0, 0, TQ_TYPE_INT, int4)
                              .end()
                              .bytes()});
  return v;
}

// ---- async_rx_fuzz: a script for an event-loop handle and its daemon -------

// Each script starts with the in-flight limit byte, then steps of one
// opcode byte and its arguments, as LLVMFuzzerTestOneInput in
// async_rx_fuzz.cpp reads them (op % 12: 0 get, 1 set, 2 field information,
// 3 subscribe or lock, 4 watch, 5 cancel, 6 unwatch, 7 and 8 answer, 9
// notify, 10 raw bytes, 11 close when the high nibble is full).
inline std::vector<Seed> async_seeds() {
  return {
      {"get_answered", {2, 0x00, 0x00, 0x07, 0x00, 0x00, 0x01, 'x'}},
      {"set_rejected", {2, 0x01, 0x02, 'a', 'b', 0x00, 0x07, 0x00, 0x10, 0x05, 0x00}},
      {"fieldinfo_by_number_named", {2, 0x0e, 0x03, 0x07, 0x00, 0x00, 0x05, 0x00}},
      {"watch_notify_unwatch", {2, 0x10, 0x00, 0x15, 0x00, 0x06, 0x00}},
      {"cancel_in_flight", {1, 0x00, 0x00, 0x00, 0x01, 0x05, 0x00, 0x07, 0x00, 0x00, 0x00}},
      {"garbage_then_close", {2, 0x00, 0x00, 0x0a, 0x03, 0xff, 0x00, 0x41, 0x42, 0x43, 0x44, 0xfb}},
      {"stray_cookie", {2, 0x00, 0x00, 0x07, 0x00, 0x05, 0xde, 0xad, 0xbe, 0xef, 0x00}},
      {"length_item_past_the_value",
       {2, 0x00, 0x00, 0x07, 0x00, 0xc0, 0x03, 'a', 'b', 'c', 'd', 0x00, 0x00, 0xff, 0xff}},
      {"subscribe_and_lock_one_in_flight",
       {0, 0x03, 0x0f, 0x07, 0x00, 0x00, 0x00, 0x07, 0x01, 0x00, 0x00}},
  };
}

struct Target {
  const char *name;  // fuzz/<name>.cpp, fuzz/corpus/<name>/
  std::vector<Seed> (*seeds)();
};

inline const std::vector<Target> &targets() {
  static const std::vector<Target> t = {
      {"async_rx_fuzz", async_seeds}, {"muxdx_fuzz", muxdx_seeds}, {"rx_fuzz", rx_seeds}};
  return t;
}

}  // namespace tqfuzz

#endif  // TQ_FUZZ_SEEDS_H
