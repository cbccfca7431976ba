#include "base/float_text.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace plovan {

void append_float_text(std::string& out, double v) {
  if (std::isnan(v)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(v)) {
    out.append(v < 0 ? "-inf" : "inf");
    return;
  }
  // Fixed notation without a precision is the shortest round-trip text; the longest one
  // (the smallest subnormal) takes a sign, "0.", 323 zeros and 17 digits.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  (void)ec;
  out.append(buf, end);
}

std::string float_text(double v) {
  std::string out;
  append_float_text(out, v);
  return out;
}

namespace {

template <class F>
void append_shortest(std::string& out, F v) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out.append(text);
  if (std::isfinite(v) && text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

}  // namespace

void append_shortest_float(std::string& out, double v) { append_shortest(out, v); }
void append_shortest_float(std::string& out, float v) { append_shortest(out, v); }

}  // namespace plovan
