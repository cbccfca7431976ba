/*
 * Tests the conversions between floating-point values and text. float_text writes positional text
 * with no exponent; debug::to_string adds ".0" to whole numbers. append_shortest_float takes the
 * shorter of positional and exponent form at the value's own width. parse_float rounds to the
 * nearest value, overflowing to infinity and underflowing to a zero of the same sign. When a
 * fallback implementation and the standard to_chars/from_chars for floating point are both
 * available, the fallback is compared bit for bit on edge values and on seeded random values and
 * literals.
 */
#include "base/float_text.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string_view>
#include <vector>

#include "base/debug.hpp"
#include "base/float_text_fallback.hpp"

namespace plovan {
namespace {

struct FloatCase {
  double value;
  std::string text;
};

class FloatText : public testing::TestWithParam<FloatCase> {};

TEST_P(FloatText, ShortestPositional) { EXPECT_EQ(float_text(GetParam().value), GetParam().text); }

// Above 2^53 doubles are 2 apart, so the literal 9007199254740993.0 is already the double
// 9007199254740992 and shows as such. 5e-324 is the smallest subnormal: 323 zeros after the point,
// then 5. Both signs of NaN give "NaN".
INSTANTIATE_TEST_SUITE_P(
    Table, FloatText,
    testing::Values(FloatCase{2.0, "2"}, FloatCase{-0.0, "-0"}, FloatCase{0.0, "0"}, FloatCase{0.1, "0.1"},
                    FloatCase{1.5, "1.5"}, FloatCase{-2.25, "-2.25"}, FloatCase{1e21, "1" + std::string(21, '0')},
                    FloatCase{1e-7, "0.0000001"}, FloatCase{123456.789, "123456.789"},
                    FloatCase{0.30000000000000004, "0.30000000000000004"},
                    FloatCase{9007199254740993.0, "9007199254740992"},
                    FloatCase{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                    FloatCase{-std::numeric_limits<double>::quiet_NaN(), "NaN"},
                    FloatCase{std::numeric_limits<double>::infinity(), "inf"},
                    FloatCase{-std::numeric_limits<double>::infinity(), "-inf"},
                    FloatCase{5e-324, "0." + std::string(323, '0') + "5"}));

TEST(FloatText, ExtremesRoundTrip) {
  const double values[] = {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::min(), std::numeric_limits<double>::denorm_min()};
  for (double v : values) {
    std::string t = float_text(v);
    // Even the largest double, 309 digits long, keeps positional form, and strtod reads each text
    // back to exactly the same value.
    EXPECT_EQ(t.find('e'), std::string::npos) << t;
    EXPECT_EQ(std::strtod(t.c_str(), nullptr), v) << t;
  }
}

TEST(FloatText, DebugRenderingMarksWholeNumbers) {
  EXPECT_EQ(debug::to_string(2.0), "2.0");
  // A float renders at its own width; 1.5f has no extra digits.
  EXPECT_EQ(debug::to_string(1.5f), "1.5");
  EXPECT_EQ(debug::to_string(std::vector<float>{1.5f, -2.0f}), "[1.5, -2.0]");
  EXPECT_EQ(debug::to_string(std::numeric_limits<double>::infinity()), "inf");
}

// The shortest text, as the command answers' numbers render: each value at its own width.
TEST(FloatText, ShortestTakesTheShorterFormAtTheValuesWidth) {
  auto shortest = [](auto v) {
    std::string out;
    append_shortest_float(out, v);
    return out;
  };
  EXPECT_EQ(shortest(1.0), "1.0");
  EXPECT_EQ(shortest(-0.0), "-0.0");
  // Positional 1e20 would take 21 characters and exponent form takes 5, so the exponent form is
  // chosen; 0.1 is shorter positionally.
  EXPECT_EQ(shortest(1e20), "1e+20");
  EXPECT_EQ(shortest(0.1), "0.1");
  EXPECT_EQ(shortest(1.1f), "1.1");  // not 1.100000023841858
  EXPECT_EQ(shortest(std::numeric_limits<double>::infinity()), "inf");
}

// Reading a number literal: the nearest value; an infinity beyond the type's range, a zero below.
TEST(FloatText, ParseTakesTheNearestValue) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr float finf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(parse_float<double>("0.1"), 0.1);
  EXPECT_EQ(parse_float<float>("0.1"), 0.1f);
  EXPECT_EQ(parse_float<double>("-2.5e3"), -2500.0);
  EXPECT_EQ(parse_float<double>("1e400"), inf);
  EXPECT_EQ(parse_float<double>("-1e400"), -inf);
  EXPECT_EQ(parse_float<float>("1e39"), finf);
  EXPECT_EQ(parse_float<double>("1.7976931348623158e308"), std::numeric_limits<double>::max());
  // The midpoint between the largest double and 2^1024 lies between these two literals. The first
  // rounds down to max; the second lies past the midpoint and becomes infinity.
  EXPECT_EQ(parse_float<double>("1.7976931348623159e308"), inf);
  EXPECT_EQ(parse_float<double>("4.9406564584124654e-324"), std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(parse_float<double>("1" + std::string(400, '0')), inf);
  // A value too small for the type still keeps its sign.
  EXPECT_TRUE(std::signbit(parse_float<double>("-1e-400")));
  EXPECT_EQ(parse_float<double>("-1e-400"), 0.0);
  EXPECT_FALSE(std::signbit(parse_float<double>("1e-400")));
  EXPECT_EQ(parse_float<float>("1e-50"), 0.0f);
  // Digits and exponent combine before rounding: 1e-30 times 1e30 gives exactly 1.
  EXPECT_EQ(parse_float<double>("0.000000000000000000000000000001e30"), 1.0);
}

#if PLOVAN_FLOAT_TEXT_FALLBACK_AVAILABLE && PLOVAN_STD_FLOAT_TO_CHARS && PLOVAN_STD_FLOAT_FROM_CHARS
// The fallback for standard libraries without float conversions, compared here with the standard
// library's own: the same texts, the same values, bit for bit.

template <class F>
std::string std_text(F v, bool fixed = false) {
  // 400 characters hold the fixed text of the largest double (309 digits) and the shortest fixed
  // text of the smallest subnormal (about 326); anything longer reports "(error)".
  char buf[400];
  auto [end, ec] = fixed ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed)
                         : std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc{} ? std::string(buf, end) : "(error)";
}

template <class F>
std::string fallback_text(F v, bool fixed = false) {
  std::string out;
  // Only doubles have a fixed form here; a float asked for fixed text falls through to the
  // shortest form.
  if constexpr (std::is_same_v<F, double>) {
    if (fixed) {
      float_text_fallback::append_fixed(out, v);
      return out;
    }
  }
  float_text_fallback::append_shortest(out, v);
  return out;
}

template <class F>
F fallback_parse(std::string_view text) {
  if constexpr (std::is_same_v<F, float>)
    return float_text_fallback::parse_float(text);
  else
    return float_text_fallback::parse_double(text);
}

template <class F>
bool same_bits(F a, F b) {
  // Comparing bytes tells -0 from 0 and lets a NaN match a NaN of the same bits, which == would
  // not.
  return std::memcmp(&a, &b, sizeof a) == 0;
}

template <class F>
F from_bits(std::uint64_t bits) {
  F v;
  if constexpr (std::is_same_v<F, float>) {
    // A float takes the low 32 bits of the value it is given.
    auto narrow = static_cast<std::uint32_t>(bits);
    std::memcpy(&v, &narrow, sizeof v);
  } else {
    std::memcpy(&v, &bits, sizeof v);
  }
  return v;
}

// Compares the texts of v and reading them back; returns the number of mismatches (reported).
// The fixed text of a double from 2^53 on is its whole number, written by snprintf: slow to
// compare, and only sampled (compare_fixed false).
template <class F>
int compare_value(F v, bool compare_fixed = true) {
  int failures = 0;
  std::string expected = std_text(v), got = fallback_text(v);
  if (got != expected) {
    ADD_FAILURE() << "shortest of " << debug::to_string(v) << ": " << got << " != " << expected;
    ++failures;
  }
  if constexpr (std::is_same_v<F, double>) {
    // The negated test also skips infinities and NaN when fixed text is only sampled; with
    // compare_fixed true every double is checked.
    if (!compare_fixed && !(std::fabs(v) < 0x1p53)) return failures;
    std::string fixed_expected = std_text(v, true), fixed_got = fallback_text(v, true);
    if (fixed_got != fixed_expected) {
      ADD_FAILURE() << "fixed of " << expected << ": " << fixed_got << " != " << fixed_expected;
      ++failures;
    }
  }
  if (std::isfinite(v)) {
    // Reading the standard's shortest text must recover the exact bits; infinities and NaN are not
    // read back.
    F back = fallback_parse<F>(expected);
    if (!same_bits(back, v)) {
      ADD_FAILURE() << "reading " << expected << " gave " << std_text(back);
      ++failures;
    }
  }
  return failures;
}

// Reads text with both and compares the values bit for bit.
template <class F>
int compare_parse(const std::string& text) {
  // Both parsers must give the same bits, including the sign of a zero from underflow and infinity
  // on overflow.
  F expected = parse_float<F>(text), got = fallback_parse<F>(text);
  if (same_bits(got, expected)) return 0;
  ADD_FAILURE() << "reading " << text << " (" << sizeof(F) * 8 << " bits): " << std_text(got)
                << " != " << std_text(expected);
  return 1;
}

template <class F>
std::vector<F> edge_values() {
  using L = std::numeric_limits<F>;
  // The values include: zeros of both signs; the smallest subnormals; min and the largest
  // subnormal below it; the epsilon neighbours of 1; decimal fractions not exact in binary; and
  // integers around 2^24 and 2^53, where integer spacing grows past 1. Double literals are rounded
  // to F, so in float some become infinity or zero.
  std::vector<F> values = {F(0), -F(0), L::denorm_min(), -L::denorm_min(), 2 * L::denorm_min(),
                           3 * L::denorm_min(), L::min(), L::min() - L::denorm_min(), L::max(), L::lowest(),
                           L::epsilon(), F(1) + L::epsilon(), F(1) - L::epsilon() / 2, F(0.1), F(0.2), F(0.3),
                           F(1) / F(3), F(2) / F(3), F(1e22), F(1e21), F(1e23), F(1e15), F(1e16), F(1e17),
                           F(123456789), F(1e-5), F(1e-4), F(1.5e-5), F(0.001), F(1234.5), F(2.5), F(-7),
                           F(1), F(2), F(10), F(100), F(9999999), F(16777216), F(16777217), F(1e10),
                           F(4294967296.0), F(9007199254740992.0), F(9007199254740993.0),
                           F(1180591620717411303424.0), F(1.2345678901234567e20), F(1.2345678901234567e21),
                           F(1.2345678901234567e-7), F(5e-324), F(1.7976931348623157e308),
                           F(2.2250738585072014e-308), F(3.4028235e38), F(1.17549435e-38), F(1e-45),
                           F(1.1), F(0.7), F(100.25), F(1125899906842624.25), F(2097152.25),
                           L::infinity(), -L::infinity(), L::quiet_NaN(), -L::quiet_NaN()};
  // Around the switch between positional and exponent form, and powers of two and ten.
  for (int e = -30; e <= 30; ++e) {
    // Each power of ten is followed by its two neighbours and some multiples, to catch the point
    // where the shortest form changes.
    F p = static_cast<F>(std::pow(10.0, e));
    values.insert(values.end(), {p, std::nextafter(p, F(0)), std::nextafter(p, L::infinity()), F(1.25) * p,
                                 F(1.2345678) * p, F(9.87654321) * p});
  }
  // For double this runs from -1074 (-1021 - 53), the exponent of denorm_min, up to 1023 in steps
  // of 7; for float, from -149 (-125 - 24) to 127.
  for (int e = L::min_exponent - L::digits; e <= L::max_exponent - 1; e += 7) {
    F p = std::ldexp(F(1), e);
    values.insert(values.end(), {p, std::nextafter(p, F(0)), std::nextafter(p, L::infinity())});
  }
  return values;
}

std::vector<std::string> edge_literals() {
  // Literals that differ only in a late digit, around the halfway points where rounding must look
  // at every digit, plus long runs of zeros and exponents of both cases and signs.
  std::vector<std::string> texts = {"0", "-0", "0.0", "-0.0e5", "1e400", "-1e400", "1e-400", "-1e-400",
                                    "2.4703282292062327e-324", "2.4703282292062328e-324",
                                    "1.7976931348623158e308", "1.7976931348623159e308", "3.4028235e38",
                                    "3.4028235677973366e38", "3.4028236e38", "7e-46", "7.1e-46", "1e-46",
                                    "1.00000000000000011102230246251565404236316680908203125",
                                    "1.00000000000000011102230246251565404236316680908203124",
                                    "1.00000000000000011102230246251565404236316680908203126",
                                    "9007199254740993", "123456789012345678901234567890",
                                    "1" + std::string(400, '0'), "0." + std::string(500, '0') + "1",
                                    "1" + std::string(300, '0') + "e-300", "1E5", "1e+5", "-1.5E-3"};
  // The trailing 1 sits past 790 zeros, far beyond the digits a double needs, yet it can still
  // decide rounding.
  texts.push_back("0.1" + std::string(790, '0') + "1");
  return texts;
}

TEST(FloatTextFallback, MatchesTheStandardLibraryOnEdgeCases) {
  int failures = 0;
  for (double v : edge_values<double>()) failures += compare_value(v);
  for (float v : edge_values<float>()) failures += compare_value(v);
  for (const std::string& text : edge_literals()) failures += compare_parse<double>(text) + compare_parse<float>(text);
  EXPECT_EQ(failures, 0);
}

// Random bit patterns (every class: subnormals, NaNs, infinities) and random literals of up to 25
// digits with exponents beyond both ends of the range; a fixed seed.
TEST(FloatTextFallback, MatchesTheStandardLibraryOnRandomValues) {
  constexpr int kValues = 75'000, kLiterals = 50'000;
  // A fixed seed makes any failure repeat on the next run.
  std::mt19937_64 random(20261214);
  int failures = 0;
  // Stopping after 20 failures keeps a broken fallback from flooding the output.
  for (int i = 0; i < kValues && failures < 20; ++i) {
    std::uint64_t bits = random();
    // Every 16th double also has its full fixed text compared; the float is built from the high
    // half of the same random word.
    failures += compare_value(from_bits<double>(bits), i % 16 == 0);
    failures += compare_value(from_bits<float>(bits >> 32));
  }
  std::uniform_int_distribution<int> digit_count(1, 25), exponent(-350, 320), digit(0, 9);
  for (int i = 0; i < kLiterals && failures < 20; ++i) {
    std::string text = random() & 1 ? "-" : "";
    int n = digit_count(random), point = std::uniform_int_distribution<int>(0, n)(random);
    for (int k = 0; k < n; ++k) {
      if (k == point && k > 0) text.push_back('.');
      // The first digit is 1..9 unless the literal has one digit. The point goes before digit
      // number point, and there is none when point is 0.
      text.push_back(static_cast<char>('0' + (k == 0 && n > 1 ? 1 + digit(random) % 9 : digit(random))));
    }
    text += "e" + std::to_string(exponent(random));
    failures += compare_parse<double>(text);
    text.erase(text.find('e'));
    // Dividing by 8 gives exponents from -43 to 40, enough with up to 25 digits to go past both
    // ends of float's range.
    text += "e" + std::to_string(exponent(random) / 8);
    failures += compare_parse<float>(text);
  }
  EXPECT_EQ(failures, 0);
}
#endif

}  // namespace
}  // namespace plovan
