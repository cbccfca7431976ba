#include "base/float_text_fallback.hpp"

#if PLOVAN_FLOAT_TEXT_FALLBACK_AVAILABLE

#include <locale.h>
#if defined(__APPLE__)
#include <xlocale.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <type_traits>

namespace plovan::float_text_fallback {
namespace {

// The "C" locale, made once: the decimal point of the text is always '.'.
locale_t c_locale() {
  static const locale_t locale = [] {
    locale_t made = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    if (made == static_cast<locale_t>(0)) throw std::bad_alloc();
    return made;
  }();
  return locale;
}

// Reads a NUL-terminated decimal under the "C" locale as the nearest F; errno is left as it was.
template <class F>
F read_c(const char* text) {
  int saved = errno;
  F value;
  if constexpr (std::is_same_v<F, float>)
    value = strtof_l(text, nullptr, c_locale());
  else
    value = strtod_l(text, nullptr, c_locale());
  errno = saved;
  return value;
}

template <class F>
F read_view(std::string_view text) {
  char small[128];
  if (text.size() < sizeof small) {
    std::memcpy(small, text.data(), text.size());
    small[text.size()] = '\0';
    return read_c<F>(small);
  }
  return read_c<F>(std::string(text).c_str());
}

// A positive decimal d1.d2...dn × 10^exp with d1 != 0 (n <= 17).
struct Decimal {
  char digits[24];
  int n;
  int exp;
};

// v (finite, positive) rounded to `count` significant digits. snprintf's radix character depends
// on the locale: only the digits are taken.
Decimal rounded(double v, int count) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*e", count - 1, v);
  Decimal d{};
  const char* p = buf;
  for (; *p != 'e'; ++p)
    if (*p >= '0' && *p <= '9') d.digits[d.n++] = *p;
  d.exp = std::atoi(p + 1);
  return d;
}

template <class F>
bool reads_back(const Decimal& d, F v) {
  char buf[64];
  std::memcpy(buf, d.digits, static_cast<std::size_t>(d.n));
  buf[d.n] = 'e';
  char* end = std::to_chars(buf + d.n + 1, buf + sizeof buf - 1, d.exp - d.n + 1).ptr;
  *end = '\0';
  return read_c<F>(buf) == v;
}

// The next decimal above d with as many digits.
Decimal next_up(Decimal d) {
  int i = d.n - 1;
  for (; i >= 0 && d.digits[i] == '9'; --i) d.digits[i] = '0';
  if (i >= 0) {
    ++d.digits[i];
  } else {  // 99...9 + 1 = 10...0
    d.digits[0] = '1';
    ++d.exp;
  }
  return d;
}

// v rounded to `count` significant digits, from `full`, v rounded to 17 digits. Rounding the
// rounded digits again gives the same unless they end in 5 and zeros past `count` (a tie between
// two decimals of `count` digits, or the rounding to 17 digits made it one): those ask snprintf.
Decimal rounded_from(const Decimal& full, double v, int count) {
  if (count >= full.n) return full;
  const char* tail = full.digits + count;
  const char* tail_end = full.digits + full.n;
  if (*tail == '5' && std::all_of(tail + 1, tail_end, [](char c) { return c == '0'; })) return rounded(v, count);
  Decimal d = full;
  d.n = count;
  return *tail >= '5' ? next_up(d) : d;
}

// Whether a decimal of `count` digits reads back as v (finite, positive); if so, the nearest such
// is in d. The values that read back as v form an interval around it, as wide on both sides but
// at a power of two (its significand all zeros), where it is half as wide below: there, when the
// nearest decimal lies below v outside the interval, the next one above may still be inside it.
template <class F>
bool fits(F v, const Decimal& full, int count, bool power_of_two, Decimal& d) {
  d = rounded_from(full, static_cast<double>(v), count);
  if (reads_back(d, v)) return true;
  if (!power_of_two) return false;
  Decimal up = next_up(d);
  if (!reads_back(up, v)) return false;
  d = up;
  return true;
}

// The shortest decimal that reads back as v (finite, positive); of several, the nearest. Having
// `count` digits that read back holds from some count on (the decimals of fewer digits are among
// those of more), up to max_digits10, where it always holds: a search for that count, trying the
// counts most values need first.
template <class F>
Decimal shortest(F v) {
  constexpr int max_digits = std::numeric_limits<F>::max_digits10;
  int binary_exponent;
  bool power_of_two = std::frexp(v, &binary_exponent) == F(0.5);
  int low = 1, high = max_digits;  // the count is in [low, high]
  const Decimal full = rounded(static_cast<double>(v), 17);
  Decimal best{}, d{};
  bool have_best = false;
  for (int probe = 0; low < high; ++probe) {
    int count = probe < 2 && high - low > 2 ? high - 1 : (low + high) / 2;
    if (fits(v, full, count, power_of_two, d)) {
      high = count;
      best = d;
      have_best = true;
    } else {
      low = count + 1;
    }
  }
  if (!have_best) best = rounded_from(full, static_cast<double>(v), high);
  while (best.n > 1 && best.digits[best.n - 1] == '0') --best.n;
  return best;
}

// The digits of d laid out positionally; a whole number is written with all of v's own digits
// (the shortest digits padded with zeros could read back as v but are further from it).
void append_positional(std::string& out, const Decimal& d, double v) {
  if (d.exp >= d.n - 1) {
    char buf[400];
    int len = std::snprintf(buf, sizeof buf, "%.0f", v);
    out.append(buf, static_cast<std::size_t>(len));
  } else if (d.exp >= 0) {
    out.append(d.digits, static_cast<std::size_t>(d.exp + 1));
    out.push_back('.');
    out.append(d.digits + d.exp + 1, static_cast<std::size_t>(d.n - d.exp - 1));
  } else {
    out.append("0.");
    out.append(static_cast<std::size_t>(-d.exp - 1), '0');
    out.append(d.digits, static_cast<std::size_t>(d.n));
  }
}

void append_exponent_form(std::string& out, const Decimal& d) {
  out.push_back(d.digits[0]);
  if (d.n > 1) {
    out.push_back('.');
    out.append(d.digits + 1, static_cast<std::size_t>(d.n - 1));
  }
  char buf[8];
  int len = std::snprintf(buf, sizeof buf, "e%c%02d", d.exp < 0 ? '-' : '+', d.exp < 0 ? -d.exp : d.exp);
  out.append(buf, static_cast<std::size_t>(len));
}

// Writes the sign and the texts of zeros, infinities and NaNs; true when that was all of it.
template <class F>
bool append_special(std::string& out, F v) {
  if (std::signbit(v)) out.push_back('-');
  if (std::isnan(v)) {
    out.append("nan");
  } else if (std::isinf(v)) {
    out.append("inf");
  } else if (v == 0) {
    out.push_back('0');
  } else {
    return false;
  }
  return true;
}

template <class F>
void append_shortest_form(std::string& out, F v) {
  if (append_special(out, v)) return;
  F magnitude = std::fabs(v);
  Decimal d = shortest(magnitude);
  int positional = d.exp >= d.n - 1 ? d.exp + 1 : d.exp >= 0 ? d.n + 1 : d.n + 1 - d.exp;
  int exponent_form = d.n + (d.n > 1 ? 1 : 0) + 2 + (d.exp <= -100 || d.exp >= 100 ? 3 : 2);
  if (positional <= exponent_form)
    append_positional(out, d, static_cast<double>(magnitude));
  else
    append_exponent_form(out, d);
}

}  // namespace

void append_shortest(std::string& out, double v) { append_shortest_form(out, v); }
void append_shortest(std::string& out, float v) { append_shortest_form(out, v); }

void append_fixed(std::string& out, double v) {
  if (append_special(out, v)) return;
  double magnitude = std::fabs(v);
  // From 2^53 on every double is a whole number, and so is its shortest decimal.
  if (magnitude >= 0x1p53) {
    Decimal whole{};
    whole.exp = std::numeric_limits<int>::max();
    append_positional(out, whole, magnitude);
    return;
  }
  append_positional(out, shortest(magnitude), magnitude);
}

double parse_double(std::string_view text) { return read_view<double>(text); }
float parse_float(std::string_view text) { return read_view<float>(text); }

}  // namespace plovan::float_text_fallback

#endif
