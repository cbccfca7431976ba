#pragma once
// Data updates to the buffers of their modules: the sink that the runtime feeds (see data_sink.h).
// Updates of a module without a buffer are counted, not kept. In a child process forked after it
// was made, a router is closed (see fork_epoch.hpp): it never touches its lock there, and closes
// every buffer added to it. Plain C++, no Python.
#include "stream/data_sink.h"
#include "stream/fork_epoch.hpp"
#include "stream/sample_buffer.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace plovan::stream {

class Router {
 public:
  // Routes the module's updates to `buffer` (replacing any other); once the router is closed the
  // buffer is closed at once.
  void add(std::string_view module_urn, std::shared_ptr<SampleBuffer> buffer);
  // Stops routing to `buffer` (nothing when another buffer has taken its place).
  void remove(std::string_view module_urn, const SampleBuffer* buffer);
  // Appends each update to its module's buffer, consecutive updates of a module at once.
  void append(std::span<const plovan_update_v1> updates);
  // No more data: closes every buffer, and every buffer added later.
  void close();

  uint64_t unrouted() const;
  bool closed() const;
  bool forked() const noexcept { return epoch_.stale(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  const ForkEpoch epoch_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<SampleBuffer>, Hash, std::equal_to<>> buffers_;
  uint64_t unrouted_ = 0;
  bool closed_ = false;
};

}  // namespace plovan::stream
