#include "base/float_text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <string_view>
#include <type_traits>

#include "base/float_text_fallback.hpp"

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
#if PLOVAN_STD_FLOAT_TO_CHARS
  // Fixed notation without a precision is the shortest round-trip text; the longest one
  // (the smallest subnormal) takes a sign, "0.", 323 zeros and 17 digits.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  (void)ec;
  out.append(buf, end);
#else
  float_text_fallback::append_fixed(out, v);
#endif
}

std::string float_text(double v) {
  std::string out;
  append_float_text(out, v);
  return out;
}

namespace {

template <class F>
void append_shortest(std::string& out, F v) {
  std::size_t start = out.size();
#if PLOVAN_STD_FLOAT_TO_CHARS
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  out.append(buf, end);
#else
  float_text_fallback::append_shortest(out, v);
#endif
  std::string_view text(out.data() + start, out.size() - start);
  if (std::isfinite(v) && text.find_first_of(".e") == std::string_view::npos) out.append(".0");
}

#if PLOVAN_STD_FLOAT_FROM_CHARS
// The decimal exponent of the leading digit of a JSON number literal, saturated; only its sign
// is used, to tell an overflow from an underflow.
long long leading_exponent(std::string_view text) {
  std::size_t i = text.starts_with('-') ? 1 : 0;
  std::size_t int_digits = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++int_digits, ++i;
  long long lead = static_cast<long long>(int_digits) - 1;
  if (text[text.starts_with('-') ? 1 : 0] == '0' && i < text.size() && text[i] == '.') {
    std::size_t zeros = 0;
    for (++i; i < text.size() && text[i] == '0'; ++i) ++zeros;
    lead = -static_cast<long long>(zeros) - 1;
  }
  std::size_t e = text.find_first_of("eE");
  if (e == std::string_view::npos) return lead;
  std::size_t k = e + 1;
  bool negative = k < text.size() && text[k] == '-';
  if (k < text.size() && (text[k] == '-' || text[k] == '+')) ++k;
  long long exponent = 0;
  constexpr long long kCap = 1'000'000'000;
  for (; k < text.size(); ++k) exponent = std::min(kCap, exponent * 10 + (text[k] - '0'));
  return lead + (negative ? -exponent : exponent);
}
#endif

}  // namespace

void append_shortest_float(std::string& out, double v) { append_shortest(out, v); }
void append_shortest_float(std::string& out, float v) { append_shortest(out, v); }

template <class F>
F parse_float(std::string_view text) {
  static_assert(std::is_same_v<F, float> || std::is_same_v<F, double>);
#if PLOVAN_STD_FLOAT_FROM_CHARS
  // Beyond the type's range IEEE rounding gives an infinity, below it a zero; std::from_chars
  // reports both as out of range and leaves the value alone.
  F value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    F magnitude = leading_exponent(text) >= 0 ? std::numeric_limits<F>::infinity() : F(0);
    value = text.starts_with('-') ? -magnitude : magnitude;
  }
  return value;
#else
  // strtod_l rounds to an infinity or a zero of the literal's sign itself.
  if constexpr (std::is_same_v<F, float>)
    return float_text_fallback::parse_float(text);
  else
    return float_text_fallback::parse_double(text);
#endif
}

template float parse_float<float>(std::string_view);
template double parse_float<double>(std::string_view);

}  // namespace plovan
