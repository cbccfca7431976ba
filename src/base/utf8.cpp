/*
 * Checks, encodes and repairs UTF-8 by building on next(), which reads one sequence and reports
 * its length and status. check() finds where a text stops being valid, append() encodes one
 * character, and repaired() turns every ill-formed subpart into U+FFFD.
 */
#include "base/utf8.hpp"

#include <cstring>

namespace plovan::utf8 {

Check check(const std::uint8_t* s, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    // Plain ASCII eight bytes at a time: texts on the wire are mostly URNs and names.
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      // A byte with its high bit set stops the word scan. The bytewise step below then takes the
      // bytes before it one at a time.
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= size) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    const Sequence seq = next(s + i, size - i);
    // A truncated tail leaves error_len empty: "ab\xE2\x82" gives valid_up_to 2 with no length.
    // "ab\xE0\x80" is Invalid with error_len 1, because after E0 the second byte must be at least
    // A0.
    if (seq.status == Sequence::Truncated) return {false, i, std::nullopt};
    if (seq.status == Sequence::Invalid) return {false, i, seq.length};
    i += seq.length;
  }
  return {true, size, std::nullopt};
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // Example: U+00E9 becomes 0xC3 0xA9.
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

std::string repaired(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const Sequence seq = next(bytes.data() + i, bytes.size() - i);
    if (seq.status == Sequence::Ok) {
      out.append(reinterpret_cast<const char*>(bytes.data() + i), seq.length);
    } else {
      out.append(kReplacementText);
    }
    // seq.length is at least 1 for every status, so the loop always advances. A tail F0 9F at the
    // end becomes one U+FFFD.
    i += seq.length;
  }
  return out;
}

}  // namespace plovan::utf8
