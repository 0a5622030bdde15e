// pdus.h - builders of muxdx records and raw packets, and a table of sample
// PDUs of every kind, shared by the tests, the fuzzers (their seeds) and the
// benchmarks.
//
//   muxdx_pdu req = tqtest::request(MUXDX_PDU_GET, "net", 1, "mtu");
//   muxdx_pdu rsp = tqtest::value_response(req, TQ_TYPE_INT, tqtest::raw_bytes(1500u));
//   tqtest::Bytes wire = tqtest::encode(rsp);
//
// Every builder starts from a zero-filled record, so fields it does not
// name are 0 / empty. Texts longer than the record holds are cut to 63
// characters. Needs only tq.h (for the codec) and the C++ standard library.
#ifndef TQ_TESTS_SUPPORT_PDUS_H
#define TQ_TESTS_SUPPORT_PDUS_H

#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tq.h"

namespace tqtest {

using Bytes = std::vector<uint8_t>;

// ---- records ----------------------------------------------------------------

// The encoding of pdu; empty when the encoder refuses it.
inline Bytes encode(const muxdx_pdu &pdu) {
  Bytes out(MUXDX_MAX_PDU_LEN + 64);
  const int n = muxdx_encode_pdu(out.data(), static_cast<uint32_t>(out.size()), &pdu);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// A zero-filled record of the given kind.
inline muxdx_pdu make_pdu(uint32_t kind) {
  muxdx_pdu p;
  memset(&p, 0, sizeof p);
  p.kind = kind;
  return p;
}

// A record naming table, row and field (any kind; cookie 0).
inline muxdx_pdu request(uint32_t kind, const char *table, uint32_t row = 0,
                         const char *field = "") {
  muxdx_pdu p = make_pdu(kind);
  snprintf(p.table, sizeof p.table, "%s", table);
  p.row = row;
  snprintf(p.field, sizeof p.field, "%s", field);
  return p;
}

// A request that names its field by number (the field text stays empty).
inline muxdx_pdu request_by_number(uint32_t kind, const char *table, uint32_t row, uint8_t no) {
  muxdx_pdu p = request(kind, table, row);
  p.field_no = no;
  return p;
}

// A set request with a value of the given type (at most 256 bytes used).
inline muxdx_pdu set_request(const char *table, uint32_t row, const char *field, uint16_t type,
                             const Bytes &value) {
  muxdx_pdu p = request(MUXDX_PDU_SET, table, row, field);
  p.value_type = type;
  p.value_len =
      static_cast<uint16_t>(value.size() < sizeof p.value ? value.size() : sizeof p.value);
  if (p.value_len > 0) memcpy(p.value, value.data(), p.value_len);
  return p;
}

// A subscribe or lock request with its on/off flag.
inline muxdx_pdu flag_request(uint32_t kind, const char *table, uint8_t flag) {
  muxdx_pdu p = request(kind, table);
  p.flag = flag;
  return p;
}

// The response skeleton for a request: kind + 1, the request's cookie,
// table, row and field, and the given result code.
inline muxdx_pdu response_to(const muxdx_pdu &req, uint8_t result) {
  muxdx_pdu p = make_pdu(req.kind + 1);
  p.cookie = req.cookie;
  p.result = result;
  memcpy(p.table, req.table, sizeof p.table);
  memcpy(p.field, req.field, sizeof p.field);
  p.row = req.row;
  return p;
}

// A successful response to req carrying a value of the given type.
inline muxdx_pdu value_response(const muxdx_pdu &req, uint16_t type, const Bytes &value) {
  muxdx_pdu p = response_to(req, MUXDX_RES_OK);
  p.value_type = type;
  p.value_len =
      static_cast<uint16_t>(value.size() < sizeof p.value ? value.size() : sizeof p.value);
  if (p.value_len > 0) memcpy(p.value, value.data(), p.value_len);
  return p;
}

// A successful get answer carrying the 4-byte integer v.
inline muxdx_pdu int_response(const muxdx_pdu &req, uint32_t v) {
  muxdx_pdu p = response_to(req, MUXDX_RES_OK);
  p.value_type = TQ_TYPE_INT;
  p.value_len = 4;
  memcpy(p.value, &v, 4);
  return p;
}

// A notification (table, row, field).
inline muxdx_pdu notify_pdu(const char *table, uint32_t row, const char *field) {
  return request(MUXDX_PDU_NOTIFY, table, row, field);
}

// ---- raw bytes ----------------------------------------------------------------

// The bytes of v as they lie in memory (host order).
template <typename T>
Bytes raw_bytes(T v) {
  Bytes b(sizeof v);
  memcpy(b.data(), &v, sizeof v);
  return b;
}

// The characters of s, without its NUL.
inline Bytes text_bytes(const char *s) {
  return Bytes(s, s + strlen(s));
}

// Big-endian forms, as items carry numbers.
inline Bytes be16(uint16_t v) {
  return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}
inline Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Appends one item: tag, 16-bit big-endian length, value. The length is
// the value's size cut to 16 bits, so an item that claims less than
// follows is one call away: put_item(out, tag, v) then out.resize(...).
inline void put_item(Bytes &out, uint8_t tag, const Bytes &value) {
  out.push_back(tag);
  const Bytes len = be16(static_cast<uint16_t>(value.size()));
  out.insert(out.end(), len.begin(), len.end());
  out.insert(out.end(), value.begin(), value.end());
}

// ---- samples ------------------------------------------------------------------

// The get request of "net"[1].mtu with the given cookie.
inline muxdx_pdu sample_get(uint32_t cookie = 12) {
  muxdx_pdu p = request(MUXDX_PDU_GET, "net", 1, "mtu");
  p.cookie = cookie;
  return p;
}

// Its answer: the 4-byte integer 1500.
inline muxdx_pdu sample_get_response(uint32_t cookie = 12) {
  return int_response(sample_get(cookie), 1500);
}

struct SamplePdu {
  const char *name;  // short, usable as a file name
  muxdx_pdu pdu;
};

// Valid PDUs of every kind, each with the items its kind carries: by name
// and by number, every result class, values of fixed and text types, both
// flag values, a notification without a row.
inline std::vector<SamplePdu> sample_pdus() {
  std::vector<SamplePdu> v;
  auto with_cookie = [](muxdx_pdu p, uint32_t cookie) {
    p.cookie = cookie;
    return p;
  };
  const muxdx_pdu info = with_cookie(request(MUXDX_PDU_INFO, "net", 1, "mtu"), 7);
  const muxdx_pdu info_no = with_cookie(request_by_number(MUXDX_PDU_INFO, "net", 0, 3), 9);
  muxdx_pdu info_enum = value_response(info, TQ_TYPE_ENUM, text_bytes("off,on,auto"));
  muxdx_pdu info_int = response_to(info, MUXDX_RES_OK);
  info_int.value_type = TQ_TYPE_INT;
  info_int.value_len = 4;
  const muxdx_pdu set_text =
      with_cookie(set_request("sys", 0, "name", TQ_TYPE_STRING, text_bytes("router")), 0x10000);
  const muxdx_pdu set_mac = with_cookie(
      set_request("net", 2, "mac", TQ_TYPE_MAC, Bytes{0x02, 0x00, 0x5e, 0x10, 0x00, 0x01}), 14);
  const muxdx_pdu subscribe = with_cookie(flag_request(MUXDX_PDU_SUBSCRIBE, "net", 1), 16);
  const muxdx_pdu lock = with_cookie(flag_request(MUXDX_PDU_LOCK, "sys", 1), 18);

  v.push_back({"info", info});
  v.push_back({"info-by-number", info_no});
  v.push_back({"info-rsp-enum", info_enum});
  v.push_back({"info-rsp-int", info_int});
  v.push_back({"info-rsp-not-found", response_to(info_no, MUXDX_RES_NOT_FOUND)});
  v.push_back({"get", sample_get()});
  v.push_back({"get-by-number", with_cookie(request_by_number(MUXDX_PDU_GET, "net", 1, 2), 20)});
  v.push_back({"get-rsp-int", sample_get_response()});
  v.push_back(
      {"get-rsp-string", value_response(with_cookie(request(MUXDX_PDU_GET, "sys", 0, "name"), 22),
                                        TQ_TYPE_STRING, text_bytes("router"))});
  v.push_back(
      {"get-rsp-ipv6", value_response(with_cookie(request(MUXDX_PDU_GET, "net", 3, "addr6"), 24),
                                      TQ_TYPE_IPV6, Bytes(16, 0xfe))});
  v.push_back({"get-rsp-type", response_to(sample_get(26), MUXDX_RES_TYPE)});
  v.push_back({"set-string", set_text});
  v.push_back({"set-mac", set_mac});
  v.push_back({"set-rsp", response_to(set_text, MUXDX_RES_OK)});
  v.push_back({"set-rsp-too-long", response_to(set_mac, MUXDX_RES_TOO_LONG)});
  v.push_back({"subscribe", subscribe});
  v.push_back({"unsubscribe", with_cookie(flag_request(MUXDX_PDU_SUBSCRIBE, "net", 0), 28)});
  v.push_back({"subscribe-rsp", response_to(subscribe, MUXDX_RES_OK)});
  v.push_back({"lock", lock});
  v.push_back({"lock-rsp-error", response_to(lock, MUXDX_RES_ERROR)});
  v.push_back({"notify", notify_pdu("net", 1, "mtu")});
  v.push_back({"notify-table-only", notify_pdu("sys", 0, "")});
  return v;
}

}  // namespace tqtest

#endif  // TQ_TESTS_SUPPORT_PDUS_H
