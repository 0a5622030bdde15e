// Tests of the muxdx codec: encoding per kind, number forms, parse rules and
// result codes, truncation and round trips.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/pdus.h"
#include "tq.h"

namespace {

using Bytes = std::string;  // raw bytes, may hold NULs

// High byte first, whatever the host's byte order: 300 gives 01 2C. The item helpers below use it
// for the two length bytes after a tag.
Bytes be16(uint16_t n) {
  return Bytes{static_cast<char>(n >> 8), static_cast<char>(n & 0xFF)};
}

// One item with an explicit value.
Bytes item(char tag, const Bytes &value) {
  // The declared length is taken from value.size(), so it must stay at or below 65535. A plain
  // literal ends at its first NUL when it becomes Bytes, so a value that holds a NUL has to be
  // built with an explicit size, as in Bytes("\x01\x00", 2).
  return Bytes(1, tag) + be16(static_cast<uint16_t>(value.size())) + value;
}
// One item whose declared length differs from the bytes that follow.
Bytes item_len(char tag, uint16_t len, const Bytes &value) {
  // The length is written as given: item_len('T', 5, "ab") gives 54 00 05 61 62, an item that
  // claims three bytes more than it has.
  return Bytes(1, tag) + be16(len) + value;
}
// Builds the one-byte string by count, so that n = 0 becomes a real 00 byte and not an empty
// value; the parser tests treat the two as different inputs.
Bytes num1(char tag, uint8_t n) {
  return item(tag, Bytes(1, static_cast<char>(n)));
}

Bytes encode(const muxdx_pdu &pdu) {
  // Has to hold the longest encoding, because LongestRecordIsMaxPduLen measures MUXDX_MAX_PDU_LEN
  // through this function.
  char buf[1024];
  const int n = muxdx_encode_pdu(buf, sizeof buf, &pdu);
  EXPECT_GT(n, 0);
  // A failed encode is reported by the EXPECT above and comes back as an empty string, since the
  // ASSERT macros cannot be used in a function that returns a value.
  return n > 0 ? Bytes(buf, static_cast<size_t>(n)) : Bytes();
}

// Parses from a heap copy of exactly the given size, so that the address
// sanitizer sees any read past the data.
int parse(const Bytes &b, muxdx_pdu *pdu) {
  // Empty input is passed as a null pointer with size 0, so the parser must look at the size
  // before it reads the lead byte. The copy is skipped then, because memcpy must not be given a
  // null pointer.
  std::unique_ptr<uint8_t[]> copy(b.empty() ? nullptr : new uint8_t[b.size()]);
  if (!b.empty()) memcpy(copy.get(), b.data(), b.size());
  return muxdx_parse_pdu(copy.get(), static_cast<uint32_t>(b.size()), pdu);
}

// A zero-filled record of the given kind.
constexpr auto record = &tqtest::make_pdu;

// The loop variable is unsigned so that bytes from 0x80 up index the digit table with 8 to 15; a
// signed char would give a negative index.
std::string hex(const Bytes &b) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (unsigned char c : b) {
    if (!s.empty()) s += ' ';
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

// Tags of the items of an encoding, in order (the lead byte excluded).
std::string tags_of(const Bytes &b) {
  // Starts after the lead byte and steps from header to header by 3 plus the declared length. The
  // casts to uint8_t keep length bytes from 0x80 up from being sign-extended.
  std::string tags;
  size_t i = 1;
  while (i + 3 <= b.size()) {
    tags += b[i];
    const size_t n = (static_cast<uint8_t>(b[i + 1]) << 8) | static_cast<uint8_t>(b[i + 2]);
    i += 3 + n;
  }
  // Catches both ways an encoding can be off: a declared length that is too large takes i past the
  // end, and one or two stray bytes after the last item leave i short of it.
  EXPECT_EQ(i, b.size()) << "items must end exactly at the last byte";
  return tags;
}

// A record with every field set to something that survives the round trip.
muxdx_pdu full_record(uint32_t kind, uint32_t row, const char *field, uint16_t value_type) {
  // The field name is copied with strcpy, so it may have at most 63 characters. Callers change
  // single members afterwards, as ItemsCarryTheirValues does with value_len.
  muxdx_pdu p = record(kind);
  strcpy(p.table, "net");
  strcpy(p.field, field);
  p.row = row;
  p.cookie = 0x12345678;
  p.field_no = 9;
  p.result = 0;
  p.value_type = value_type;
  p.flag = 1;
  p.value_len = 3;
  memcpy(p.value, "abc", 3);
  return p;
}

// --- encoding ----------------------------------------------------------------

TEST(MuxdxEncode, WorkedExampleGetRequest) {
  // The first row reads 47 for 'G', T "net", C 12, X 1, F "mtu". Row 0 drops the X item
  // altogether, and an empty field name puts x with field_no 2 in the place of F.
  struct Case {
    uint32_t row;
    const char *field;
    uint8_t field_no;
    const char *hex;
  } cases[] = {
      {1, "mtu", 0, "47 54 00 03 6E 65 74 43 00 01 0C 58 00 01 01 46 00 03 6D 74 75"},
      {0, "mtu", 0, "47 54 00 03 6E 65 74 43 00 01 0C 46 00 03 6D 74 75"},
      {1, "", 2, "47 54 00 03 6E 65 74 43 00 01 0C 58 00 01 01 78 00 01 02"},
  };
  for (const auto &c : cases) {
    muxdx_pdu p = record(MUXDX_PDU_GET);
    strcpy(p.table, "net");
    strcpy(p.field, c.field);
    p.row = c.row;
    p.cookie = 12;
    p.field_no = c.field_no;
    EXPECT_EQ(hex(encode(p)), c.hex) << "row " << c.row << " field '" << c.field << "'";
  }
}

// Besides the order, the rows pin down which items depend on the record. Row 0 leaves out X. An
// empty field turns F into x in info and get requests, while get responses, set requests and
// notifications send an empty F. An info response has V for the enum type but not for the integer
// type. The lock request carries the flag as W where subscribe uses S.
TEST(MuxdxEncode, LeadByteAndItemOrderPerKind) {
  struct Case {
    uint32_t kind;
    uint32_t row;
    const char *field;
    uint16_t value_type;
    char lead;
    const char *tags;
  } cases[] = {
      {MUXDX_PDU_INFO, 4, "f", 1, 'I', "TCXF"},
      {MUXDX_PDU_INFO, 0, "", 1, 'I', "TCx"},
      {MUXDX_PDU_INFO_RSP, 4, "f", TQ_TYPE_ENUM, 'i', "RCTXFYLV"},
      {MUXDX_PDU_INFO_RSP, 0, "f", TQ_TYPE_INT, 'i', "RCTFYL"},
      {MUXDX_PDU_GET, 4, "f", 1, 'G', "TCXF"},
      {MUXDX_PDU_GET, 0, "", 1, 'G', "TCx"},
      {MUXDX_PDU_GET_RSP, 4, "f", 1, 'g', "RTCXFYV"},
      {MUXDX_PDU_GET_RSP, 0, "", 1, 'g', "RTCFYV"},
      {MUXDX_PDU_SET, 4, "f", 1, 'S', "TCYXFV"},
      {MUXDX_PDU_SET, 0, "", 1, 'S', "TCYFV"},
      {MUXDX_PDU_SET_RSP, 4, "f", 1, 's', "RTCXFV"},
      {MUXDX_PDU_SUBSCRIBE, 4, "f", 1, 'R', "TSC"},
      {MUXDX_PDU_SUBSCRIBE_RSP, 4, "f", 1, 'r', "RTC"},
      {MUXDX_PDU_LOCK, 4, "f", 1, 'L', "CTW"},
      {MUXDX_PDU_LOCK_RSP, 4, "f", 1, 'l', "CR"},
      {MUXDX_PDU_NOTIFY, 4, "f", 1, 'N', "TXF"},
      {MUXDX_PDU_NOTIFY, 0, "", 1, 'N', "TF"},
  };
  for (const auto &c : cases) {
    const Bytes b = encode(full_record(c.kind, c.row, c.field, c.value_type));
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(b[0], c.lead) << "kind " << c.kind;
    EXPECT_EQ(tags_of(b), c.tags) << "kind " << c.kind << " row " << c.row;
  }
}

TEST(MuxdxEncode, ItemsCarryTheirValues) {
  // Set request with every item checked byte for byte; empty names and a
  // zero result are still written.
  muxdx_pdu p = full_record(MUXDX_PDU_SET, 300, "f", TQ_TYPE_ASCII);
  // Row 300 needs two bytes, 01 2C, and the cookie four. There is no L item in a set request: the
  // value's length travels only in the header of V, 00 03.
  EXPECT_EQ(hex(encode(p)),
            "53 54 00 03 6E 65 74 43 00 04 12 34 56 78 59 00 01 03 58 00 02 01 2C "
            "46 00 01 66 56 00 03 61 62 63");
  muxdx_pdu r = record(MUXDX_PDU_SUBSCRIBE_RSP);
  EXPECT_EQ(hex(encode(r)), "72 52 00 01 00 54 00 00 43 00 01 00");
  muxdx_pdu i = full_record(MUXDX_PDU_INFO_RSP, 0, "f", TQ_TYPE_ENUM);
  // The shortened length shows up twice, as the number in L (4C 00 01 02) and as the length of V
  // (56 00 02). The third byte of "abc" stays in the record and must not be sent.
  i.value_len = 2;
  EXPECT_EQ(hex(encode(i)),
            "69 52 00 01 00 43 00 04 12 34 56 78 54 00 03 6E 65 74 46 00 01 66 "
            "59 00 01 05 4C 00 01 02 56 00 02 61 62");
}

// A nonzero flag, here 7 and 255, must leave as 01 and not as its own value. RoundTripEveryKind
// depends on this when it sends 7 and expects 1 back.
TEST(MuxdxEncode, FlagIsSentAsZeroOrOne) {
  struct Case {
    uint32_t kind;
    uint8_t flag;
    const char *hex;
  } cases[] = {
      {MUXDX_PDU_SUBSCRIBE, 7, "52 54 00 00 53 00 01 01 43 00 01 00"},
      {MUXDX_PDU_SUBSCRIBE, 0, "52 54 00 00 53 00 01 00 43 00 01 00"},
      {MUXDX_PDU_LOCK, 255, "4C 43 00 01 00 54 00 00 57 00 01 01"},
      {MUXDX_PDU_LOCK, 0, "4C 43 00 01 00 54 00 00 57 00 01 00"},
  };
  for (const auto &c : cases) {
    muxdx_pdu p = record(c.kind);
    p.flag = c.flag;
    EXPECT_EQ(hex(encode(p)), c.hex) << "flag " << int(c.flag);
  }
}

// Numbers take 1, 2 or 4 bytes, with the steps at 256 and 65536. Zero still takes one byte, and
// there is no three-byte form: 0x00FFFFFF goes out with a leading 00.
TEST(MuxdxEncode, NumberForms) {
  struct Case {
    uint32_t number;
    const char *hex;
  } cases[] = {
      {0, "43 00 01 00"},
      {255, "43 00 01 FF"},
      {256, "43 00 02 01 00"},
      {65535, "43 00 02 FF FF"},
      {65536, "43 00 04 00 01 00 00"},
      {0x00FFFFFF, "43 00 04 00 FF FF FF"},
      {0xFFFFFFFF, "43 00 04 FF FF FF FF"},
  };
  for (const auto &c : cases) {
    uint8_t buf[16];
    // The longest number item is 3 + 4 = 7 bytes, so a limit of 8 leaves room for it. An overrun
    // mark, buf + 9, would still lie inside the array.
    uint8_t *end = muxdx_encode_uint(buf, buf + 8, 'C', c.number);
    EXPECT_EQ(hex(Bytes(reinterpret_cast<char *>(buf), static_cast<size_t>(end - buf))), c.hex)
        << c.number;
  }
}

TEST(MuxdxEncode, BufferSizes) {
  const uint32_t kinds[] = {MUXDX_PDU_INFO,         MUXDX_PDU_INFO_RSP, MUXDX_PDU_GET_RSP,
                            MUXDX_PDU_SET,          MUXDX_PDU_LOCK_RSP, MUXDX_PDU_NOTIFY,
                            MUXDX_PDU_SUBSCRIBE_RSP};
  for (uint32_t kind : kinds) {
    // Row 70000 forces a four-byte number and the enum type makes the info response include its
    // value, so the cuts below fall in many different places.
    const muxdx_pdu p = full_record(kind, 70000, "field", TQ_TYPE_ENUM);
    const Bytes full = encode(p);
    uint8_t buf[512];
    memset(buf, 0xEE, sizeof buf);
    // A buffer of exactly the encoded size must succeed; the encoder may not ask for a spare byte.
    EXPECT_EQ(muxdx_encode_pdu(buf, static_cast<uint32_t>(full.size()), &p),
              static_cast<int>(full.size()));
    EXPECT_EQ(Bytes(reinterpret_cast<char *>(buf), full.size()), full);
    // Every shorter buffer: -1, exactly its bytes of the encoding, nothing past.
    for (size_t size = 0; size < full.size(); ++size) {
      // The fill is renewed for each size so that the bytes compared come from this call and not
      // from an earlier one, such as the full encoding above.
      memset(buf, 0xEE, sizeof buf);
      ASSERT_EQ(muxdx_encode_pdu(buf, static_cast<uint32_t>(size), &p), -1)
          << "kind " << kind << " size " << size;
      // A failed encode leaves the start of the message in the buffer. Only the return value tells
      // a caller that the message is incomplete.
      ASSERT_EQ(Bytes(reinterpret_cast<char *>(buf), size), full.substr(0, size));
      ASSERT_EQ(buf[size], 0xEE) << "wrote past size " << size;
    }
  }
}

TEST(MuxdxEncode, UnknownKindWritesNothing) {
  for (uint32_t kind : {11u, 12u, 255u, 0xFFFFFFFFu}) {
    muxdx_pdu p = record(kind);
    uint8_t buf[64];
    memset(buf, 0xEE, sizeof buf);
    // An unknown kind has its own code, -8, distinct from the -1 for a buffer that is too small.
    // It is refused before a lead byte is written, so the first byte keeps its fill.
    EXPECT_EQ(muxdx_encode_pdu(buf, sizeof buf, &p), -8);
    EXPECT_EQ(buf[0], 0xEE);
  }
}

// Every item of an info response at its largest: lead 1, R 4, C 7, T 66, X 7, F 66, Y 4, L 5 and V
// 259, together 419 bytes. A new item or a wider field changes this sum, and MUXDX_MAX_PDU_LEN
// must follow.
TEST(MuxdxEncode, LongestRecordIsMaxPduLen) {
  muxdx_pdu p = record(MUXDX_PDU_INFO_RSP);
  // 63 characters fill the name up to its last byte, which stays NUL because the record starts
  // zero-filled.
  memset(p.table, 'a', 63);
  memset(p.field, 'b', 63);
  p.row = 0xFFFFFFFF;
  p.cookie = 0xFFFFFFFF;
  p.result = 255;
  p.value_type = TQ_TYPE_ENUM;
  p.value_len = 256;
  EXPECT_EQ(encode(p).size(), static_cast<size_t>(MUXDX_MAX_PDU_LEN));
}

// --- primitives ----------------------------------------------------------------

TEST(MuxdxPrimitives, OverrunMarksEndPlusOne) {
  uint8_t buf[16];
  memset(buf, 0xEE, sizeof buf);
  // The limit sits in the middle of the array, so end + 1 is a valid pointer and a write past the
  // limit lands on fill bytes that can be checked.
  uint8_t *const end = buf + 4;
  const uint8_t *const cend = end;
  uint8_t *const past = end + 1;

  // encoding: a cursor at end overruns, a cursor past end stays past it
  EXPECT_EQ(muxdx_encode_byte(end, end, 1), past);
  EXPECT_EQ(muxdx_encode_byte(past, end, 1), past);
  EXPECT_EQ(muxdx_encode_tlv(past, end, 'V', 0, nullptr), past);
  EXPECT_EQ(muxdx_encode_string(past, end, 'T', ""), past);
  EXPECT_EQ(muxdx_encode_uint(past, end, 'C', 1), past);
  EXPECT_EQ(buf[4], 0xEE);
  EXPECT_EQ(buf[5], 0xEE);

  // a text item that does not fit: its first bytes written, then the mark
  EXPECT_EQ(muxdx_encode_string(buf, end, 'T', "abc"), past);
  EXPECT_EQ(hex(Bytes(reinterpret_cast<char *>(buf), 5)), "54 00 03 61 EE");
  // the chain: one comparison at its end detects the overrun
  uint8_t *c = muxdx_encode_uint(buf, end, 'C', 1);
  EXPECT_EQ(c, end);
  c = muxdx_encode_uint(c, end, 'C', 1);
  c = muxdx_encode_byte(c, end, 7);
  EXPECT_GT(c, end);

  // decoding with no data left, or a cursor already past end
  uint8_t byte = 0x55;
  uint16_t len = 0x5555;
  uint8_t tag = 0x55;
  uint32_t number = 0x55555555;
  char text[8] = "xxxxxxx";
  uint8_t out[4] = {0x55, 0x55, 0x55, 0x55};
  const uint8_t *const cpast = cend + 1;
  // Nothing left to read and an earlier overrun must give the same mark, so decoding calls can be
  // chained like the encoding ones.
  for (const uint8_t *cur : {cend, cpast}) {
    EXPECT_EQ(muxdx_decode_byte(cur, cend, &byte), cpast);
    EXPECT_EQ(muxdx_decode_tl(cur, cend, &tag, &len), cpast);
    EXPECT_EQ(muxdx_decode_multi(cur, cend, 2, out), cpast);
  }
  // When no byte could be read the outputs keep what they held, so a caller has to check the
  // cursor before using them.
  EXPECT_EQ(byte, 0x55);
  EXPECT_EQ(tag, 0x55);
  EXPECT_EQ(len, 0x5555);
  EXPECT_EQ(out[0], 0x55);
  // past end, a number reads no byte (0) and a text still gets its NUL
  EXPECT_EQ(muxdx_decode_uint(cpast, cend, 2, &number), cpast);
  EXPECT_EQ(number, 0u);
  // The NUL goes to the position of the declared length, text[2], and the two bytes before it keep
  // their old content. The result is terminated but means nothing unless the cursor is good.
  EXPECT_EQ(muxdx_decode_string(cpast, cend, 2, text, 8), cpast);
  EXPECT_EQ(Bytes(text, 4), Bytes("xx\0x", 4));
}

// Data that ends early is not an overrun for a number: length 4 with two bytes left gives 0xAABB,
// and with none left the number is 0. A length above 4 is refused and the output keeps its 0x77.
// Length 0x104 is there because its low byte is 4, so a length cut to eight bits would be
// accepted.
TEST(MuxdxPrimitives, DecodeUintStopsAtEndOfData) {
  const uint8_t data[8] = {0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0, 0, 0};
  struct Case {
    uint16_t length;
    size_t avail;
    uint32_t number;
    ptrdiff_t advance;  // -1: overrun
  } cases[] = {
      {0, 4, 0, 0},      {1, 4, 0xAA, 1}, {3, 4, 0xAABBCC, 3}, {4, 4, 0xAABBCCDD, 4},
      {4, 2, 0xAABB, 2}, {2, 0, 0, 0},    {5, 5, 0x77, -1},    {0x104, 4, 0x77, -1},
  };
  for (const auto &c : cases) {
    uint32_t n = 0x77;
    const uint8_t *end = data + c.avail;
    const uint8_t *r = muxdx_decode_uint(data, end, c.length, &n);
    EXPECT_EQ(n, c.number) << "length " << c.length << " avail " << c.avail;
    EXPECT_EQ(r, c.advance < 0 ? end + 1 : data + c.advance);
  }
}

TEST(MuxdxPrimitives, DecodeStringAndMulti) {
  const uint8_t data[8] = {'a', 'b', 'c', 'd', 0, 0, 0, 0};
  char buf[8];

  memset(buf, '#', sizeof buf);
  EXPECT_EQ(muxdx_decode_string(data, data + 4, 3, buf, 8), data + 3);
  EXPECT_STREQ(buf, "abc");

  // data runs out: what is there, NUL right after the declared length
  memset(buf, '#', sizeof buf);
  // Unlike a number, a text cut short is an overrun: data + 3 is one past the end at data + 2. The
  // two missing characters keep their fill, and the NUL stands at buf[4].
  EXPECT_EQ(muxdx_decode_string(data, data + 2, 4, buf, 8), data + 3);
  EXPECT_EQ(Bytes(buf, 5), Bytes("ab##\0", 5));

  // length not below the buffer size: nothing copied
  memset(buf, '#', sizeof buf);
  // The length must be strictly below the buffer size, as the NUL needs a byte too: 4 into 4 is
  // refused. Sizes 0 and -1 are refused even for an empty text, so a negative size must not be
  // taken for a huge one.
  EXPECT_EQ(muxdx_decode_string(data, data + 4, 4, buf, 4), data + 5);
  EXPECT_EQ(muxdx_decode_string(data, data + 4, 0, buf, 0), data + 5);
  EXPECT_EQ(muxdx_decode_string(data, data + 4, 0, buf, -1), data + 5);
  EXPECT_EQ(buf[0], '#');

  uint8_t out[8];
  memset(out, '#', sizeof out);
  // Raw bytes behave like text when data runs out, except that no NUL is added: the four bytes
  // there are copied, the overrun is marked, and out[4] and out[5] keep their fill.
  EXPECT_EQ(muxdx_decode_multi(data, data + 4, 6, out), data + 5);
  EXPECT_EQ(Bytes(reinterpret_cast<char *>(out), 6), "abcd##");

  uint8_t tag = 0;
  uint16_t len = 0;
  // The two length bytes differ, so reading them in the wrong order would give 0x0201 and fail.
  const uint8_t hdr[3] = {'V', 0x01, 0x02};
  EXPECT_EQ(muxdx_decode_tl(hdr, hdr + 3, &tag, &len), hdr + 3);
  EXPECT_EQ(tag, 'V');
  EXPECT_EQ(len, 0x0102);
}

// --- parsing -------------------------------------------------------------------

struct ParseCase {
  const char *name;
  Bytes bytes;
  int result;
  // What the record must hold after the call: the message's kind for results 0 and -1, and 0 for
  // -3, -8 and -10.
  uint32_t kind;
};

// The rows fix which error wins when several apply. Items are judged in the order they arrive, so
// an oversized value (-3) hides a malformed item (-10) behind it. An unknown lead byte (-8) is
// reported only if the items themselves read well, and the check for required items (-1) comes
// last.
TEST(MuxdxParse, ResultCodesAndEdgeCases) {
  const Bytes T = item('T', "t");
  const Bytes F = item('F', "f");
  // A result of zero makes info, get and set responses subject to their full list of required
  // items; with a nonzero result, R alone is enough for them.
  const Bytes R0 = num1('R', 0);
  // The failure shortcut looks at the stored eight bits of R, so the two-byte value 01 00 counts
  // as success and then lacks its other items. An L item spoils a successful get response and a
  // set request, but not a failed get response. A subscribe response needs T even on failure.
  const ParseCase cases[] = {
      {"no bytes", "", -10, 0},
      {"lock response alone", "l", 0, MUXDX_PDU_LOCK_RSP},
      {"info request alone", "I", -1, MUXDX_PDU_INFO},
      {"unknown lead", "Z", -8, 0},
      {"unknown lead with items", "Z" + T, -8, 0},
      {"malformed wins over unknown lead", "Z" + item_len('T', 5, "ab"), -10, 0},
      {"header cut after tag", "N" + T + "F", -10, 0},
      {"header cut after one length byte", "N" + T + Bytes("F\0", 2), -10, 0},
      {"text of 63", "N" + item('T', Bytes(63, 'a')), 0, MUXDX_PDU_NOTIFY},
      {"text of 64", "N" + item('T', Bytes(64, 'a')), -10, 0},
      {"text cut short", "N" + item_len('T', 4, "ab"), -10, 0},
      {"value of 256", "S" + T + F + num1('Y', 3) + item('V', Bytes(256, 'v')), 0, MUXDX_PDU_SET},
      {"value of 257, nothing follows", "S" + T + item_len('V', 257, ""), -3, 0},
      {"value over 256 wins over later malformed", "N" + item_len('V', 300, "") + "\x01", -3, 0},
      {"value over 256 wins over unknown lead", "Z" + item_len('V', 0xFFFF, "x"), -3, 0},
      {"value cut short", "N" + T + item_len('V', 3, "ab"), -10, 0},
      {"number cut short is a short number", "l" + item_len('C', 4, "\xAA\xBB"), 0,
       MUXDX_PDU_LOCK_RSP},
      {"number of 5 bytes", "l" + item('C', "12345"), -10, 0},
      {"number of 5 bytes, result tag", "l" + item('R', "12345"), -10, 0},
      {"unknown tag skipped", "N" + item('Q', "junk") + T, 0, MUXDX_PDU_NOTIFY},
      {"unknown tag running past end", "N" + T + item_len('Q', 9, "abc"), -10, 0},
      {"lead byte R is a kind, tag R an item", "R" + num1('R', 0) + T + num1('S', 1), 0,
       MUXDX_PDU_SUBSCRIBE},
      // per-kind rules
      {"info: T and F", "I" + T + F, 0, MUXDX_PDU_INFO},
      {"info: T and x", "I" + T + num1('x', 2), 0, MUXDX_PDU_INFO},
      {"info: x of length 0 counts", "I" + T + item('x', ""), 0, MUXDX_PDU_INFO},
      {"info: no T", "I" + F, -1, MUXDX_PDU_INFO},
      {"info: no field", "I" + T + num1('C', 1), -1, MUXDX_PDU_INFO},
      {"info rsp: complete", "i" + R0 + T + F + num1('Y', 1) + num1('L', 4), 0, MUXDX_PDU_INFO_RSP},
      {"info rsp: no L", "i" + R0 + T + F + num1('Y', 1), -1, MUXDX_PDU_INFO_RSP},
      {"info rsp: no R", "i" + T + F + num1('Y', 1) + num1('L', 4), -1, MUXDX_PDU_INFO_RSP},
      {"info rsp: failure alone", "i" + num1('R', 3), 0, MUXDX_PDU_INFO_RSP},
      {"info rsp: R with low 8 bits zero", "i" + item('R', Bytes("\x01\x00", 2)), -1,
       MUXDX_PDU_INFO_RSP},
      {"get: T and F", "G" + T + F, 0, MUXDX_PDU_GET},
      {"get: T alone", "G" + T, -1, MUXDX_PDU_GET},
      {"get rsp: complete", "g" + R0 + T + F + num1('Y', 1) + item('V', "1234"), 0,
       MUXDX_PDU_GET_RSP},
      {"get rsp: with L", "g" + R0 + T + F + num1('Y', 1) + item('V', "1234") + num1('L', 4), -1,
       MUXDX_PDU_GET_RSP},
      {"get rsp: no V", "g" + R0 + T + F + num1('Y', 1), -1, MUXDX_PDU_GET_RSP},
      {"get rsp: no R", "g" + T + F + num1('Y', 1) + item('V', "1"), -1, MUXDX_PDU_GET_RSP},
      {"get rsp: failure alone", "g" + num1('R', 2), 0, MUXDX_PDU_GET_RSP},
      {"get rsp: failure with L", "g" + num1('R', 2) + num1('L', 1), 0, MUXDX_PDU_GET_RSP},
      {"set: complete", "S" + T + F + num1('Y', 1) + item('V', "1"), 0, MUXDX_PDU_SET},
      {"set: with L", "S" + T + F + num1('Y', 1) + item('V', "1") + num1('L', 1), -1,
       MUXDX_PDU_SET},
      {"set: x instead of F", "S" + T + num1('x', 1) + num1('Y', 1) + item('V', "1"), -1,
       MUXDX_PDU_SET},
      {"set: no Y", "S" + T + F + item('V', "1"), -1, MUXDX_PDU_SET},
      {"set: no V", "S" + T + F + num1('Y', 1), -1, MUXDX_PDU_SET},
      {"set rsp: complete", "s" + R0 + T + F, 0, MUXDX_PDU_SET_RSP},
      {"set rsp: no F", "s" + R0 + T, -1, MUXDX_PDU_SET_RSP},
      {"set rsp: failure alone", "s" + num1('R', 1), 0, MUXDX_PDU_SET_RSP},
      {"subscribe: T and S", "R" + T + num1('S', 0), 0, MUXDX_PDU_SUBSCRIBE},
      {"subscribe: W does not do", "R" + T + num1('W', 1), -1, MUXDX_PDU_SUBSCRIBE},
      {"subscribe rsp: T and R", "r" + R0 + T, 0, MUXDX_PDU_SUBSCRIBE_RSP},
      {"subscribe rsp: failure still needs T", "r" + num1('R', 3), -1, MUXDX_PDU_SUBSCRIBE_RSP},
      {"lock: T and W", "L" + T + num1('W', 1), 0, MUXDX_PDU_LOCK},
      {"lock: S does not do", "L" + T + num1('S', 1), -1, MUXDX_PDU_LOCK},
      {"lock rsp: anything", "l" + F + num1('L', 9), 0, MUXDX_PDU_LOCK_RSP},
      {"notify: T alone", "N" + item('T', ""), 0, MUXDX_PDU_NOTIFY},
      {"notify: no T", "N" + F, -1, MUXDX_PDU_NOTIFY},
  };
  for (const auto &c : cases) {
    muxdx_pdu p;
    // The fill makes a kind that the parser did not set read as 0xEEEEEEEE, which matches no row.
    memset(&p, 0xEE, sizeof p);
    EXPECT_EQ(parse(c.bytes, &p), c.result) << c.name;
    EXPECT_EQ(p.kind, c.kind) << c.name;
  }
}

TEST(MuxdxParse, StoredFields) {
  muxdx_pdu p;
  memset(&p, 0xEE, sizeof p);
  // record is cleared first: absent items read as zero
  ASSERT_EQ(parse("N" + item('T', "tab"), &p), 0);
  EXPECT_STREQ(p.table, "tab");
  EXPECT_STREQ(p.field, "");
  EXPECT_EQ(p.row, 0u);
  EXPECT_EQ(p.cookie, 0u);
  EXPECT_EQ(p.value_len, 0);
  // The last byte of the value shows that the clearing covers the whole array, not just its start.
  EXPECT_EQ(p.value[255], 0);

  // a short cookie at the end of the data, a 24-bit row, a zero-length number
  ASSERT_EQ(parse("l" + item('X', "\x01\x02\x03") + num1('R', 9) + item('R', "") +
                      item_len('C', 4, "\xAA\xBB"),
                  &p),
            0);
  EXPECT_EQ(p.row, 0x010203u);
  EXPECT_EQ(p.result, 0);
  EXPECT_EQ(p.cookie, 0xAABBu);

  // widths kept: low 8 bits of R, x, S; low 16 of Y, L
  ASSERT_EQ(parse("l" + item('R', "\x12\x34\x56\x78") + item('x', "\x01\x02") +
                      item('Y', "\x11\x22\x33") + item('S', "\x07") + item('C', "\xFF\xFF\xFF\xFF"),
                  &p),
            0);
  EXPECT_EQ(p.result, 0x78);
  EXPECT_EQ(p.field_no, 0x02);
  EXPECT_EQ(p.value_type, 0x2233);
  EXPECT_EQ(p.flag, 7);
  EXPECT_EQ(p.cookie, 0xFFFFFFFFu);

  // same tag twice: the second stands; S and W share flag; L and V share value_len
  ASSERT_EQ(parse("N" + item('T', "one") + item('T', "second") + num1('S', 4) + num1('W', 5) +
                      item('V', "abc") + num1('L', 10),
                  &p),
            0);
  EXPECT_STREQ(p.table, "second");
  EXPECT_EQ(p.flag, 5);
  EXPECT_EQ(p.value_len, 10);
  EXPECT_EQ(Bytes(reinterpret_cast<char *>(p.value), 3), "abc");
  ASSERT_EQ(parse("N" + item('T', "t") + num1('L', 10) + item('V', "ab"), &p), 0);
  EXPECT_EQ(p.value_len, 2);

  // after -1 the kind and the items read are kept
  ASSERT_EQ(parse("G" + item('T', "tab") + num1('C', 5), &p), -1);
  EXPECT_EQ(p.kind, static_cast<uint32_t>(MUXDX_PDU_GET));
  EXPECT_STREQ(p.table, "tab");
  EXPECT_EQ(p.cookie, 5u);
}

// Records of every kind, with the fields that its items carry.
struct RoundTrip {
  muxdx_pdu pdu;
  // Each flag says whether the field of that name is compared after the trip. A field that the
  // kind does not send comes back as zero and would not match the full input record.
  bool table, row, field, cookie, field_no, result, value_type, flag, value_len, value;
};

std::vector<RoundTrip> round_trips() {
  std::vector<RoundTrip> v;
  auto add = [&](uint32_t kind, uint32_t row, const char *field, uint16_t type, uint8_t result,
                 std::initializer_list<int> carried) {
    RoundTrip r{};
    r.pdu = full_record(kind, row, field, type);
    // Set after full_record, which leaves the result at 0; the responses that test a failure code
    // pass 3 or 5.
    r.pdu.result = result;
    r.pdu.flag = 7;
    // The positions must match the enum below, where T is 0 and V is 9. Changing one order without
    // the other would make the test compare the wrong fields without any error.
    bool *flags[] = {&r.table,  &r.row,        &r.field, &r.cookie,    &r.field_no,
                     &r.result, &r.value_type, &r.flag,  &r.value_len, &r.value};
    for (int i : carried) *flags[i] = true;
    v.push_back(r);
  };
  // The names stand for record fields rather than for items on the wire. S means the flag, also
  // for lock requests that send it as W, and L means value_len, which V alone sets in a get
  // response.
  enum { T, X, F, C, x, R, Y, S, L, V };
  add(MUXDX_PDU_INFO, 70000, "field", 1, 0, {T, X, F, C});
  add(MUXDX_PDU_INFO, 0, "", 1, 0, {T, X, F, C, x});
  add(MUXDX_PDU_INFO_RSP, 3, "f", TQ_TYPE_ENUM, 0, {T, X, F, C, R, Y, L, V});
  // Same as the line above but for the type: no V is sent, yet the length 3 still arrives through
  // L.
  add(MUXDX_PDU_INFO_RSP, 3, "f", TQ_TYPE_IPV6, 0, {T, X, F, C, R, Y, L});
  add(MUXDX_PDU_GET, 1, "mtu", 1, 0, {T, X, F, C});
  add(MUXDX_PDU_GET, 1, "", 1, 0, {T, X, F, C, x});
  add(MUXDX_PDU_GET_RSP, 2, "f", TQ_TYPE_STRING, 0, {T, X, F, C, R, Y, L, V});
  add(MUXDX_PDU_SET, 300, "f", TQ_TYPE_INT, 0, {T, X, F, C, Y, L, V});
  add(MUXDX_PDU_SET_RSP, 0, "f", 1, 0, {T, X, F, C, R, L, V});
  add(MUXDX_PDU_SUBSCRIBE, 0, "", 1, 0, {T, C, S});
  add(MUXDX_PDU_SUBSCRIBE_RSP, 0, "", 1, 3, {T, C, R});
  add(MUXDX_PDU_LOCK, 0, "", 1, 0, {T, C, S});
  add(MUXDX_PDU_LOCK_RSP, 0, "", 1, 5, {C, R});
  add(MUXDX_PDU_NOTIFY, 65536, "f", 1, 0, {T, X, F});
  return v;
}

TEST(MuxdxParse, RoundTripEveryKind) {
  for (const RoundTrip &r : round_trips()) {
    const muxdx_pdu &in = r.pdu;
    muxdx_pdu out;
    SCOPED_TRACE("kind " + std::to_string(in.kind) + " field '" + in.field + "'");
    ASSERT_EQ(parse(encode(in), &out), 0);
    EXPECT_EQ(out.kind, in.kind);
    if (r.table) {
      EXPECT_STREQ(out.table, in.table);
    }
    if (r.row) {
      EXPECT_EQ(out.row, in.row);
    }
    if (r.field) {
      EXPECT_STREQ(out.field, in.field);
    }
    if (r.cookie) {
      EXPECT_EQ(out.cookie, in.cookie);
    }
    if (r.field_no) {
      EXPECT_EQ(out.field_no, in.field_no);
    }
    if (r.result) {
      EXPECT_EQ(out.result, in.result);
    }
    if (r.value_type) {
      EXPECT_EQ(out.value_type, in.value_type);
    }
    if (r.flag) {
      // Compared with 1 and not with the input, which holds 7.
      EXPECT_EQ(out.flag, 1);
    }
    if (r.value_len) {
      EXPECT_EQ(out.value_len, in.value_len);
    }
    if (r.value) {
      EXPECT_EQ(memcmp(out.value, in.value, in.value_len), 0);
    }
  }
}

// A cut number is accepted as a shorter number, so a truncated message can still parse with 0.
// This test fixes which cuts are noticed and which are not.
TEST(MuxdxParse, EveryPrefixOfAnEncodingGivesADefinedCode) {
  for (const RoundTrip &r : round_trips()) {
    const Bytes full = encode(r.pdu);
    // Where each prefix length cuts: inside a header or a text/bytes value
    // the parse must report malformed bytes; elsewhere it is well-formed.
    std::vector<bool> malformed(full.size(), false);
    for (size_t i = 1; i < full.size();) {
      const char tag = full[i];
      const size_t n = (static_cast<uint8_t>(full[i + 1]) << 8) | static_cast<uint8_t>(full[i + 2]);
      const bool cut_is_overrun = tag == 'T' || tag == 'F' || tag == 'V';
      // For T "net" at i = 1, lengths 2 and 3 cut the header and 4 to 6 cut the text, so all five
      // are malformed. Length 7 ends exactly behind the item and is left to the next round.
      for (size_t k = i + 1; k < i + 3 + n; ++k) {
        malformed[k] = k < i + 3 || cut_is_overrun;
      }
      i += 3 + n;
    }
    for (size_t len = 0; len < full.size(); ++len) {
      muxdx_pdu p;
      const int rc = parse(full.substr(0, len), &p);
      SCOPED_TRACE("kind " + std::to_string(r.pdu.kind) + " prefix " + std::to_string(len));
      if (len == 0 || malformed[len]) {
        EXPECT_EQ(rc, -10);
      } else {
        // Which of the two it is depends on whether the required items came before the cut. The
        // kind is known in both cases, as the lead byte was read.
        EXPECT_TRUE(rc == 0 || rc == -1) << rc;
        EXPECT_EQ(p.kind, r.pdu.kind);
      }
    }
  }
}

// A request and the responses to it, byte for byte in both directions, with
// numbers of 1, 2 and 4 bytes: the same bytes whatever the host's byte order
// and word size.
TEST(MuxdxWire, RequestAndResponsesInBothDirections) {
  struct Case {
    const char *name;
    muxdx_pdu pdu;
    const char *hex;
  };
  muxdx_pdu get = record(MUXDX_PDU_GET);
  strcpy(get.table, "net");
  strcpy(get.field, "mtu");
  get.row = 300;
  get.cookie = 0x12345678;
  // Starting from the request gives the response the same names, row and cookie.
  muxdx_pdu get_rsp = get;
  get_rsp.kind = MUXDX_PDU_GET_RSP;
  get_rsp.value_type = TQ_TYPE_INT;
  get_rsp.value_len = 4;
  // The value is 1500 spelled out as bytes, not copied from an integer, so the expected text holds
  // on hosts of either byte order.
  memcpy(get_rsp.value, "\x00\x00\x05\xDC", 4);
  muxdx_pdu sub_rsp = record(MUXDX_PDU_SUBSCRIBE_RSP);
  strcpy(sub_rsp.table, "t");
  sub_rsp.cookie = 0xBEEF;
  sub_rsp.result = MUXDX_RES_TOO_LONG;
  const Case cases[] = {
      {"get request", get,
       "47 54 00 03 6E 65 74 43 00 04 12 34 56 78 58 00 02 01 2C 46 00 03 6D 74 75"},
      {"get response", get_rsp,
       "67 52 00 01 00 54 00 03 6E 65 74 43 00 04 12 34 56 78 58 00 02 01 2C "
       "46 00 03 6D 74 75 59 00 01 01 56 00 04 00 00 05 DC"},
      {"subscribe response", sub_rsp, "72 52 00 01 02 54 00 01 74 43 00 02 BE EF"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes b = encode(c.pdu);
    EXPECT_EQ(hex(b), c.hex);
    muxdx_pdu back;
    ASSERT_EQ(parse(b, &back), 0);
    // All fields can be compared here, unlike in RoundTripEveryKind, because those that a kind
    // does not send were left at zero in the input.
    EXPECT_EQ(back.kind, c.pdu.kind);
    EXPECT_STREQ(back.table, c.pdu.table);
    EXPECT_STREQ(back.field, c.pdu.field);
    EXPECT_EQ(back.row, c.pdu.row);
    EXPECT_EQ(back.cookie, c.pdu.cookie);
    EXPECT_EQ(back.result, c.pdu.result);
    EXPECT_EQ(back.value_type, c.pdu.value_type);
    // Stops the test on a mismatch, because the comparison below uses this length for both values.
    ASSERT_EQ(back.value_len, c.pdu.value_len);
    EXPECT_EQ(memcmp(back.value, c.pdu.value, c.pdu.value_len), 0);
  }
}

}  // namespace
