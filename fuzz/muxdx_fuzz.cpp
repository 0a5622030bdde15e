// libFuzzer target: muxdx_parse_pdu on arbitrary bytes, and for every input
// that parses as a valid PDU, the round trip through muxdx_encode_pdu.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tq.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

bool same_text(const char *a, const char *b) {
  return strcmp(a, b) == 0;
}

// Compares the fields that the items of the kind carry.
void check_carried(const muxdx_pdu &in, const muxdx_pdu &out) {
  check(out.kind == in.kind);
  switch (in.kind) {
    case MUXDX_PDU_INFO:
    case MUXDX_PDU_GET:
      check(same_text(in.table, out.table) && in.cookie == out.cookie && in.row == out.row);
      check(same_text(in.field, out.field));
      if (in.field[0] == '\0') check(in.field_no == out.field_no);
      break;
    case MUXDX_PDU_INFO_RSP:
      check(in.result == out.result && in.cookie == out.cookie && in.row == out.row);
      check(same_text(in.table, out.table) && same_text(in.field, out.field));
      check(in.value_type == out.value_type && in.value_len == out.value_len);
      if (in.value_type == TQ_TYPE_ENUM) check(memcmp(in.value, out.value, in.value_len) == 0);
      break;
    case MUXDX_PDU_GET_RSP:
    case MUXDX_PDU_SET:
    case MUXDX_PDU_SET_RSP:
      check(in.result == out.result || in.kind == MUXDX_PDU_SET);
      check(same_text(in.table, out.table) && same_text(in.field, out.field));
      check(in.cookie == out.cookie && in.row == out.row);
      if (in.kind != MUXDX_PDU_SET_RSP) check(in.value_type == out.value_type);
      check(in.value_len == out.value_len && memcmp(in.value, out.value, in.value_len) == 0);
      break;
    case MUXDX_PDU_SUBSCRIBE:
    case MUXDX_PDU_LOCK:
      check(same_text(in.table, out.table) && in.cookie == out.cookie);
      check(out.flag == (in.flag != 0 ? 1 : 0));
      break;
    case MUXDX_PDU_SUBSCRIBE_RSP:
      check(in.result == out.result && same_text(in.table, out.table) && in.cookie == out.cookie);
      break;
    case MUXDX_PDU_LOCK_RSP:
      check(in.cookie == out.cookie && in.result == out.result);
      break;
    case MUXDX_PDU_NOTIFY:
      check(same_text(in.table, out.table) && in.row == out.row && same_text(in.field, out.field));
      break;
    default:
      check(false);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  muxdx_pdu in;
  const int rc = muxdx_parse_pdu(data, static_cast<uint32_t>(size), &in);
  check(rc == 0 || rc == -1 || rc == -3 || rc == -8 || rc == -10);
  // Every parsed record keeps the invariants.
  check(memchr(in.table, 0, sizeof in.table) != nullptr);
  check(memchr(in.field, 0, sizeof in.field) != nullptr);
  if (rc != 0) return 0;
  check(in.kind < MUXDX_PDU_KINDS);
  // An L item may set value_len beyond the 256 bytes of value; such a
  // record is outside what the encoder accepts.
  if (in.value_len > MUXDX_VALUE_SIZE) return 0;

  uint8_t buf[MUXDX_MAX_PDU_LEN];
  const int n = muxdx_encode_pdu(buf, sizeof buf, &in);
  check(n > 0 && n <= MUXDX_MAX_PDU_LEN);
  muxdx_pdu out;
  memset(&out, 0xA5, sizeof out);
  const int rc2 = muxdx_parse_pdu(buf, static_cast<uint32_t>(n), &out);
  check(rc2 == 0);
  check_carried(in, out);
  return 0;
}
