#include "stream/fork_epoch.hpp"

#include <atomic>

#include "platform/platform.hpp"

namespace plovan::stream {
namespace {

std::atomic<uint64_t> g_generation{0};

// Runs in the child right after fork(), on its one thread: an atomic increment, nothing that
// could wait.
void on_fork_child() noexcept { g_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

uint64_t fork_generation() noexcept { return g_generation.load(std::memory_order_relaxed); }

ForkEpoch::ForkEpoch() {
  // The extension modules are never unloaded, so the handler stays valid for the process.
  static const bool registered = (platform::at_fork_child(on_fork_child), true);
  (void)registered;
  made_ = fork_generation();
}

}  // namespace plovan::stream
