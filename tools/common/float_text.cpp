// float_text.cpp - the text forms of a float value for the tools.

#include "float_text.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace tqtools {

std::string float_text(float f) {
  if (std::isnan(f)) return "nan";
  if (std::isinf(f)) return f > 0 ? "inf" : "-inf";
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

std::string float_json(float f) {
  if (!std::isfinite(f)) return "\"" + float_text(f) + "\"";
  if (f == 0 && std::signbit(f)) return "-0.0";
  return float_text(f);
}

bool float_from_json_word(std::string_view s, float &out) {
  if (s == "nan") {
    out = std::numeric_limits<float>::quiet_NaN();
  } else if (s == "inf") {
    out = std::numeric_limits<float>::infinity();
  } else if (s == "-inf") {
    out = -std::numeric_limits<float>::infinity();
  } else {
    return false;
  }
  return true;
}

bool float_from_text(std::string_view s, float &out) {
  if (s.empty()) return false;
  float f = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), f);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  if (std::isnan(f)) f = std::numeric_limits<float>::quiet_NaN();
  out = f;
  return true;
}

bool float_from_double(double d, float &out) {
  if (!std::isfinite(d)) return false;
  // The shortest text of the double is the decimal it was read from (JSON
  // numbers of a float have at most 9 digits), and reading that as a float
  // rounds once: no double rounding, and the largest float's shortest text
  // (just above it) stays in range.
  char buf[64];
  const auto w = std::to_chars(buf, buf + sizeof buf, d);
  return float_from_text(std::string_view(buf, static_cast<size_t>(w.ptr - buf)), out);
}

}  // namespace tqtools
