/*
 * Keeps every requested setting within its range instead of refusing it: counts go through
 * count_or, times through time_or.
 */
#include "net/limits.hpp"

#include <algorithm>
#include <cmath>

namespace plovan::net {
namespace {

// Clamps in 64 bits before narrowing, so a huge request ends at kMaxLimitSetting; asking 10 for
// the frame limit gives 125.
std::size_t count_or(std::uint64_t asked, std::size_t current, std::uint64_t lowest = 1) {
  if (asked == 0) return current;
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(asked, lowest, kMaxLimitSetting));
}

// A time limit in seconds as milliseconds, from 1 ms to a day; `fallback` for anything else.
std::chrono::milliseconds time_or(double seconds, std::chrono::milliseconds fallback) {
  // The negated test also catches NaN; ceil makes 0.0004 s into 1 ms and 1.0005 s into 1001 ms.
  if (!(seconds > 0) || !std::isfinite(seconds)) return fallback;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(std::min(seconds, kMaxLimitSeconds) * 1000.0)));
}

}  // namespace

void Limits::set_max_frame(std::uint64_t bytes) { max_frame = count_or(bytes, max_frame, kMinFrameSetting); }
void Limits::set_max_message(std::uint64_t bytes) { max_message = count_or(bytes, max_message); }
void Limits::set_max_buffered(std::uint64_t bytes) { max_buffered = count_or(bytes, max_buffered); }
void Limits::set_max_modules(std::uint64_t count) { max_modules = count_or(count, max_modules); }
void Limits::set_max_module_bytes(std::uint64_t bytes) { max_module_bytes = count_or(bytes, max_module_bytes); }
void Limits::set_handshake(double seconds) { handshake = time_or(seconds, handshake); }
// The fallback is zero, not the current value: an unusable time turns pings off.
void Limits::set_liveness(double seconds) { liveness = time_or(seconds, std::chrono::milliseconds(0)); }

double seconds_of(std::chrono::milliseconds time) { return std::chrono::duration<double>(time).count(); }

}  // namespace plovan::net
