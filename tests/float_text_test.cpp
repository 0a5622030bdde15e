// The tools' float texts: every float prints and reads back bit for bit
// (NaN as NaN), plain and as JSON, and reading refuses what is beyond the
// float range.

#include "common/float_text.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

using tqtools::float_from_double;
using tqtools::float_from_json_word;
using tqtools::float_from_text;
using tqtools::float_json;
using tqtools::float_text;

bool same_bits(float a, float b) {
  return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b);
}

TEST(FloatText, EdgesPrintAndReadBackExactly) {
  using L = std::numeric_limits<float>;
  const struct {
    float f;
    const char *plain, *json;
  } cases[] = {
      {L::max(), "3.4028235e+38", "3.4028235e+38"},
      {-L::max(), "-3.4028235e+38", "-3.4028235e+38"},
      {L::denorm_min(), "1e-45", "1e-45"},
      {-L::denorm_min(), "-1e-45", "-1e-45"},
      {L::min(), "1.1754944e-38", "1.1754944e-38"},
      {0.0f, "0", "0"},
      {-0.0f, "-0", "-0.0"},
      {0.1f, "0.1", "0.1"},
      {L::infinity(), "inf", "\"inf\""},
      {-L::infinity(), "-inf", "\"-inf\""},
      {L::quiet_NaN(), "nan", "\"nan\""},
      {-L::quiet_NaN(), "nan", "\"nan\""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.plain);
    EXPECT_EQ(float_text(c.f), c.plain);
    EXPECT_EQ(float_json(c.f), c.json);
    float back = 1;
    ASSERT_TRUE(float_from_text(float_text(c.f), back));
    if (std::isnan(c.f)) {
      EXPECT_TRUE(std::isnan(back));
      continue;
    }
    EXPECT_TRUE(same_bits(back, c.f));
    if (std::isinf(c.f)) {
      ASSERT_TRUE(float_from_json_word(float_text(c.f), back));
      EXPECT_TRUE(same_bits(back, c.f));
      continue;
    }
    // As a JSON reader hands it over: the text read as a double.
    ASSERT_TRUE(float_from_double(std::strtod(float_json(c.f).c_str(), nullptr), back));
    EXPECT_TRUE(same_bits(back, c.f));
  }
}

// Random bit patterns, seeded and printed on failure.
TEST(FloatText, RandomFloatsRoundTripThroughJsonDoubles) {
  const uint32_t seed = std::random_device{}();
  std::mt19937 rng(seed);
  for (int i = 0; i < 20000; i++) {
    const uint32_t bits = rng();
    float f;
    std::memcpy(&f, &bits, sizeof f);
    if (!std::isfinite(f)) continue;
    float back = 0;
    ASSERT_TRUE(float_from_double(std::strtod(float_json(f).c_str(), nullptr), back))
        << "seed " << seed << " bits " << bits;
    ASSERT_TRUE(same_bits(back, f)) << "seed " << seed << " bits " << bits;
  }
}

// Any NaN reads as the one quiet NaN: its sign and payload are dropped.
TEST(FloatText, EveryNanReadsAsTheQuietNan) {
  for (const char *s : {"nan", "-nan", "nan(123)", "-nan(0x7f)", "NAN"}) {
    SCOPED_TRACE(s);
    float out = 7;
    ASSERT_TRUE(float_from_text(s, out));
    EXPECT_TRUE(same_bits(out, std::numeric_limits<float>::quiet_NaN()));
  }
}

// A JSON number is rounded to a float once, from its decimal: one that lies
// just above the midpoint of two floats, whose double is that midpoint
// itself, reads as the float above (a cast of the double would round to
// even, down).
TEST(FloatText, AJsonNumberIsRoundedOnce) {
  const double d = std::strtod("1.0000000596046448", nullptr);
  ASSERT_EQ(d, 1.0 + std::ldexp(1.0, -24)) << "the double is the midpoint";
  float out = 0;
  ASSERT_TRUE(float_from_double(d, out));
  EXPECT_TRUE(same_bits(out, std::nextafter(1.0f, 2.0f)));
  ASSERT_TRUE(float_from_double(-d, out));
  EXPECT_TRUE(same_bits(out, -std::nextafter(1.0f, 2.0f)));
}

TEST(FloatText, ReadingRefusesWhatIsNotAFloat) {
  float out = 7;
  for (const char *s : {"", "1x", "3.5e38", "-3.5e38", "1e-46", " 1", "1 ", "0x1p3"}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(float_from_text(s, out));
    EXPECT_EQ(out, 7);
  }
  EXPECT_FALSE(float_from_double(3.5e38, out));
  EXPECT_FALSE(float_from_double(std::numeric_limits<double>::infinity(), out));
  EXPECT_FALSE(float_from_json_word("Infinity", out));
  EXPECT_FALSE(float_from_json_word("NaN", out));
  // The largest float's shortest text is above it, and still rounds to it.
  ASSERT_TRUE(float_from_double(3.4028235e38, out));
  EXPECT_EQ(out, std::numeric_limits<float>::max());
}

}  // namespace
