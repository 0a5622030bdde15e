// muxdx codec: the PDU record to and from its tag-length-value encoding.
//
// A PDU is a lead byte naming its kind followed by items (tag, 16-bit
// big-endian length, value). The primitives work on a cursor and an end
// pointer; end + 1 marks an overrun and carries through a chain of calls.
// Cursors are compared and advanced through their integer addresses so that
// the overrun mark never needs pointer arithmetic beyond the buffer.

#include <cstdint>
#include <cstring>

#include "tq.h"

namespace {

// Cursor arithmetic goes through integers, so a mark past the buffer can be formed and compared
// without being treated as a pointer into it.
inline uintptr_t addr(const void *p) {
  return reinterpret_cast<uintptr_t>(p);
}

template <class T>
inline T *overrun(T *end) {
  // The overrun mark: one past end, formed from the address.
  return reinterpret_cast<T *>(addr(end) + 1);  // NOLINT(performance-no-int-to-ptr)
}

// A cursor equal to end is neither before nor beyond it. A buffer filled or read to its last byte
// therefore counts as success, and only a cursor past end is an overrun.
inline bool before(const void *cursor, const void *end) {
  return addr(cursor) < addr(end);
}
inline bool beyond(const void *cursor, const void *end) {
  return addr(cursor) > addr(end);
}

// Bytes between cursor and end; 0 when the cursor is at or past end.
inline uintptr_t room(const void *cursor, const void *end) {
  // Without the test, a cursor at end + 1 would make the unsigned subtraction wrap to a huge
  // number, and the length checks built on room would pass.
  return before(cursor, end) ? addr(end) - addr(cursor) : 0;
}

// Indexed by the kind value, so the order here must stay that of the MUXDX_PDU_ constants: the
// encoder takes kLead[kind] and kind_of returns the index as the kind.
constexpr uint8_t kLead[MUXDX_PDU_KINDS] = {'I', 'i', 'G', 'g', 'S', 's', 'R', 'r', 'L', 'l', 'N'};

// Lies outside the indexes 0 to 10 that kind_of can return, so it cannot be mistaken for a kind.
constexpr uint8_t kNoKind = 0xFF;

// The kind whose lead byte is lead, kNoKind for none: a look through the
// eleven leads, where a table by byte would take 256 bytes.
inline uint8_t kind_of(uint8_t lead) {
  for (uint8_t k = 0; k < MUXDX_PDU_KINDS; ++k) {
    if (kLead[k] == lead) return k;
  }
  return kNoKind;
}

// Bits of the tags noted as seen during a parse.
enum : uint32_t {
  // Cookie and row have no bit: a PDU without them still parses, and the cleared record leaves
  // them 0. A repeated tag sets its bit again without harm, and the later value replaces the
  // earlier one.
  kSeenT = 1u << 0,
  kSeenF = 1u << 1,
  kSeenR = 1u << 2,
  kSeenY = 1u << 3,
  kSeenL = 1u << 4,
  kSeenX = 1u << 5,  // 'x', the field number
  kSeenS = 1u << 6,
  kSeenW = 1u << 7,
  kSeenV = 1u << 8,
};

inline bool has(uint32_t seen, uint32_t bits) {
  return (seen & bits) == bits;
}

// Decides from the noted tags whether a decoded PDU carries the items its kind needs. An item of
// length 0 counts as present, so an empty field name still satisfies kSeenF. Keep this in step
// with what muxdx_encode_pdu writes, or the parser will refuse the encoder's own output.
bool rule_holds(uint32_t kind, uint32_t seen, uint8_t result) {
  switch (kind) {
    case MUXDX_PDU_INFO:
    case MUXDX_PDU_GET:
      // Either way of naming the field will do, matching encode_field_or_no, which writes one or
      // the other.
      return has(seen, kSeenT) && (seen & (kSeenF | kSeenX)) != 0;
    case MUXDX_PDU_INFO_RSP:
      // R is asked for by itself because a result of 0 in the record could also mean that no R
      // item came. A failed request needs nothing more, while a successful one must describe the
      // field in full.
      return has(seen, kSeenR) && (result != 0 || has(seen, kSeenT | kSeenF | kSeenY | kSeenL));
    case MUXDX_PDU_GET_RSP:
      // A nonzero result implies that R was seen, since the record starts cleared and only an R
      // item sets it. On success L is refused: it writes value_len too, and one placed after V
      // could leave a length that differs from the bytes copied.
      return result != 0 ||
             (has(seen, kSeenT | kSeenF | kSeenR | kSeenY | kSeenV) && !(seen & kSeenL));
    case MUXDX_PDU_SET:
      return has(seen, kSeenT | kSeenF | kSeenY | kSeenV) && !(seen & kSeenL);
    case MUXDX_PDU_SET_RSP:
      return result != 0 || has(seen, kSeenT | kSeenF | kSeenR);
    case MUXDX_PDU_SUBSCRIBE:
      return has(seen, kSeenT | kSeenS);
    case MUXDX_PDU_SUBSCRIBE_RSP:
      return has(seen, kSeenT | kSeenR);
    case MUXDX_PDU_LOCK:
      return has(seen, kSeenT | kSeenW);
    case MUXDX_PDU_LOCK_RSP:
      return true;
    case MUXDX_PDU_NOTIFY:
      return has(seen, kSeenT);
    default:
      return false;
  }
}

// The primitives. The exported muxdx_* functions forward to these, so that
// the PDU operations can inline them.

inline uint8_t *encode_byte(uint8_t *cursor, uint8_t *end, uint8_t byte) {
  // Returns the mark without storing anything, both for a full buffer and for a cursor that
  // already carries the mark.
  if (!before(cursor, end)) return overrun(end);
  *cursor = byte;
  return cursor + 1;
}

inline uint8_t *encode_tlv(uint8_t *cursor, uint8_t *end, uint8_t tag, uint16_t length,
                           const void *data) {
  // One comparison covers the three header bytes and the data: a length of 5 needs 8 bytes of
  // room. A marked cursor has room 0 and so falls through to the slow path.
  if (room(cursor, end) >= 3u + length) {  // the usual case: the whole item fits
    cursor[0] = tag;
    cursor[1] = static_cast<uint8_t>(length >> 8);
    cursor[2] = static_cast<uint8_t>(length & 0xFF);
    if (length != 0) memcpy(cursor + 3, data, length);
    return cursor + 3 + length;
  }
  cursor = encode_byte(cursor, end, tag);
  cursor = encode_byte(cursor, end, static_cast<uint8_t>(length >> 8));
  cursor = encode_byte(cursor, end, static_cast<uint8_t>(length & 0xFF));
  // Reached when the header itself did not fit or the cursor came in marked; no data may be
  // written then.
  if (beyond(cursor, end)) return overrun(end);
  const uintptr_t avail = room(cursor, end);
  if (length <= avail) {
    if (length != 0) memcpy(cursor, data, length);
    return cursor + length;
  }
  // Only the bytes that fit; the rest would lie at or past end.
  if (avail != 0) memcpy(cursor, data, avail);
  return overrun(end);
}

inline uint8_t *encode_string(uint8_t *cursor, uint8_t *end, uint8_t tag, const char *text) {
  return encode_tlv(cursor, end, tag, static_cast<uint16_t>(strlen(text)), text);
}

// Uses 1, 2 or 4 bytes, big-endian, with no 3-byte form: 300 goes out as 01 2C and 0x12345 as 00
// 01 23 45. Zero still takes one byte.
inline uint8_t *encode_uint(uint8_t *cursor, uint8_t *end, uint8_t tag, uint32_t number) {
  uint8_t bytes[4];
  uint16_t n;
  if (number < 0x100u) {
    bytes[0] = static_cast<uint8_t>(number);
    n = 1;
  } else if (number < 0x10000u) {
    bytes[0] = static_cast<uint8_t>(number >> 8);
    bytes[1] = static_cast<uint8_t>(number);
    n = 2;
  } else {
    bytes[0] = static_cast<uint8_t>(number >> 24);
    bytes[1] = static_cast<uint8_t>(number >> 16);
    bytes[2] = static_cast<uint8_t>(number >> 8);
    bytes[3] = static_cast<uint8_t>(number);
    n = 4;
  }
  return encode_tlv(cursor, end, tag, n, bytes);
}

inline const uint8_t *decode_byte(const uint8_t *cursor, const uint8_t *end, uint8_t *out) {
  if (!before(cursor, end)) return overrun(end);
  *out = *cursor;
  return cursor + 1;
}

inline const uint8_t *decode_multi(const uint8_t *cursor, const uint8_t *end, uint16_t count,
                                   void *out) {
  // Tested apart from the room, because a count of 0 would otherwise pass with a marked cursor and
  // the earlier overrun would be lost.
  if (beyond(cursor, end)) return overrun(end);
  const uintptr_t avail = room(cursor, end);
  if (count <= avail) {
    if (count != 0) memcpy(out, cursor, count);
    return cursor + count;
  }
  // The bytes that exist are copied although the call fails, so out may hold a partial value.
  // Callers must look at the returned cursor before they use it.
  if (avail != 0) memcpy(out, cursor, avail);
  return overrun(end);
}

inline const uint8_t *decode_tl(const uint8_t *cursor, const uint8_t *end, uint8_t *tag,
                                uint16_t *length) {
  const uintptr_t avail = room(cursor, end);
  // Only the header is checked here. Whether the declared length fits in what remains is left to
  // the call that reads the value.
  if (avail >= 3) {
    *tag = cursor[0];
    *length = static_cast<uint16_t>((cursor[1] << 8) | cursor[2]);
    return cursor + 3;
  }
  // Header cut short: the tag if it is there, never a partial length.
  if (avail >= 1) *tag = cursor[0];
  return overrun(end);
}

inline const uint8_t *decode_string(const uint8_t *cursor, const uint8_t *end, uint16_t length,
                                    char *buffer, int buffer_size) {
  // Equality is refused as well, to keep a place for the NUL: a buffer of 8 takes at most 7
  // characters. The buffer is left untouched on this path.
  if (static_cast<int>(length) >= buffer_size) return overrun(end);
  // The NUL follows the declared length even when no data byte was left.
  const uint8_t *next = decode_multi(cursor, end, length, buffer);
  buffer[length] = '\0';
  return next;
}

inline const uint8_t *decode_uint(const uint8_t *cursor, const uint8_t *end, uint16_t length,
                                  uint32_t *number) {
  if (length > 4) return overrun(end);
  // A cursor already past end reads no byte: the number is 0 and the cursor
  // stays where it was, past end.
  const uintptr_t avail = room(cursor, end);
  const unsigned n = length <= avail ? length : static_cast<unsigned>(avail);
  uint32_t v = 0;
  // Big-endian, first byte highest: 01 2C gives 1 and then (1 << 8) | 0x2C = 300. A length of 0
  // skips the loop and gives 0.
  for (unsigned i = 0; i < n; ++i) v = (v << 8) | cursor[i];
  *number = v;
  return cursor + n;
}

// Clears the record with wide stores: the compiler's inline form of a
// memset of this size (a string instruction) is several times slower.
inline void clear_record(muxdx_pdu *pdu) {
  typedef uint8_t Chunk __attribute__((vector_size(16)));
  // Whole 16-byte pieces only. A record of 100 bytes, say, would take 6 of them and leave 4 for
  // the memset at the end. The memcpy stores ask no alignment of the record.
  constexpr size_t kChunks =
      sizeof(muxdx_pdu) / sizeof(Chunk);  // NOLINT(bugprone-sizeof-expression)
  const Chunk zero = {};
  uint8_t *p = reinterpret_cast<uint8_t *>(pdu);
#pragma GCC unroll 32
  for (size_t i = 0; i < kChunks; ++i) memcpy(p + i * sizeof(Chunk), &zero, sizeof zero);
  memset(p + kChunks * sizeof(Chunk), 0, sizeof(muxdx_pdu) % sizeof(Chunk));
}

// Row item, written only for a row other than 0.
inline uint8_t *encode_row(uint8_t *c, uint8_t *end, const muxdx_pdu *pdu) {
  // Leaving row 0 out loses nothing, because the parser clears the record first and a missing row
  // item reads back as 0.
  return pdu->row != 0 ? encode_uint(c, end, MUXDX_TAG_ROW, pdu->row) : c;
}

// F item for a named field, otherwise the x item with the field number.
inline uint8_t *encode_field_or_no(uint8_t *c, uint8_t *end, const muxdx_pdu *pdu) {
  return pdu->field[0] != '\0' ? encode_string(c, end, MUXDX_TAG_FIELD, pdu->field)
                               : encode_uint(c, end, MUXDX_TAG_FIELD_NUMBER, pdu->field_no);
}

// An item is written even for value_len 0, so the receiver sees V as present and can tell an empty
// value from none.
inline uint8_t *encode_value(uint8_t *c, uint8_t *end, const muxdx_pdu *pdu) {
  return encode_tlv(c, end, MUXDX_TAG_VALUE, pdu->value_len, pdu->value);
}

}  // namespace

extern "C" {

uint8_t *muxdx_encode_byte(uint8_t *cursor, uint8_t *end, uint8_t byte) {
  return encode_byte(cursor, end, byte);
}

uint8_t *muxdx_encode_tlv(uint8_t *cursor, uint8_t *end, uint8_t tag, uint16_t length,
                          const void *data) {
  return encode_tlv(cursor, end, tag, length, data);
}

uint8_t *muxdx_encode_string(uint8_t *cursor, uint8_t *end, uint8_t tag, const char *text) {
  return encode_string(cursor, end, tag, text);
}

uint8_t *muxdx_encode_uint(uint8_t *cursor, uint8_t *end, uint8_t tag, uint32_t number) {
  return encode_uint(cursor, end, tag, number);
}

const uint8_t *muxdx_decode_byte(const uint8_t *cursor, const uint8_t *end, uint8_t *out) {
  return decode_byte(cursor, end, out);
}

const uint8_t *muxdx_decode_multi(const uint8_t *cursor, const uint8_t *end, uint16_t count,
                                  void *out) {
  return decode_multi(cursor, end, count, out);
}

const uint8_t *muxdx_decode_tl(const uint8_t *cursor, const uint8_t *end, uint8_t *tag,
                               uint16_t *length) {
  return decode_tl(cursor, end, tag, length);
}

const uint8_t *muxdx_decode_string(const uint8_t *cursor, const uint8_t *end, uint16_t length,
                                   char *buffer, int buffer_size) {
  return decode_string(cursor, end, length, buffer, buffer_size);
}

const uint8_t *muxdx_decode_uint(const uint8_t *cursor, const uint8_t *end, uint16_t length,
                                 uint32_t *number) {
  return decode_uint(cursor, end, length, number);
}

// Returns the number of bytes written, -8 for a kind out of range, or -1 when size is too small.
// In the last case out may already hold the start of the PDU, which must not be sent.
int muxdx_encode_pdu(void *out, uint32_t size, const muxdx_pdu *pdu) {
  if (pdu->kind >= MUXDX_PDU_KINDS) return -8;
  uint8_t *const start = static_cast<uint8_t *>(out);
  uint8_t *const end =
      reinterpret_cast<uint8_t *>(addr(start) + size);  // NOLINT(performance-no-int-to-ptr)
  // From here on the cursor is passed from item to item without a check. Once one does not fit,
  // those after it write nothing and hand the mark on, so a single test at the end is enough.
  uint8_t *c = encode_byte(start, end, kLead[pdu->kind]);

  switch (pdu->kind) {
    case MUXDX_PDU_INFO:
    case MUXDX_PDU_GET:
      c = encode_string(c, end, MUXDX_TAG_TABLE, pdu->table);
      c = encode_uint(c, end, MUXDX_TAG_COOKIE, pdu->cookie);
      c = encode_row(c, end, pdu);
      c = encode_field_or_no(c, end, pdu);
      break;
    case MUXDX_PDU_INFO_RSP:
      c = encode_uint(c, end, MUXDX_TAG_RESULT, pdu->result);
      c = encode_uint(c, end, MUXDX_TAG_COOKIE, pdu->cookie);
      c = encode_string(c, end, MUXDX_TAG_TABLE, pdu->table);
      c = encode_row(c, end, pdu);
      c = encode_string(c, end, MUXDX_TAG_FIELD, pdu->field);
      c = encode_uint(c, end, MUXDX_TAG_TYPE, pdu->value_type);
      // Tells the size of the value without sending its bytes. Only the enum type adds them, as a
      // V item, and parsing that sets value_len to the same number again.
      c = encode_uint(c, end, MUXDX_TAG_LENGTH, pdu->value_len);
      if (pdu->value_type == TQ_TYPE_ENUM) c = encode_value(c, end, pdu);
      break;
    case MUXDX_PDU_GET_RSP:
      c = encode_uint(c, end, MUXDX_TAG_RESULT, pdu->result);
      c = encode_string(c, end, MUXDX_TAG_TABLE, pdu->table);
      c = encode_uint(c, end, MUXDX_TAG_COOKIE, pdu->cookie);
      c = encode_row(c, end, pdu);
      c = encode_string(c, end, MUXDX_TAG_FIELD, pdu->field);
      c = encode_uint(c, end, MUXDX_TAG_TYPE, pdu->value_type);
      c = encode_value(c, end, pdu);
      break;
    case MUXDX_PDU_SET:
      c = encode_string(c, end, MUXDX_TAG_TABLE, pdu->table);
      c = encode_uint(c, end, MUXDX_TAG_COOKIE, pdu->cookie);
      c = encode_uint(c, end, MUXDX_TAG_TYPE, pdu->value_type);
      c = encode_row(c, end, pdu);
      c = encode_string(c, end, MUXDX_TAG_FIELD, pdu->field);
      c = encode_value(c, end, pdu);
      break;
    case MUXDX_PDU_SET_RSP:
      c = encode_uint(c, end, MUXDX_TAG_RESULT, pdu->result);
      c = encode_string(c, end, MUXDX_TAG_TABLE, pdu->table);
      c = encode_uint(c, end, MUXDX_TAG_COOKIE, pdu->cookie);
      c = encode_row(c, end, pdu);
      c = encode_string(c, end, MUXDX_TAG_FIELD, pdu->field);
      c = encode_value(c, end, pdu);
      break;
    case MUXDX_PDU_SUBSCRIBE:
      c = encode_string(c, end, MUXDX_TAG_TABLE, pdu->table);
      // Any nonzero flag goes out as 1, so the receiver gets just 0 or 1 from this encoder.
      c = encode_uint(c, end, MUXDX_TAG_SUBSCRIBE, pdu->flag != 0 ? 1u : 0u);
      c = encode_uint(c, end, MUXDX_TAG_COOKIE, pdu->cookie);
      break;
    case MUXDX_PDU_SUBSCRIBE_RSP:
      c = encode_uint(c, end, MUXDX_TAG_RESULT, pdu->result);
      c = encode_string(c, end, MUXDX_TAG_TABLE, pdu->table);
      c = encode_uint(c, end, MUXDX_TAG_COOKIE, pdu->cookie);
      break;
    case MUXDX_PDU_LOCK:
      c = encode_uint(c, end, MUXDX_TAG_COOKIE, pdu->cookie);
      c = encode_string(c, end, MUXDX_TAG_TABLE, pdu->table);
      c = encode_uint(c, end, MUXDX_TAG_LOCK, pdu->flag != 0 ? 1u : 0u);
      break;
    case MUXDX_PDU_LOCK_RSP:
      c = encode_uint(c, end, MUXDX_TAG_COOKIE, pdu->cookie);
      c = encode_uint(c, end, MUXDX_TAG_RESULT, pdu->result);
      break;
    case MUXDX_PDU_NOTIFY:
      c = encode_string(c, end, MUXDX_TAG_TABLE, pdu->table);
      c = encode_row(c, end, pdu);
      c = encode_string(c, end, MUXDX_TAG_FIELD, pdu->field);
      break;
  }
  // A NOTIFY for row 0, table "ab" and field "c" takes 1 + (3 + 2) + (3 + 1) = 10 bytes. With size
  // 10 the cursor stops at end and 10 is returned; with size 9 it ends on the mark and the result
  // is -1.
  if (beyond(c, end)) return -1;
  return static_cast<int>(addr(c) - addr(start));
}

// Returns 0, or -3 for a value too long for the record, -10 for an overrun, -8 for an unknown lead
// byte and -1 when items the kind needs are missing. The record is filled while parsing, so after
// a failure it may hold part of the PDU and must not be used.
int muxdx_parse_pdu(const void *data, uint32_t len, muxdx_pdu *pdu) {
  // Must come before the items are read: absent items count on being 0, and rule_holds relies on
  // result being 0 unless an R item set it.
  clear_record(pdu);
  const uint8_t *c = static_cast<const uint8_t *>(data);
  const uint8_t *const end =
      reinterpret_cast<const uint8_t *>(addr(c) + len);  // NOLINT(performance-no-int-to-ptr)

  uint8_t lead = 0;
  // With len 0 this gives the mark, the loop does not run and the result is -10. The lead is
  // looked up only after the items, so a broken body is reported ahead of an unknown kind.
  c = decode_byte(c, end, &lead);

  uint32_t seen = 0;
  while (before(c, end)) {
    uint8_t tag = 0;
    uint16_t n = 0;
    c = decode_tl(c, end, &tag, &n);
    if (beyond(c, end)) break;

    uint32_t v = 0;
    const uint8_t *next;
    switch (tag) {
      case MUXDX_TAG_TABLE:
        // A name that leaves no place for its NUL comes back as an overrun and ends the parse with
        // -10. Setting the bit regardless does no harm, since the overrun is tested before the
        // rule.
        c = decode_string(c, end, n, pdu->table, MUXDX_NAME_SIZE);
        seen |= kSeenT;
        break;
      case MUXDX_TAG_FIELD:
        c = decode_string(c, end, n, pdu->field, MUXDX_NAME_SIZE);
        seen |= kSeenF;
        break;
      case MUXDX_TAG_COOKIE:
        c = decode_uint(c, end, n, &pdu->cookie);
        break;
      case MUXDX_TAG_ROW:
        c = decode_uint(c, end, n, &pdu->row);
        break;
      case MUXDX_TAG_RESULT:
      case MUXDX_TAG_TYPE:
      case MUXDX_TAG_LENGTH:
      case MUXDX_TAG_FIELD_NUMBER:
      case MUXDX_TAG_SUBSCRIBE:
      case MUXDX_TAG_LOCK:
        // These fields are narrower than 32 bits, so the number is decoded into v first and then
        // narrowed. Cookie and row are decoded straight into the record.
        next = decode_uint(c, end, n, &v);
        // The cursor is known to be within the buffer here, so next lies past end only for a
        // length above 4. The record and seen then stay as they were, and the mark ends the loop.
        if (!beyond(next, end)) {
          switch (tag) {
            case MUXDX_TAG_RESULT:
              pdu->result = static_cast<uint8_t>(v);
              seen |= kSeenR;
              break;
            case MUXDX_TAG_TYPE:
              pdu->value_type = static_cast<uint16_t>(v);
              seen |= kSeenY;
              break;
            case MUXDX_TAG_LENGTH:
              pdu->value_len = static_cast<uint16_t>(v);
              seen |= kSeenL;
              break;
            case MUXDX_TAG_FIELD_NUMBER:
              pdu->field_no = static_cast<uint8_t>(v);
              seen |= kSeenX;
              break;
            case MUXDX_TAG_SUBSCRIBE:
              pdu->flag = static_cast<uint8_t>(v);
              seen |= kSeenS;
              break;
            default:  // MUXDX_TAG_LOCK
              // S and W share the flag field but have separate bits, so a LOCK carrying only an S
              // item is still refused by rule_holds.
              pdu->flag = static_cast<uint8_t>(v);
              seen |= kSeenW;
              break;
          }
        }
        c = next;
        break;
      case MUXDX_TAG_VALUE:
        // Must precede the copy, which is bounded by the input and not by the size of pdu->value.
        // It goes by the declared length, so -3 is returned even when the bytes themselves are cut
        // short.
        if (n > MUXDX_VALUE_SIZE) return -3;
        c = decode_multi(c, end, n, pdu->value);
        pdu->value_len = n;
        seen |= kSeenV;
        break;
      default:
        // Unknown tag: skipped by its length, unread.
        c = n <= room(c, end) ? c + n : overrun(end);
        break;
    }
  }
  // Has to come before the rule check, because tags are noted as seen even when their value ran
  // past end.
  if (beyond(c, end)) return -10;

  const uint8_t kind = kind_of(lead);
  if (kind == kNoKind) return -8;
  pdu->kind = kind;
  return rule_holds(kind, seen, pdu->result) ? 0 : -1;
}

}  // extern "C"
