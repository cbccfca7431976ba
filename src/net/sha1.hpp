#pragma once
// SHA-1, needed only for the Sec-WebSocket-Accept check of the opening handshake (RFC 6455
// fixes the hash; it protects nothing here, it only proves the hub speaks WebSocket).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace plovan::net {

// A SHA-1 digest.
using Sha1Digest = std::array<std::uint8_t, 20>;

// Incremental SHA-1 (FIPS 180-4).
class Sha1 {
 public:
  Sha1();
  // Hashes more input.
  void update(std::span<const std::uint8_t> bytes);
  // Pads, returns the digest; the object must not be used afterwards.
  Sha1Digest finish();

 private:
  void block_(const std::uint8_t* block);

  std::array<std::uint32_t, 5> h_;
  std::array<std::uint8_t, 64> pending_{};
  std::size_t pending_size_ = 0;
  std::uint64_t total_ = 0;
};

// The SHA-1 of `bytes` in one call.
Sha1Digest sha1(std::span<const std::uint8_t> bytes);

}  // namespace plovan::net
