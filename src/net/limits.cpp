#include "net/limits.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

#include "net/report.hpp"

namespace plovan::net {
namespace {

// A byte limit from the environment variable `name`, or `fallback` when it is unset; a value that
// is not a whole number from 1 to kMaxLimitSetting keeps `fallback` and is reported.
std::size_t limit_from_environment(const char* name, std::size_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr) return fallback;
  const std::string_view value(text);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec == std::errc() && end == value.data() + value.size() && n >= 1 && n <= kMaxLimitSetting) {
    return static_cast<std::size_t>(n);
  }
  report::invalid_setting(name, value, fallback);
  return fallback;
}

std::size_t bytes_or(std::uint64_t asked, std::size_t current) {
  if (asked == 0) return current;
  return static_cast<std::size_t>(std::min<std::uint64_t>(asked, kMaxLimitSetting));
}

// A time limit in seconds as milliseconds, from 1 ms to a day; `fallback` for anything else.
std::chrono::milliseconds time_or(double seconds, std::chrono::milliseconds fallback) {
  if (!(seconds > 0) || !std::isfinite(seconds)) return fallback;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(std::min(seconds, kMaxLimitSeconds) * 1000.0)));
}

}  // namespace

Limits Limits::from_environment() {
  Limits limits;
  limits.max_message = limit_from_environment(kMaxMessageVariable, limits.max_message);
  limits.max_buffered = limit_from_environment(kMaxBufferedVariable, limits.max_buffered);
  return limits;
}

void Limits::set_max_message(std::uint64_t bytes) { max_message = bytes_or(bytes, max_message); }
void Limits::set_max_buffered(std::uint64_t bytes) { max_buffered = bytes_or(bytes, max_buffered); }
void Limits::set_handshake(double seconds) { handshake = time_or(seconds, handshake); }
void Limits::set_liveness(double seconds) { liveness = time_or(seconds, std::chrono::milliseconds(0)); }

}  // namespace plovan::net
