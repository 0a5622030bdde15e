// Validators and parsers of value texts.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "tq.h"

namespace {

using namespace std::string_literals;  // "..."s keeps embedded NULs

struct BytesCase {
  std::string bytes;
  int valid;
};

TEST(TqValue, PrintableAscii) {
  const BytesCase cases[] = {
      {""s, 1},     {" "s, 1},      {"~"s, 1},    {"Hello, World! 0123456789 {|}"s, 1},
      {"a\tb"s, 0}, {"\x7f"s, 0},   {"\x1f"s, 0}, {"ab\x80"s, 0},
      {"\xff"s, 0}, {"ab\0cd"s, 0},  // a NUL inside the range is judged like any byte
  };
  for (const BytesCase &c : cases) {
    EXPECT_EQ(tq_verify_printable_ascii(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())),
              c.valid)
        << testing::PrintToString(c.bytes);
  }
}

TEST(TqValue, Utf8Structure) {
  const BytesCase cases[] = {
      {""s, 1},
      {"plain"s, 1},
      {"\xc3\xa9"s, 1},
      {"\xe2\x82\xac"s, 1},
      {"\xf0\x9f\x98\x80"s, 1},
      {"\xf8\x88\x80\x80\x80"s, 1},      // 5-byte form
      {"\xfc\x84\x80\x80\x80\x80"s, 1},  // 6-byte form
      {"\xc0\x80"s, 1},                  // overlong, accepted
      {"\xed\xa0\x80"s, 1},              // surrogate, accepted
      {"a\0b"s, 1},                      // NUL is a one-byte sequence
      {"x\xc3\xa9y\xe2\x82\xac"s, 1},
      {"\x80"s, 0},
      {"\xbf"s, 0},
      {"\xfe"s, 0},
      {"\xff"s, 0},
      {"ab\xc3"s, 0},  // sequence cut by the end of the range
      {"\xf0\x9f\x98"s, 0},
      {"\xe2\x28\xa1"s, 0},  // second byte not a continuation
      {"\xe2\x82\x28"s, 0},  // third byte not a continuation
      {"\xc3\xa9\xa9"s, 0},  // stray continuation byte
  };
  for (const BytesCase &c : cases) {
    EXPECT_EQ(tq_verify_utf8_encoding(c.bytes.data(), static_cast<int32_t>(c.bytes.size())),
              c.valid)
        << testing::PrintToString(c.bytes);
  }
}

TEST(TqValue, ValidatorsLookAtExactlyLenBytes) {
  const char text[] = "ok\x01";
  EXPECT_EQ(tq_verify_printable_ascii(text, 2), 1);
  EXPECT_EQ(tq_verify_printable_ascii(text, 3), 0);
  const char seq[] = "\xc3\xa9";
  EXPECT_EQ(tq_verify_utf8_encoding(seq, 1), 0);  // continuation lies beyond the range
  EXPECT_EQ(tq_verify_utf8_encoding(seq, 2), 1);
  // A range of zero or negative length holds nothing to reject.
  EXPECT_EQ(tq_verify_utf8_encoding("\xff", 0), 1);
  EXPECT_EQ(tq_verify_utf8_encoding("\xff", -1), 1);
}

constexpr uint8_t kUntouched = 0xEE;

struct Ipv4Case {
  const char *text;
  int result;
  std::array<uint8_t, 4> bytes;  // checked on success
};

TEST(TqValue, String2Ipv4) {
  const Ipv4Case cases[] = {
      {"10.1.2.3", 0, {0x0A, 0x01, 0x02, 0x03}},
      {"255.255.255.255", 0, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"0.0.0.0", 0, {0, 0, 0, 0}},
      {"010.1.2.3", 0, {10, 1, 2, 3}},  // leading zero is not octal
      {" 1. 2. 3. 4", 0, {1, 2, 3, 4}},
      {"256.1.1.1", 1, {}},
      {"1.2.3.256", 1, {}},
      {"1.2.3", 1, {}},
      {"1.2.3.4 ", 1, {}},
      {"1.2.3.4\n", 1, {}},
      {"1.2.3.4x", 1, {}},
      {"1.2.3.4.5", 1, {}},
      {"1,2,3,4", 1, {}},
      {"", 1, {}},
      {"a.b.c.d", 1, {}},
  };
  for (const Ipv4Case &c : cases) {
    uint8_t out[4];
    memset(out, kUntouched, sizeof out);
    EXPECT_EQ(tq_string2ipv4(c.text, out), c.result) << '"' << c.text << '"';
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(out[i], c.result == 0 ? c.bytes[i] : kUntouched) << '"' << c.text << "\" " << i;
    }
  }
}

TEST(TqValue, String2Ipv6) {
  const struct {
    const char *text;
    int result;
  } cases[] = {
      {"fe80::1", 0},          {"::", 0},        {"2001:db8:0:0:1:0:0:1", 0},
      {"::ffff:192.0.2.1", 0}, {"1::2::3", 1},   {"1:2:3:4:5:6:7:8:9", 1},
      {"12345::", 1},          {"192.0.2.1", 1}, {"", 1},
  };
  for (const auto &c : cases) {
    uint8_t out[16];
    EXPECT_EQ(tq_string2ipv6(c.text, out), c.result) << '"' << c.text << '"';
  }

  uint8_t out[16];
  ASSERT_EQ(tq_string2ipv6("2001:db8::ffff:192.0.2.1", out), 0);
  const uint8_t want[16] = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
  EXPECT_EQ(memcmp(out, want, sizeof want), 0);
}

struct MacCase {
  const char *text;
  int result;
  std::array<uint8_t, 6> bytes;  // checked on success
};

TEST(TqValue, String2Mac) {
  const std::array<uint8_t, 6> sample = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  const MacCase cases[] = {
      {"00:1a:2B:3c:4D:5e", 0, sample},
      {"00-1a-2b-3c-4d-5e", 0, sample},
      {"00 1a 2b 3c 4d 5e", 0, sample},
      {"00:-1a - 2b::3c: 4d-:5e", 0, sample},  // any run of separators
      {"0:1:2:3:4:5", 0, {0, 1, 2, 3, 4, 5}},
      {"ff:FF:fF:Ff:ff:ff", 0, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"001a2b3c4d5e", 1, {}},
      {"00:1a:2b:3c:4d", 1, {}},
      {"00:1a:2b:3c:4d:5e ", 1, {}},
      {"00:1a:2b:3c:4d:5e:6f", 1, {}},
      {"00.1a.2b.3c.4d.5e", 1, {}},
      {"00:1a:2b:3c:4d:5g", 1, {}},  // g: '5' taken, 'g' trails
      {"001:1a:2b:3c:4d:5e", 1, {}},
      {"", 1, {}},
  };
  for (const MacCase &c : cases) {
    uint8_t out[6];
    memset(out, kUntouched, sizeof out);
    EXPECT_EQ(tq_string2mac(c.text, out), c.result) << '"' << c.text << '"';
    for (int i = 0; i < 6; i++) {
      EXPECT_EQ(out[i], c.result == 0 ? c.bytes[i] : kUntouched) << '"' << c.text << "\" " << i;
    }
  }
}

// What the unsigned conversions of the C library accept but wrap or read
// as another number is refused: a number too large for its byte (however
// many digits), a minus sign, a "0x" prefix. What they keep stays: white
// space before a number, leading zeros, a plus sign, separator runs.
TEST(TqValue, AddressParsersRefuseWrappedSignedAndPrefixedNumbers) {
  const Ipv4Case ipv4[] = {
      {"4294967297.0.0.1", 1, {}},
      {"-4294967295.0.0.1", 1, {}},
      {"4294967296.0.0.0", 1, {}},
      {"99999999999999999999999.1.1.1", 1, {}},
      {"1.2.3.4294967300", 1, {}},
      {"-1.2.3.4", 1, {}},
      {"1.2.3.-0", 1, {}},
      {" -1.2.3.4", 1, {}},
      {"0x1.2.3.4", 1, {}},
      {"1.0x2.3.4", 1, {}},
      {"+.1.2.3", 1, {}},
      {"0000000000000000000010.1.2.3", 0, {10, 1, 2, 3}},
      {"000255.0.0.1", 0, {255, 0, 0, 1}},
      {"\t1.\n2.\v3. 4", 0, {1, 2, 3, 4}},
      {"+1.2.3.+4", 0, {1, 2, 3, 4}},
  };
  for (const Ipv4Case &c : ipv4) {
    uint8_t out[4];
    memset(out, kUntouched, sizeof out);
    EXPECT_EQ(tq_string2ipv4(c.text, out), c.result) << '"' << c.text << '"';
    for (int i = 0; i < 4; i++) {
      EXPECT_EQ(out[i], c.result == 0 ? c.bytes[i] : kUntouched) << '"' << c.text << "\" " << i;
    }
  }

  const MacCase mac[] = {
      {"-1:2:3:4:5:6", 1, {}},
      {" -1 2 3 4 5 6", 1, {}},
      {"00:1a:2b:3c:4d:\t-5", 1, {}},
      {"0x:1a:2b:3c:4d:5e", 1, {}},
      {"0X:1a:2b:3c:4d:5e", 1, {}},
      {"00:1a:0x:3c:4d:5e", 1, {}},
      {"0x1:1a:2b:3c:4d:5e", 1, {}},
      {"\t00:\n1a:2b:3c:4d:5e", 0, {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}},
      {"0a:-0B:-:0c:: 0d- 0E:0f", 0, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
      {"+a:+b:c:d:e:f", 0, {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
      {"+ab:1:2:3:4:5", 1, {}},  // the sign takes one of the two places
  };
  for (const MacCase &c : mac) {
    uint8_t out[6];
    memset(out, kUntouched, sizeof out);
    EXPECT_EQ(tq_string2mac(c.text, out), c.result) << '"' << c.text << '"';
    for (int i = 0; i < 6; i++) {
      EXPECT_EQ(out[i], c.result == 0 ? c.bytes[i] : kUntouched) << '"' << c.text << "\" " << i;
    }
  }
}

}  // namespace
