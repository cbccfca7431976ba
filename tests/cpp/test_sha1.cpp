/*
 * Checks SHA-1 digests against known hex strings, including inputs on both sides of the 64-byte
 * block boundary and a million-byte input. It also checks that feeding the incremental Sha1 in
 * chunks of several sizes gives the same digest as the one-shot sha1 call.
 */
#include "net/sha1.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

// Writes each digest byte as two lowercase hex digits, high nibble first, so the byte 0xa9 becomes
// "a9".
std::string hex(const plovan::net::Sha1Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string s;
  for (auto b : d) {
    s.push_back(kDigits[b >> 4]);
    s.push_back(kDigits[b & 15]);
  }
  return s;
}

// Reinterprets the string's chars as bytes without copying, so the span is only valid while the
// string lives.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct Vector {
  std::string input;
  const char* digest;
};

// The FIPS 180 examples, plus inputs on either side of the padding boundary.
const Vector kVectors[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "a49b2446a02c645bf419f995b67091253a04a259"},
    {std::string(55, 'a'), "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
    {std::string(56, 'a'), "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
    {std::string(64, 'a'), "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

TEST(Sha1, KnownDigests) {
  // Streams the input size, which identifies the failing vector.
  for (const auto& v : kVectors) EXPECT_EQ(hex(plovan::net::sha1(bytes(v.input))), v.digest) << v.input.size();
}

TEST(Sha1, PiecewiseEqualsWhole) {
  // The two inputs are 112 and 56 bytes, 168 in all. Steps 63, 64 and 65 straddle a block, while 1
  // and 3 split blocks finely; substr clamps the last chunk.
  const std::string input = kVectors[3].input + kVectors[2].input;
  for (std::size_t step : {1, 3, 63, 64, 65}) {
    plovan::net::Sha1 h;
    for (std::size_t i = 0; i < input.size(); i += step) h.update(bytes(std::string_view(input).substr(i, step)));
    EXPECT_EQ(h.finish(), plovan::net::sha1(bytes(input))) << step;
  }
}

}  // namespace
