// The platform layer: the same behaviour from posix.cpp and windows.cpp (this suite runs on Linux
// and, cross-compiled, under Wine).
#include "platform/platform.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <set>
#include <thread>

namespace plovan::platform {
namespace {

TEST(Platform, AWakeupIsReadableFromSignalUntilDrained) {
  WakePair pair = open_wakeup();
  ASSERT_TRUE(pair.valid());
  // A zero timeout only polls: nothing has been signalled yet.
  EXPECT_FALSE(wait_readable(pair.read, 0));
  for (int round = 0; round < 3; ++round) {
    signal_wakeup(pair);
    signal_wakeup(pair);  // twice is once
    // The 2000 ms bound just keeps a failing run from hanging.
    EXPECT_TRUE(wait_readable(pair.read, 2000));
    drain_wakeup(pair);
    // Three rounds show that a drained wakeup can be signalled again.
    EXPECT_FALSE(wait_readable(pair.read, 0));
  }
  close_wakeup(pair);
  EXPECT_FALSE(pair.valid());
  close_wakeup(pair);  // closing again does nothing
}

TEST(Platform, AWakeupSignalledFromAnotherThreadWakesAWait) {
  WakePair pair = open_wakeup();
  ASSERT_TRUE(pair.valid());
  std::thread signaller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    signal_wakeup(pair);
  });
  // The wait starts before the 20 ms sleep in the other thread ends, so it must block until the
  // signal arrives.
  EXPECT_TRUE(wait_readable(pair.read, 5000));
  signaller.join();
  close_wakeup(pair);
}

TEST(Platform, ManySignalsWithoutADrainNeitherBlockNorFail) {
  WakePair pair = open_wakeup();
  ASSERT_TRUE(pair.valid());
  for (int i = 0; i < 100000; ++i) signal_wakeup(pair);  // fills a pipe or socket buffer: never blocks
  EXPECT_TRUE(wait_readable(pair.read, 0));
  drain_wakeup(pair);
  EXPECT_FALSE(wait_readable(pair.read, 0));
  close_wakeup(pair);
}

TEST(Platform, AReadyDescriptorIsReadableForGood) {
  const int fd = open_ready_descriptor();
  ASSERT_GE(fd, 0);
  // Waiting does not consume readiness, so a second poll still succeeds.
  EXPECT_TRUE(wait_readable(fd, 0));
  EXPECT_TRUE(wait_readable(fd, 0));
  close_descriptor(fd);
}

TEST(Platform, RandomBytesFillTheWholeSpanAndDiffer) {
  std::array<std::uint8_t, 4096> a{}, b{};
  EXPECT_EQ(fill_random(a), a.size());
  EXPECT_EQ(fill_random(b), b.size());
  // Two 4096-byte fills that came out equal would mean the source repeats.
  EXPECT_NE(a, b);
  std::set<std::uint8_t> seen(a.begin(), a.end());
  EXPECT_GT(seen.size(), 200u);  // 4096 random bytes miss a given value with probability ~1e-7
}

TEST(Platform, TheMonotonicClockIsTheSteadyClock) {
  using namespace std::chrono;
  // Bracketing monotonic_ns() between two steady_clock readings shows it uses the same clock and
  // epoch.
  const auto before = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  const std::int64_t now = monotonic_ns();
  const auto after = duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count();
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
  std::this_thread::sleep_for(milliseconds(20));
  // 15 ms, not 20, leaves slack for coarse timers while still proving the clock advances.
  EXPECT_GE(monotonic_ns() - now, 15'000'000);
}

TEST(Platform, NamingAThreadIsHarmless) {
  // The name is longer than 15 bytes; the test only requires that naming neither fails nor
  // crashes.
  std::thread named([] { name_this_thread("sdk-a-name-longer-than-fifteen-bytes"); });
  named.join();
  name_this_thread("");
}

}  // namespace
}  // namespace plovan::platform
