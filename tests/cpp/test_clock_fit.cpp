#include "stream/clock_fit.hpp"

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace plovan::stream {
namespace {

// Updates every `period` host seconds from host second 100, their newest sample's ticks on a
// hub clock of `rate` ticks per second reading `tick0` at host second 100, each arriving after
// a delay of `floor` plus an exponential one of mean `spread`.
struct Arrivals {
  std::vector<double> received;
  std::vector<uint64_t> ticks;
  Arrivals(size_t n, double period, double rate, uint64_t tick0, double floor, double spread, uint32_t seed = 1) {
    std::mt19937_64 random(seed);
    std::exponential_distribution<double> delay(1.0 / spread);
    for (size_t i = 0; i < n; ++i) {
      const double made = static_cast<double>(i) * period;
      ticks.push_back(tick0 + static_cast<uint64_t>(std::llround(made * rate)));
      received.push_back(100.0 + made + floor + delay(random));
    }
  }
};

TEST(ClockFit, FindsTheRateAndTheFloorOfTheDelaysWithOrWithoutALineToStartFrom) {
  const double rate = 1e6 * (1 + 200e-6);
  const Arrivals a(10000, 1e-3, rate, uint64_t{5} << 40, 0.5e-3, 0.2e-3);
  for (const double start : {0.0, rate * (1 + 1e-4)}) {
    const auto line = fit_clock(a.received, a.ticks, start);
    ASSERT_TRUE(line);
    EXPECT_EQ(line->tick0, a.ticks.back());
    EXPECT_NEAR(line->rate / rate - 1, 0, 5e-6);
    // the newest update's tick maps onto its making time plus the floor of the delays
    EXPECT_NEAR(line->host0, 100.0 + 9999e-3 + 0.5e-3, 50e-6);
    EXPECT_EQ(line->bins, 40u);  // of the shortest length, 0.25 s
    EXPECT_NEAR(line->span_s, 9.999, 0.01);
    EXPECT_GT(line->scale, 0);
    EXPECT_LT(line->scale, 0.2e-3);
  }
}

TEST(ClockFit, UpdatesHeldUpForAWhileMoveNeitherTheRateNorTheFloor) {
  const double rate = 1e6;
  Arrivals a(6000, 1e-3, rate, 1000, 1e-3, 0.1e-3, 7);
  for (size_t i = 2000; i < 2300; ++i) a.received[i] += 0.05;  // a stall: 300 updates 50 ms late
  for (size_t i = 2300; i < 2320; ++i) a.received[i] = a.received[2299];  // then a burst
  const auto line = fit_clock(a.received, a.ticks, 0);
  ASSERT_TRUE(line);
  EXPECT_NEAR(line->rate / rate - 1, 0, 20e-6);
  EXPECT_NEAR(line->host0, 100.0 + 5999e-3 + 1e-3, 100e-6);
}

TEST(ClockFit, NoLineWithoutTimePassingOnBothClocks) {
  const std::vector<double> one{1.0}, two{1.0, 2.0}, same{1.0, 1.0};
  const std::vector<uint64_t> one_tick{5}, ticks{5, 10}, still{5, 5}, back{10, 5};
  EXPECT_FALSE(fit_clock(one, one_tick, 0));
  EXPECT_FALSE(fit_clock(same, ticks, 0));  // no host time passed
  EXPECT_FALSE(fit_clock(two, still, 0));   // no ticks passed
  EXPECT_FALSE(fit_clock(two, back, 0));    // ticks went back
  const auto line = fit_clock(two, ticks, 0);
  ASSERT_TRUE(line);
  EXPECT_DOUBLE_EQ(line->rate, 5.0);
  EXPECT_TRUE(std::isnan(line->scale));  // one bin: no spread to tell
}

}  // namespace
}  // namespace plovan::stream
