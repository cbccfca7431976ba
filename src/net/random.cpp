#include "net/random.hpp"

#include <cstring>
#include <random>

#include "platform/platform.hpp"

namespace plovan::net {

void os_random(std::span<std::uint8_t> out) {
  std::size_t done = platform::fill_random(out);
  if (done == out.size()) return;
  // Systems without the entropy call (Linux before 3.17): std::random_device reads the same entropy pool.
  std::random_device device;
  for (; done < out.size(); ++done) out[done] = static_cast<std::uint8_t>(device());
}

MaskKey MaskSource::next() {
  if (used_ + 4 > pool_.size()) {
    os_random(pool_);
    used_ = 0;
  }
  MaskKey key;
  std::memcpy(key.data(), pool_.data() + used_, 4);
  used_ += 4;
  return key;
}

}  // namespace plovan::net
