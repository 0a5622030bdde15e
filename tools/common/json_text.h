// json_text.h - JSON string literals for the tools (tqd and tqctl).
//
// A value of the store is a run of bytes; a JSON text is Unicode. The
// escaper writes every byte that is part of a well-formed UTF-8 sequence as
// it is, escapes what JSON requires or a terminal should not see, and
// replaces every other byte with U+FFFD, so its output always parses:
//
//   "  \  as \" \\          backspace, form feed, newline, return, tab
//                           as \b \f \n \r \t
//   other bytes below 0x20, and 0x7f (DEL), as \u00XX (lower-case hex)
//   well-formed UTF-8 (at most four bytes, no overlong form, no surrogate,
//   nothing above U+10FFFF) unchanged
//   any other byte: U+FFFD (EF BF BD), one per byte
//
// Thread-safe: no state.
#ifndef TQ_TOOLS_COMMON_JSON_TEXT_H
#define TQ_TOOLS_COMMON_JSON_TEXT_H

#include <cstddef>
#include <string>
#include <string_view>

namespace tqtools {

// Appends s as a JSON string literal, quotes included. Returns the number of
// bytes that were replaced with U+FFFD (0 when the text went through whole).
size_t append_json_string(std::string &out, std::string_view s);

// s as a JSON string literal, quotes included.
std::string json_string(std::string_view s);

// Length of the well-formed UTF-8 sequence that starts s (1 to 4), or 0 when
// s is empty or does not start with one.
size_t utf8_sequence_length(std::string_view s);

}  // namespace tqtools

#endif  // TQ_TOOLS_COMMON_JSON_TEXT_H
