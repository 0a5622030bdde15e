// json_text.cpp - JSON string literals for the tools.
#include "json_text.h"

#include <cstdint>

namespace tqtools {

// The lead byte fixes the length and, for E0, ED, F0 and F4, a narrower range for the second byte;
// later bytes need only be 80 to BF. ED A0 80, a surrogate, has hi at 9f, so its a0 fails and the
// result is 0.
size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  const auto at = [&s](size_t i) { return static_cast<uint8_t>(s[i]); };
  const uint8_t lead = at(0);
  if (lead < 0x80) return 1;
  size_t len;
  uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
  if (lead >= 0xc2 && lead <= 0xdf) {
    len = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    len = 3;
    if (lead == 0xe0) lo = 0xa0;  // overlong below
    if (lead == 0xed) hi = 0x9f;  // surrogates above
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    len = 4;
    if (lead == 0xf0) lo = 0x90;  // overlong below
    if (lead == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return 0;  // a continuation byte, C0, C1, or F5 to FF
  }
  // The size test has to come first: at() checks no bounds, and a sequence cut off by the end of s
  // must not be read past it.
  if (s.size() < len || at(1) < lo || at(1) > hi) return 0;
  for (size_t i = 2; i < len; i++)
    if (at(i) < 0x80 || at(i) > 0xbf) return 0;
  return len;
}

size_t append_json_string(std::string &out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t replaced = 0;
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<uint8_t>(s[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else if (c < 0x80) {
          out += static_cast<char>(c);
        } else if (size_t n = utf8_sequence_length(s.substr(i)); n > 0) {
          out.append(s.data() + i, n);
          i += n;
          // i is already past the whole sequence, so the i++ after the switch must be skipped.
          continue;
        } else {
          // One byte is consumed, and the scan resumes at the next: E2 82 followed by 'A' gives
          // two replacements, then A.
          out += "\xef\xbf\xbd";
          replaced++;
        }
    }
    i++;
  }
  out += '"';
  return replaced;
}

std::string json_string(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

}  // namespace tqtools
