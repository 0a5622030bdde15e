/*
 * tqvalue.cpp - validators and parsers of value texts: printable ASCII,
 * structural UTF-8, IPv4, IPv6 and MAC address texts.
 *
 * Validators return 1 for valid and 0 for invalid; parsers return 0 for
 * success and 1 for failure.
 */
#include <arpa/inet.h>
#include <ctype.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "tq.h"

namespace {

// UTF-8 lead bytes: mask, value, sequence length per row. A lead byte
// belongs to the first row for which (byte & mask) == value.
constexpr uint8_t kUtf8Leads[18] = {
    0x80, 0x00, 1,  // 0xxxxxxx
    0xE0, 0xC0, 2,  // 110xxxxx
    0xF0, 0xE0, 3,  // 1110xxxx
    0xF8, 0xF0, 4,  // 11110xxx
    0xFC, 0xF8, 5,  // 111110xx
    0xFE, 0xFC, 6,  // 1111110x
};

// Sequence length for a lead byte, or 0 when the byte cannot start one.
uint32_t utf8_sequence_length(uint8_t lead) {
  for (uint32_t row = 0; row < sizeof kUtf8Leads; row += 3) {
    if ((lead & kUtf8Leads[row]) == kUtf8Leads[row + 1]) return kUtf8Leads[row + 2];
  }
  return 0;
}

constexpr bool is_continuation(uint8_t byte) {
  return (byte & 0xC0) == 0x80;
}

// The address parsers read numbers as the C library's unsigned conversions
// do (white space before a number skipped, an optional plus sign, leading
// zeros without meaning), but refuse what those conversions accept and
// wrap: a minus sign, a number too large for its byte, and a "0x" prefix.

const char *skip_space(const char *p) {
  while (isspace(static_cast<unsigned char>(*p))) ++p;
  return p;
}

int digit_value(char c, int base) {
  int v = 36;
  if (c >= '0' && c <= '9') v = c - '0';
  if (c >= 'a' && c <= 'z') v = c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') v = c - 'A' + 10;
  return v < base ? v : -1;
}

// One decimal number of 0 to 255, with any number of digits; the position
// after it, or NULL when there is none or it is too large.
const char *decimal_octet(const char *p, uint8_t *out) {
  p = skip_space(p);
  if (*p == '+') ++p;
  if (digit_value(*p, 10) < 0) return nullptr;
  unsigned v = 0;
  for (int d; (d = digit_value(*p, 10)) >= 0; ++p) {
    v = v * 10 + static_cast<unsigned>(d);
    if (v > 255) return nullptr;
  }
  *out = static_cast<uint8_t>(v);
  return p;
}

// One or two hexadecimal digits, the plus sign counted among the two; the
// position after them, or NULL when there is no digit.
const char *hex_octet(const char *p, uint8_t *out) {
  p = skip_space(p);
  int width = 2;
  if (*p == '+') {
    ++p;
    --width;
  }
  if (digit_value(*p, 16) < 0) return nullptr;
  unsigned v = 0;
  for (int d; width > 0 && (d = digit_value(*p, 16)) >= 0; ++p, --width) {
    v = v * 16 + static_cast<unsigned>(d);
  }
  *out = static_cast<uint8_t>(v);
  return p;
}

bool is_mac_separator(char c) {
  return c == '-' || c == ':' || c == ' ';
}

}  // namespace

extern "C" {

int tq_verify_printable_ascii(const void *bytes, uint32_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  for (uint32_t i = 0; i < len; i++) {
    // Printable ASCII, space to '~': what isprint says of ASCII in every
    // locale.
    if (p[i] < 0x20 || p[i] > 0x7e) return 0;
  }
  return 1;
}

int tq_verify_utf8_encoding(const void *bytes, int32_t len) {
  // A length of 0 or below is an empty range.
  if (len <= 0) return 1;
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  const uint32_t end = static_cast<uint32_t>(len);
  uint32_t pos = 0;
  while (pos < end) {
    const uint32_t seq = utf8_sequence_length(p[pos]);
    if (seq == 0 || end - pos < seq) return 0;
    for (uint32_t i = 1; i < seq; i++) {
      if (!is_continuation(p[pos + i])) return 0;
    }
    pos += seq;
  }
  return 1;
}

int tq_string2ipv4(const char *text, uint8_t out[4]) {
  uint8_t bytes[4];
  const char *p = text;
  for (int i = 0; i < 4; i++) {
    p = decimal_octet(p, &bytes[i]);
    if (p == nullptr) return 1;
    if (i < 3 && *p++ != '.') return 1;
  }
  if (*p != '\0') return 1;
  memcpy(out, bytes, sizeof bytes);
  return 0;
}

int tq_string2ipv6(const char *text, uint8_t out[16]) {
  return inet_pton(AF_INET6, text, out) == 1 ? 0 : 1;
}

int tq_string2mac(const char *text, uint8_t out[6]) {
  uint8_t bytes[6];
  const char *p = text;
  for (int i = 0; i < 6; i++) {
    p = hex_octet(p, &bytes[i]);
    if (p == nullptr) return 1;
    if (i < 5) {
      // A run of one or more separators, in any mix.
      if (!is_mac_separator(*p)) return 1;
      while (is_mac_separator(*p)) ++p;
    }
  }
  if (*p != '\0') return 1;
  memcpy(out, bytes, sizeof bytes);
  return 0;
}

}  // extern "C"
