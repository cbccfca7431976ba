#include "talk/debug.hpp"

#include <cmath>
#include <cstdio>

#include "talk/float_text.hpp"

namespace plovan::debug {
namespace {

// Characters shown as \u{..}: controls and the invisible formatting characters.
bool printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  if (c == 0xad || c == 0x34f || c == 0x61c || c == 0x180e) return false;
  if ((c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f)) return false;
  if (c == 0xfeff || (c >= 0xfff0 && c <= 0xfffb) || c == 0xfffe || c == 0xffff) return false;
  if (c >= 0xe0000 && c <= 0xe0fff) return false;
  return true;
}

// Decodes one UTF-8 sequence at `s[i]`; advances `i`. An ill-formed sequence yields one U+FFFD
// per maximal subpart (the Unicode Standard's practice): the lead byte and the continuation bytes
// that could still have completed it.
char32_t next_char(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i++);
  if (b0 < 0x80) return b0;
  size_t len = 0;
  // E0 needs a second byte of at least A0 to rule out overlong forms, and ED stops at 9F to rule
  // out surrogates. F0 needs at least 90, and F4 stops at 8F, which keeps every result at or below
  // U+10FFFF.
  unsigned char lo = 0x80, hi = 0xbf;  // the range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;
  } else {
    // Bytes 80..C1 and F5..FF can never start a sequence; each is consumed alone as one U+FFFD.
    return 0xfffd;
  }
  // 0x7f >> len leaves the lead's payload bits: 0x1f, 0x0f or 0x07. Example: E2 82 AC gives 0x2,
  // then 0x82, then 0x20AC.
  char32_t c = b0 & (0x7f >> len);
  for (size_t k = 1; k < len; ++k) {
    if (i >= s.size()) return 0xfffd;
    unsigned char b = byte(i);
    // A bad continuation byte is not consumed, so it starts the next sequence. For example, E2 82
    // 41 yields U+FFFD and then 'A'.
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return 0xfffd;
    c = (c << 6) | (b & 0x3f);
    ++i;
  }
  return c;
}

// Encodes one code point in one to four bytes. It only receives values from `next_char`, which
// never exceed U+10FFFF.
void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3f)));
  }
}

}  // namespace

void quoted(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < text.size()) {
    char32_t c = next_char(text, i);
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '"': out.append("\\\""); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case 0: out.append("\\0"); break;
      default:
        if (printable(c)) {
          append_utf8(out, c);
        } else {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out.append(buf);
        }
    }
  }
  out.push_back('"');
}

void write(std::string& out, PyRef v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "Py(%p)", v.address);
  out.append(buf);
}

void write(std::string& out, double v) {
  talk::append_float_text(out, v);
  // Only finite values with no fraction, such as 3.0 or -0.0, get the suffix. Infinities and NaN
  // stay as the float text writes them.
  if (std::isfinite(v) && v == std::trunc(v)) out.append(".0");
}

}  // namespace plovan::debug
