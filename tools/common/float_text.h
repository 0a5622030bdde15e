// float_text.h - the text forms of a float value for the tools (tqd and
// tqctl), one set of rules for every place that prints or reads one.
//
// Plain text: "nan" (any NaN, its sign and payload dropped), "inf", "-inf",
// or the shortest decimal that reads back as the same float ("-0" for
// negative zero, "3.4028235e+38" for the largest).
//
// JSON: finite values as bare numbers, negative zero as "-0.0" (a JSON
// reader takes "-0" for the integer 0), NaN and the infinities as the
// strings "nan", "inf" and "-inf", since JSON has no number for them.
//
// Reading: a float prints and reads back bit for bit, but for NaN, which
// reads back as the quiet NaN.
//
// Thread-safe: no state.
#ifndef TQ_TOOLS_COMMON_FLOAT_TEXT_H
#define TQ_TOOLS_COMMON_FLOAT_TEXT_H

#include <string>
#include <string_view>

namespace tqtools {

// The plain text form of f.
std::string float_text(float f);

// f as a JSON value: a number, or a string for NaN and the infinities.
std::string float_json(float f);

// Reads a whole word of plain text (also "nan", "inf", "-inf", "infinity").
// False, out unchanged, when s is not a number or is beyond the float range
// (a decimal that rounds to the largest float, as 3.4028235e+38 does, is in
// range; a nonzero one below the smallest subnormal is not).
bool float_from_text(std::string_view s, float &out);

// Reads a number that a JSON parser gave as a double: the float the
// decimal it was written as rounds to. False when beyond the float range.
bool float_from_double(double d, float &out);

// Reads a JSON string that stands for a float: "nan", "inf" or "-inf".
bool float_from_json_word(std::string_view s, float &out);

}  // namespace tqtools

#endif  // TQ_TOOLS_COMMON_FLOAT_TEXT_H
