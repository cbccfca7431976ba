#pragma once
// Building wire bytes by hand in tests: little-endian integers, texts and concatenation.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace plovan::test_bytes {

using Bytes = std::vector<std::uint8_t>;

// `v` as `width` little-endian bytes.
inline Bytes le(std::uint64_t v, int width) {
  Bytes b;
  for (int i = 0; i < width; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}
inline Bytes le64(std::uint64_t v) { return le(v, 8); }
// A text: its u64 length, then its bytes.
inline Bytes text(const std::string& s) {
  Bytes b = le(s.size(), 8);
  b.insert(b.end(), s.begin(), s.end());
  return b;
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace plovan::test_bytes
