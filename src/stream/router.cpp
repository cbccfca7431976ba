/*
 * Routes each run of consecutive updates of one module to that module's buffer under mutex_, and
 * keeps the connection's events (opened, ended, losses, description sizes) under a separate
 * state_mutex_ with a condition variable for waiters. The driver link is made once, handed to
 * every buffer present and every one added later, and detached on ended before the end is
 * recorded. Each entry point first checks forked() and returns a closed or empty answer without
 * touching a lock.
 */
#include "stream/router.hpp"

#include <utility>

namespace plovan::stream {
namespace {

std::string_view urn_of(const plovan_update_v2& u) { return {u.module_urn, u.module_urn_size}; }

}  // namespace

std::string_view end_kind_name(std::uint32_t kind) {
  switch (kind) {
    case PLOVAN_END_CLOSED: return "closed";
    case PLOVAN_END_HANDSHAKE: return "handshake";
    case PLOVAN_END_HUB: return "hub";
    case PLOVAN_END_NETWORK: return "network";
    case PLOVAN_END_LIVENESS: return "liveness";
    case PLOVAN_END_PROTOCOL: return "protocol";
    case PLOVAN_END_UNKNOWN_MODULE: return "unknown_module";
    default: return "internal";
  }
}

std::string_view loss_kind_name(std::uint32_t kind) {
  switch (kind) {
    case PLOVAN_LOST_FRAME_TOO_LARGE: return "frame_too_large";
    case PLOVAN_LOST_MESSAGE_TOO_LARGE: return "message_too_large";
    case PLOVAN_LOST_FRAME_ERROR: return "frame_error";
    case PLOVAN_LOST_UNDECODABLE: return "undecodable";
    case PLOVAN_LOST_BAD_STORE: return "bad_store";
    case PLOVAN_LOST_MODULE_LIMIT: return "module_limit";
    // Kinds past the known ones get an empty name, unlike end kinds, which fall back to
    // "internal".
    default: return {};
  }
}

void Router::add(std::string_view module_urn, std::shared_ptr<SampleBuffer> buffer) {
  if (forked()) {
    buffer->close();
    return;
  }
  std::lock_guard lock(mutex_);
  // A buffer added after close() or a closing quit is closed at once; after a quit that keeps
  // buffers it stays open but gets no driver.
  if (closed_ && closes_buffers_) buffer->close();
  buffer->set_driver(closed_ ? nullptr : driver_);
  buffers_.insert_or_assign(std::string(module_urn), std::move(buffer));
}

void Router::remove(std::string_view module_urn, const SampleBuffer* buffer) {
  if (forked()) return;
  std::lock_guard lock(mutex_);
  auto it = buffers_.find(module_urn);
  // Only this exact buffer is removed: if add replaced it with another for the same URN, that one
  // keeps receiving.
  if (it != buffers_.end() && it->second.get() == buffer) {
    it->second->set_driver(nullptr);  // its data no longer comes through this connection
    buffers_.erase(it);
  }
}

void Router::drive_with(const plovan_driver_v1& driver) {
  if (forked()) return;
  std::lock_guard lock(mutex_);
  // The first driver wins; once closed, no driver is taken.
  if (driver_ || closed_) return;
  driver_ = std::make_shared<DriverLink>(driver);
  for (auto& [urn, buffer] : buffers_) buffer->set_driver(driver_);
}

void Router::append(std::span<const plovan_update_v2> updates) {
  if (forked()) return;
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < updates.size();) {
    const std::string_view urn = urn_of(updates[i]);
    // j ends the run of consecutive updates with the same URN; for URNs a, a, b, a the runs are
    // [0,2), [2,3) and [3,4), so a's buffer gets two appends.
    size_t j = i + 1;
    while (j < updates.size() && urn_of(updates[j]) == urn) ++j;
    // After close every update counts as unrouted, even for a module that has a buffer.
    auto it = closed_ ? buffers_.end() : buffers_.find(urn);
    if (it == buffers_.end()) {
      unrouted_ += j - i;
    } else {
      it->second->append(updates.subspan(i, j - i));
    }
    i = j;
  }
}

void Router::close_locked(bool buffers) {
  closed_ = true;
  if (!buffers) return;
  closes_buffers_ = true;
  for (auto& [urn, buffer] : buffers_) buffer->close();
}

void Router::close() {
  if (forked()) return;
  std::lock_guard lock(mutex_);
  close_locked(true);
}

void Router::quit() {
  if (forked()) return;
  std::lock_guard lock(mutex_);
  close_locked(!settings_.keep_buffers);
}

bool Router::claim() {
  if (forked()) return false;
  std::lock_guard lock(mutex_);
  return !std::exchange(claimed_, true);
}

void Router::opened() {
  if (forked()) return;
  {
    std::lock_guard lock(state_mutex_);
    state_.opened = true;
  }
  state_changed_.notify_all();
}

void Router::lost(std::uint32_t kind, std::uint64_t count) {
  if (kind >= PLOVAN_LOST_KINDS || forked()) return;
  std::lock_guard lock(state_mutex_);
  state_.losses[kind] += count;
}

void Router::described(std::uint64_t bytes) {
  if (forked()) return;
  std::lock_guard lock(state_mutex_);
  described_.push_back(bytes);
}

std::optional<std::uint64_t> Router::take_described() {
  if (forked()) return std::nullopt;
  std::lock_guard lock(state_mutex_);
  if (described_.empty()) return std::nullopt;
  const std::uint64_t bytes = described_.front();
  described_.pop_front();
  return bytes;
}

void Router::ended(std::uint32_t kind, std::string_view reason) {
  if (forked()) return;
  std::shared_ptr<DriverLink> driver;
  {
    std::lock_guard lock(mutex_);
    driver = driver_;
  }
  // Detaching outside mutex_ waits for the drives in progress without blocking routing; it runs
  // even on a repeated ended, before the duplicate is dropped.
  if (driver) driver->detach();  // the runtime's thread behind it is ending
  {
    std::lock_guard lock(state_mutex_);
    // Only the first ended is recorded; later calls change nothing and notify no one.
    if (state_.ended) return;
    state_.ended = true;
    state_.end_kind = kind;
    state_.end_reason.assign(reason);
  }
  state_changed_.notify_all();
}

bool Router::wait_opened(std::chrono::nanoseconds timeout) const {
  if (forked()) return true;  // ended, as far as this process can tell
  std::unique_lock lock(state_mutex_);
  return state_changed_.wait_for(lock, timeout, [&] { return state_.opened || state_.ended; });
}

ConnectionState Router::state() const {
  if (forked()) {
    // A copy in a forked child: its connection belongs to the parent; here it has ended.
    ConnectionState ended;
    ended.ended = true;
    ended.end_kind = PLOVAN_END_CLOSED;
    return ended;
  }
  std::lock_guard lock(state_mutex_);
  return state_;
}

uint64_t Router::unrouted() const {
  // In a forked child the count is read without the lock, which may stay held there for good.
  if (forked()) return unrouted_;
  std::lock_guard lock(mutex_);
  return unrouted_;
}

bool Router::closed() const {
  if (forked()) return true;
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace plovan::stream
