#include "base/float_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/debug.hpp"

namespace plovan {
namespace {

struct FloatCase {
  double value;
  std::string text;
};

class FloatText : public testing::TestWithParam<FloatCase> {};

TEST_P(FloatText, ShortestPositional) { EXPECT_EQ(float_text(GetParam().value), GetParam().text); }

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
    EXPECT_EQ(t.find('e'), std::string::npos) << t;
    EXPECT_EQ(std::strtod(t.c_str(), nullptr), v) << t;
  }
}

TEST(FloatText, DebugRenderingMarksWholeNumbers) {
  EXPECT_EQ(debug::to_string(2.0), "2.0");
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
  EXPECT_EQ(shortest(1e20), "1e+20");
  EXPECT_EQ(shortest(0.1), "0.1");
  EXPECT_EQ(shortest(1.1f), "1.1");  // not 1.100000023841858
  EXPECT_EQ(shortest(std::numeric_limits<double>::infinity()), "inf");
}

}  // namespace
}  // namespace plovan
