#pragma once
// UTF-8 as the hub and Python accept it: well-formed sequences only (no surrogates, no overlong
// forms, nothing above U+10FFFF). Where a text has to be shown although it is ill-formed, each
// maximal ill-formed subpart becomes one U+FFFD (the Unicode Standard's practice), so the wire
// decoder, the debug rendering and the version text all agree on where a sequence goes wrong.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plovan::utf8 {

inline constexpr char32_t kReplacement = 0xfffd;
inline constexpr std::string_view kReplacementText = "\xEF\xBF\xBD";

// One sequence read from the front of a byte range.
struct Sequence {
  enum Status : std::uint8_t { Ok, Invalid, Truncated };
  char32_t code;        // the character, or U+FFFD when the sequence is ill-formed
  std::uint8_t length;  // the bytes it takes: the whole sequence, or its maximal ill-formed subpart
  Status status;        // Truncated: the range ends inside a sequence that could still complete
};

// Reads the sequence at p[0]; `size` (at least 1) bytes are readable.
inline Sequence next(const std::uint8_t* p, std::size_t size) {
  const std::uint8_t b0 = p[0];
  if (b0 < 0x80) return {b0, 1, Sequence::Ok};
  std::size_t width = 0;
  std::uint8_t lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    width = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    width = 3;
    if (b0 == 0xe0) lo = 0xa0;  // overlong
    if (b0 == 0xed) hi = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    width = 4;
    if (b0 == 0xf0) lo = 0x90;  // overlong
    if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return {kReplacement, 1, Sequence::Invalid};
  }
  char32_t c = b0 & (0x7f >> width);
  for (std::size_t k = 1; k < width; ++k) {
    const auto taken = static_cast<std::uint8_t>(k);
    if (k >= size) return {kReplacement, taken, Sequence::Truncated};
    const std::uint8_t b = p[k];
    if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xbf)) return {kReplacement, taken, Sequence::Invalid};
    c = (c << 6) | (b & 0x3f);
  }
  return {c, static_cast<std::uint8_t>(width), Sequence::Ok};
}

// Outcome of checking a text: the length of its valid prefix and, when it is not valid, the
// length of the bad sequence (none when the text ends inside a sequence).
struct Check {
  bool ok = true;
  std::size_t valid_up_to = 0;
  std::optional<std::uint8_t> error_len;
};
// Checks `bytes` for well-formed UTF-8; plain ASCII goes eight bytes at a time.
Check check(const std::uint8_t* bytes, std::size_t size);

// Appends the encoding of the character `c` (at most U+10FFFF).
void append(std::string& out, char32_t c);

// `bytes` as text, each maximal ill-formed subpart replaced by U+FFFD.
std::string repaired(std::span<const std::uint8_t> bytes);

}  // namespace plovan::utf8
