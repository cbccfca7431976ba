// The settings record of a connection: its defaults, what its setters take, its way across the
// sink interface, and the frame limit it gives the frame decoder.
#include "net/frame.hpp"
#include "net/limits.hpp"
#include "stream/sink_settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace plovan::net;
using namespace std::chrono_literals;

// The record's frame and message defaults equal the frame module's kMaxPayload and kMaxMessage, so
// the two cannot drift apart. 16 << 20 is 16777216 bytes and 64 << 20 is 67108864.
TEST(Limits, DefaultsAreWrittenOnce) {
  const Limits limits;
  EXPECT_EQ(limits.max_frame, 65536u);
  EXPECT_EQ(limits.max_message, std::size_t{16} << 20);
  EXPECT_EQ(limits.max_buffered, std::size_t{64} << 20);
  EXPECT_EQ(limits.max_modules, 65536u);
  EXPECT_EQ(limits.max_module_bytes, std::size_t{64} << 20);
  EXPECT_EQ(limits.handshake, 5000ms);
  EXPECT_EQ(limits.close, 5000ms);
  EXPECT_EQ(limits.liveness, 0ms);  // no pings
  EXPECT_EQ(limits.max_frame, kMaxPayload);
  EXPECT_EQ(limits.max_message, kMaxMessage);
}

// A byte or count setter, the field it sets and the lowest value it takes.
struct CountCase {
  const char* name;
  void (Limits::*set)(std::uint64_t);
  std::size_t Limits::*field;
  std::uint64_t lowest;
};

class LimitsCount : public testing::TestWithParam<CountCase> {};

// Zero leaves whatever value is set, while other values are clamped into [lowest,
// kMaxLimitSetting]. Applied to the frame setter, 124 becomes 125, and uint64 max becomes
// kMaxLimitSetting.
TEST_P(LimitsCount, ZeroKeepsTheValueAndTheRestIsBroughtIntoRange) {
  const CountCase c = GetParam();
  Limits limits;
  const std::size_t fallback = limits.*c.field;
  (limits.*c.set)(0);
  EXPECT_EQ(limits.*c.field, fallback);
  (limits.*c.set)(c.lowest + 7);
  EXPECT_EQ(limits.*c.field, c.lowest + 7);
  (limits.*c.set)(0);
  EXPECT_EQ(limits.*c.field, c.lowest + 7);  // the current value, not the default
  (limits.*c.set)(c.lowest);
  EXPECT_EQ(limits.*c.field, c.lowest);
  // With a lowest value of 1, lowest - 1 is 0, which is the keep-the-value case, not a clamp, so
  // it is skipped.
  if (c.lowest > 1) {
    (limits.*c.set)(c.lowest - 1);
    EXPECT_EQ(limits.*c.field, c.lowest);
  }
  (limits.*c.set)(kMaxLimitSetting);
  EXPECT_EQ(limits.*c.field, kMaxLimitSetting);
  (limits.*c.set)(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(limits.*c.field, kMaxLimitSetting);
}

INSTANTIATE_TEST_SUITE_P(
    Each, LimitsCount,
    testing::Values(CountCase{"frame", &Limits::set_max_frame, &Limits::max_frame, kMinFrameSetting},
                    CountCase{"message", &Limits::set_max_message, &Limits::max_message, 1},
                    CountCase{"buffered", &Limits::set_max_buffered, &Limits::max_buffered, 1},
                    CountCase{"modules", &Limits::set_max_modules, &Limits::max_modules, 1},
                    CountCase{"module_bytes", &Limits::set_max_module_bytes, &Limits::max_module_bytes, 1}),
    [](const testing::TestParamInfo<CountCase>& info) { return std::string(info.param.name); });

// 125 bytes is the largest payload WebSocket allows a control frame, so no frame limit can refuse
// a ping, pong or close.
TEST(Limits, TheSmallestFrameLimitTakesEveryControlFrame) { EXPECT_EQ(kMinFrameSetting, 125u); }

// Seconds are turned into milliseconds: 0.25 gives 250 ms, and 0.0001 rounds up to 1 ms rather
// than down to zero. 1e9 is cut to 86400000 ms, one day. Zero, negative, NaN and infinite values
// leave the timeout as it was, yet liveness takes 0 as "off".
TEST(Limits, TimesAreMillisecondsUpToADay) {
  Limits limits;
  limits.set_handshake(0.25);
  EXPECT_EQ(limits.handshake, 250ms);
  limits.set_handshake(0.0001);
  EXPECT_EQ(limits.handshake, 1ms);
  limits.set_handshake(1e9);
  EXPECT_EQ(limits.handshake, 86400000ms);
  for (const double bad : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()}) {
    limits.set_handshake(bad);
    EXPECT_EQ(limits.handshake, 86400000ms) << bad;  // kept
  }
  limits.set_liveness(3.0);
  EXPECT_EQ(limits.liveness, 3000ms);
  limits.set_liveness(0.0);
  EXPECT_EQ(limits.liveness, 0ms);  // off
}

// A full write then read through the C struct returns every value set. Close was never set, so it
// comes back as the default.
TEST(SinkSettings, TheRecordCrossesTheSinkInterfaceWhole) {
  Limits asked;
  asked.set_max_frame(1000);
  asked.set_max_message(2000);
  asked.set_max_buffered(3000);
  asked.set_max_modules(4);
  asked.set_max_module_bytes(5000);
  asked.set_handshake(0.5);
  asked.set_liveness(2.0);
  plovan_sink_settings_v3 c = plovan::stream::settings_to_fill();
  plovan::stream::write_settings(asked, c);
  const Limits got = plovan::stream::read_settings(c);
  EXPECT_EQ(got.max_frame, 1000u);
  EXPECT_EQ(got.max_message, 2000u);
  EXPECT_EQ(got.max_buffered, 3000u);
  EXPECT_EQ(got.max_modules, 4u);
  EXPECT_EQ(got.max_module_bytes, 5000u);
  EXPECT_EQ(got.handshake, 500ms);
  EXPECT_EQ(got.liveness, 2000ms);
  EXPECT_EQ(got.close, Limits{}.close);
}

// The struct's size field says how many bytes the runtime's struct has, and write_settings writes
// only the fields that lie within it.
TEST(SinkSettings, ASinkFillsOnlyWhatTheRuntimesStructHolds) {
  Limits asked;
  asked.set_max_frame(1000);
  asked.set_max_module_bytes(5000);
  // A runtime built when the struct ended before max_module_bytes.
  plovan_sink_settings_v3 c{};
  c.size = offsetof(plovan_sink_settings_v3, max_module_bytes);
  c.max_module_bytes = 77;  // past the runtime's end: must stay untouched
  plovan::stream::write_settings(asked, c);
  EXPECT_EQ(c.max_frame_bytes, 1000u);
  EXPECT_EQ(c.max_module_bytes, 77u);
}

// A fresh settings_to_fill record read back gives the defaults, with liveness 0 (off). A frame
// size of 1 rises to kMinFrameSetting, 2^40 bytes falls to kMaxLimitSetting, and a negative
// handshake timeout gives the default.
TEST(SinkSettings, ZerosAndValuesOutOfRangeGiveTheDefaultsOrTheRangesEnds) {
  const Limits defaults;
  const Limits zeros = plovan::stream::read_settings(plovan::stream::settings_to_fill());
  EXPECT_EQ(zeros.max_frame, defaults.max_frame);
  EXPECT_EQ(zeros.max_message, defaults.max_message);
  EXPECT_EQ(zeros.max_buffered, defaults.max_buffered);
  EXPECT_EQ(zeros.max_modules, defaults.max_modules);
  EXPECT_EQ(zeros.max_module_bytes, defaults.max_module_bytes);
  EXPECT_EQ(zeros.handshake, defaults.handshake);
  EXPECT_EQ(zeros.liveness, 0ms);
  plovan_sink_settings_v3 c = plovan::stream::settings_to_fill();
  c.max_frame_bytes = 1;
  c.max_message_bytes = std::uint64_t{1} << 40;
  c.handshake_timeout_s = -3;
  const Limits got = plovan::stream::read_settings(c);
  EXPECT_EQ(got.max_frame, kMinFrameSetting);
  EXPECT_EQ(got.max_message, kMaxLimitSetting);
  EXPECT_EQ(got.handshake, defaults.handshake);
}

// Builds one final, unmasked binary frame, the form a server sends and a client-role decoder
// reads.
std::vector<std::uint8_t> binary(std::size_t n) {
  return encode_frame(Opcode::Binary, true, std::vector<std::uint8_t>(n, 'x'), std::nullopt);
}

// A 200-byte frame fits the limit, 201 bytes is reported as Overflow, and the 125-byte ping after
// it is still decoded. Because lost() stays false, the decoder stepped over exactly the oversized
// frame and kept its place in the stream.
TEST(Limits, TheFrameDecoderTakesTheRecordsFrameLimit) {
  Limits limits;
  limits.set_max_frame(200);
  FrameDecoder decoder(Role::Client, limits);
  auto input = binary(200);
  const auto over = binary(201);
  const auto ping = encode_frame(Opcode::Ping, true, std::vector<std::uint8_t>(125, 'p'), std::nullopt);
  input.insert(input.end(), over.begin(), over.end());
  input.insert(input.end(), ping.begin(), ping.end());
  decoder.feed(input);
  std::vector<std::string> got;
  while (auto event = decoder.next()) {
    if (const auto* error = std::get_if<FrameError>(&*event)) {
      got.push_back("!" + describe(*error));
    } else {
      got.push_back(std::to_string(std::get<Frame>(*event).payload.size()));
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{"200", "!Overflow", "125"}));
  EXPECT_FALSE(decoder.lost());
}

}  // namespace
