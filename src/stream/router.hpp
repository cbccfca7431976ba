#pragma once
// Data updates to the buffers of their modules: the sink that the runtime feeds (see data_sink.h).
// Updates of a module without a buffer are counted, not kept. The router also keeps what the
// runtime tells about its connection: the settings asked for, whether it opened, why it ended and
// what was lost on the way. In a child process forked after it was made, a router is closed (see
// fork_epoch.hpp): it never touches its locks there, and closes every buffer added to it. Plain
// C++, no Python.
#include "base/text_hash.hpp"
#include "net/limits.hpp"
#include "stream/data_sink.h"
#include "stream/driver_link.hpp"
#include "stream/fork_epoch.hpp"
#include "stream/sample_buffer.hpp"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace plovan::stream {

// What a router asks of the runtime for its connection: the connection's settings record (handed
// across the sink interface by stream/sink_settings.hpp), and what the quit notice does.
struct RouterSettings {
  net::Limits limits;
  // The quit notice leaves the buffers open (they move to another router, or are closed by their
  // owner); otherwise it closes them.
  bool keep_buffers = false;
};

// What the runtime has told a router about its connection.
struct ConnectionState {
  bool opened = false;
  bool ended = false;
  std::uint32_t end_kind = PLOVAN_END_CLOSED;  // plovan_end_kind, once ended
  std::string end_reason;                      // once ended
  std::array<std::uint64_t, PLOVAN_LOST_KINDS> losses{};
};

// The names of the end kinds and loss kinds as Python sees them.
std::string_view end_kind_name(std::uint32_t kind);
std::string_view loss_kind_name(std::uint32_t kind);

class Router {
 public:
  explicit Router(RouterSettings settings = {}) : settings_(settings) {}
  const RouterSettings& settings() const { return settings_; }

  // Routes the module's updates to `buffer` (replacing any other); once the router is closed the
  // buffer is closed at once (unless the quit notice closed it and it keeps its buffers).
  void add(std::string_view module_urn, std::shared_ptr<SampleBuffer> buffer);
  // Stops routing to `buffer` (nothing when another buffer has taken its place).
  void remove(std::string_view module_urn, const SampleBuffer* buffer);
  // Appends each update to its module's buffer, consecutive updates of a module at once.
  void append(std::span<const plovan_update_v2> updates);
  // No more data: closes every buffer, and every buffer added later.
  void close();
  // The runtime's quit notice: no more data; closes the buffers as close() does unless the router
  // keeps them.
  void quit();

  // A router serves one connection: true for the first runtime that claims it, false after.
  bool claim();
  // The runtime's driver of the connection: the buffers routed to wait by running it.
  void drive_with(const plovan_driver_v1& driver);
  // The runtime's events (any thread). After `ended` the driver is no longer called.
  void opened();
  void lost(std::uint32_t kind, std::uint64_t count);
  void ended(std::uint32_t kind, std::string_view reason);
  // The memory of the next description or metadata item the runtime puts on its queue (any
  // thread); take_described gives the sizes back in the same order, one per item taken.
  void described(std::uint64_t bytes);
  std::optional<std::uint64_t> take_described();
  // Waits until the connection has opened or ended (true) or `timeout` has passed (false).
  bool wait_opened(std::chrono::nanoseconds timeout) const;
  ConnectionState state() const;

  uint64_t unrouted() const;
  bool closed() const;
  bool forked() const noexcept { return epoch_.stale(); }

 private:
  void close_locked(bool buffers);

  const RouterSettings settings_;
  const ForkEpoch epoch_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<SampleBuffer>, TextHash, std::equal_to<>> buffers_;
  uint64_t unrouted_ = 0;
  bool closed_ = false;
  bool closes_buffers_ = false;  // closed by close(), or by the quit notice without keep_buffers
  bool claimed_ = false;
  std::shared_ptr<DriverLink> driver_;

  mutable std::mutex state_mutex_;
  mutable std::condition_variable state_changed_;
  ConnectionState state_;
  // As many as the items on the runtime's queues not yet taken (8 bytes for each such item).
  std::deque<std::uint64_t> described_;
};

}  // namespace plovan::stream
