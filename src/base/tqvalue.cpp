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
#include <cstdio>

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

}  // namespace

extern "C" {

int tq_verify_printable_ascii(const void *bytes, uint32_t len) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  for (uint32_t i = 0; i < len; i++) {
    if (p[i] >= 0x80 || !isprint(p[i])) return 0;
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
  unsigned int n[4];
  char trailing;
  if (sscanf(text, "%u.%u.%u.%u%c", &n[0], &n[1], &n[2], &n[3], &trailing) != 4) return 1;
  for (unsigned int v : n) {
    if (v >= 256) return 1;
  }
  for (int i = 0; i < 4; i++) out[i] = static_cast<uint8_t>(n[i]);
  return 0;
}

int tq_string2ipv6(const char *text, uint8_t out[16]) {
  return inet_pton(AF_INET6, text, out) == 1 ? 0 : 1;
}

int tq_string2mac(const char *text, uint8_t out[6]) {
  unsigned int n[6];
  char trailing;
  if (sscanf(text, "%2x%*[-: ]%2x%*[-: ]%2x%*[-: ]%2x%*[-: ]%2x%*[-: ]%2x%c", &n[0], &n[1], &n[2],
             &n[3], &n[4], &n[5], &trailing) != 6)
    return 1;
  for (int i = 0; i < 6; i++) out[i] = static_cast<uint8_t>(n[i]);
  return 0;
}

}  // extern "C"
