// The tools' JSON string escaper: exact output for each kind of byte, and
// for every short byte string a literal that a strict JSON parser accepts.

#include "common/json_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#ifdef TQ_HAVE_JSON_PARSER
#include <nlohmann/json.hpp>
#endif

namespace {

struct EscapeCase {
  std::string in;
  std::string out;  // without the quotes
  size_t replaced;
};

TEST(JsonText, EscapesAndReplacements) {
  const std::string fffd = "\xef\xbf\xbd";
  const EscapeCase cases[] = {
      {"", "", 0},
      {"plain text ~", "plain text ~", 0},
      {"a\"b\\c/", "a\\\"b\\\\c/", 0},
      {"\b\f\n\r\t", "\\b\\f\\n\\r\\t", 0},
      {std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f", 0},
      {"\x7f", "\\u007f", 0},  // DEL, as both tools write it now
      // well-formed sequences of two, three and four bytes pass unchanged
      {"\xc3\xa9", "\xc3\xa9", 0},
      {"\xc2\x80", "\xc2\x80", 0},
      {"\xe2\x82\xac", "\xe2\x82\xac", 0},
      {"\xef\xbf\xbf", "\xef\xbf\xbf", 0},
      {"\xed\x9f\xbf", "\xed\x9f\xbf", 0},  // U+D7FF, just below the surrogates
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", 0},
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", 0},  // U+10FFFF
      // what the structural check lets through but UTF-8 does not allow
      {"\xc0\xaf", fffd + fffd, 2},                                   // overlong '/'
      {"\xc0\x80", fffd + fffd, 2},                                   // overlong NUL
      {"\xc1\xbf", fffd + fffd, 2},                                   // overlong
      {"\xe0\x80\xaf", fffd + fffd + fffd, 3},                        // overlong, three bytes
      {"\xed\xa0\x80", fffd + fffd + fffd, 3},                        // a UTF-16 surrogate
      {"\xf0\x8f\xbf\xbf", fffd + fffd + fffd + fffd, 4},             // overlong, four bytes
      {"\xf4\x90\x80\x80", fffd + fffd + fffd + fffd, 4},             // above U+10FFFF
      {"\xf8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd, 5},  // five-byte form
      // what neither allows
      {"\x80", fffd, 1},
      {"\xfe\xff", fffd + fffd, 2},
      {"x\xe2\x82", "x" + fffd + fffd, 2},  // cut short at the end
      {"\xe2\x28\xa1", fffd + "(" + fffd, 2},
      // a bad byte does not swallow the good text around it
      {"a\xff\xc3\xa9z", "a" + fffd + "\xc3\xa9z", 1},
  };
  for (const EscapeCase &c : cases) {
    std::string out = "prefix:";
    EXPECT_EQ(tqtools::append_json_string(out, c.in), c.replaced) << c.out;
    EXPECT_EQ(out, "prefix:\"" + c.out + "\"");
    EXPECT_EQ(tqtools::json_string(c.in), "\"" + c.out + "\"");
  }
}

#ifdef TQ_HAVE_JSON_PARSER

// Every output parses; a text with nothing replaced reads back as itself;
// and a sequence that the parser takes as UTF-8 is never replaced.
void check_parses(const std::string &in) {
  std::string out;
  const size_t replaced = tqtools::append_json_string(out, in);
  nlohmann::json j = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(j.is_string()) << testing::PrintToString(in);
  if (replaced == 0) {
    EXPECT_EQ(j.get<std::string>(), in) << testing::PrintToString(in);
  }

  bool plain = true;  // nothing the escaper must escape
  for (unsigned char c : in) plain = plain && c >= 0x20 && c != '"' && c != '\\' && c != 0x7f;
  if (plain && nlohmann::json::accept("\"" + in + "\"")) {
    EXPECT_EQ(replaced, 0u) << testing::PrintToString(in);
  }
}

TEST(JsonText, EveryShortByteStringGivesValidJson) {
  for (int a = 0; a < 256; a++) {
    check_parses(std::string(1, static_cast<char>(a)));
    for (int b = 0; b < 256; b++)
      check_parses(std::string{static_cast<char>(a), static_cast<char>(b)});
  }
  // Three- and four-byte leads with every second byte, then the edges of the
  // continuation range.
  const int tails[] = {0x00, 0x41, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xff};
  for (int lead = 0xe0; lead < 0x100; lead++)
    for (int second = 0; second < 256; second++)
      for (int third : tails)
        for (int fourth : tails) {
          std::string s{static_cast<char>(lead), static_cast<char>(second),
                        static_cast<char>(third), static_cast<char>(fourth)};
          check_parses(s);
          check_parses(s.substr(0, 3));
        }
}

#endif

}  // namespace
