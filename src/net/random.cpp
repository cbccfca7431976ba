#include "net/random.hpp"

#include <cerrno>
#include <cstring>
#include <random>
#include <sys/syscall.h>
#include <unistd.h>

namespace plovan::net {

void os_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // The system call rather than glibc's getrandom(), which only glibc 2.25 and later have.
    const long n = ::syscall(SYS_getrandom, out.data() + done, out.size() - done, 0);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
  if (done == out.size()) return;
  // Kernels without getrandom: std::random_device reads the same entropy pool.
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
