#include "base/debug.hpp"

#include <cmath>
#include <cstdio>

#include "base/float_text.hpp"
#include "base/utf8.hpp"

namespace plovan::debug {
namespace {

// Characters shown as \u{..}: controls and the invisible formatting characters.
bool printable(char32_t c) {
  // C0 controls, DEL and the C1 controls are never shown as they are.
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return false;
  if (c == 0xad || c == 0x34f || c == 0x61c || c == 0x180e) return false;
  // Zero-width characters, line and paragraph separators, bidirectional controls and the invisible
  // operators all get escaped, so the rendered text shows exactly what the string holds.
  if ((c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f)) return false;
  if (c == 0xfeff || (c >= 0xfff0 && c <= 0xfffb) || c == 0xfffe || c == 0xffff) return false;
  if (c >= 0xe0000 && c <= 0xe0fff) return false;
  return true;
}

}  // namespace

void quoted(std::string& out, std::string_view text) {
  // Reserves only for the plain case plus the two quotes; escapes may grow the string beyond this.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    const utf8::Sequence seq = utf8::next(bytes + i, text.size() - i);
    const char32_t c = seq.code;
    i += seq.length;
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '"': out.append("\\\""); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      case 0: out.append("\\0"); break;
      default:
        if (printable(c)) {
          utf8::append(out, c);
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
  append_float_text(out, v);
  // A whole finite value such as 3 gets ".0", giving 3.0, while 1.5 stays as it is; infinities and
  // NaN are excluded because their text is not a number to extend.
  if (std::isfinite(v) && v == std::trunc(v)) out.append(".0");
}

}  // namespace plovan::debug
