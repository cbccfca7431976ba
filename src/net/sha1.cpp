/*
 * Computes SHA-1 incrementally. update collects input in pending_ until a 64-byte block is full
 * and runs block_ on each full block, reading straight from the caller's bytes when no partial
 * block is waiting. finish feeds the padding and the bit length through update, then reads the
 * digest out of h_ big-endian. sha1 chains the three calls.
 */
#include "net/sha1.hpp"

#include <cstring>

namespace plovan::net {
namespace {

constexpr std::uint32_t rotl(std::uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

}  // namespace

Sha1::Sha1() : h_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u} {}

void Sha1::block_(const std::uint8_t* block) {
  std::uint32_t w[80];
  for (int i = 0; i < 16; ++i) {
    w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16) |
           (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
  }
  for (int i = 16; i < 80; ++i) w[i] = rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  std::uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
  for (int i = 0; i < 80; ++i) {
    std::uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    const std::uint32_t t = rotl(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rotl(b, 30);
    b = a;
    a = t;
  }
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
}

void Sha1::update(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  total_ += n;
  // A partial block left by the previous call is completed first; if the input cannot fill it, the
  // bytes wait for the next call.
  if (pending_size_ != 0) {
    const std::size_t take = std::min(n, pending_.size() - pending_size_);
    std::memcpy(pending_.data() + pending_size_, p, take);
    pending_size_ += take;
    p += take;
    n -= take;
    if (pending_size_ < pending_.size()) return;
    block_(pending_.data());
    pending_size_ = 0;
  }
  for (; n >= 64; p += 64, n -= 64) block_(p);
  if (n != 0) std::memcpy(pending_.data(), p, n);
  pending_size_ = n;
}

Sha1Digest Sha1::finish() {
  const std::uint64_t bits = total_ * 8;
  std::uint8_t tail[72] = {0x80};
  // Padding brings the length to 56 mod 64 so the 8-byte bit count closes a block. With 10 pending
  // bytes, pad is 46 and the tail is 54 bytes. With 60 pending, pad is 60 and the count lands in a
  // second block (60+68=128).
  const std::size_t pad = (pending_size_ < 56 ? 56 : 120) - pending_size_;
  for (int i = 0; i < 8; ++i) tail[pad + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  update({tail, pad + 8});
  Sha1Digest out;
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 4; ++j) out[4 * i + j] = static_cast<std::uint8_t>(h_[i] >> (24 - 8 * j));
  }
  return out;
}

Sha1Digest sha1(std::span<const std::uint8_t> bytes) {
  Sha1 h;
  h.update(bytes);
  return h.finish();
}

}  // namespace plovan::net
