#pragma once
// Unpredictable bytes from the operating system, for the handshake key and the frame masks
// (RFC 6455 asks for masks an attacker cannot guess).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/frame.hpp"

namespace plovan::net {

// Fills `out` from the kernel's entropy source.
void os_random(std::span<std::uint8_t> out);

// Hands out frame mask keys from a pool refilled by os_random, so one system call serves a
// thousand frames. One per session; not thread-safe.
class MaskSource {
 public:
  MaskKey next();

 private:
  std::array<std::uint8_t, 4096> pool_;
  std::size_t used_ = pool_.size();
};

}  // namespace plovan::net
