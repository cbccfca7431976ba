#include "stream/router.hpp"

namespace plovan::stream {
namespace {

std::string_view urn_of(const plovan_update_v1& u) { return {u.module_urn, u.module_urn_size}; }

}  // namespace

void Router::add(std::string_view module_urn, std::shared_ptr<SampleBuffer> buffer) {
  std::lock_guard lock(mutex_);
  if (closed_) buffer->close();
  buffers_.insert_or_assign(std::string(module_urn), std::move(buffer));
}

void Router::remove(std::string_view module_urn, const SampleBuffer* buffer) {
  std::lock_guard lock(mutex_);
  auto it = buffers_.find(module_urn);
  if (it != buffers_.end() && it->second.get() == buffer) buffers_.erase(it);
}

void Router::append(std::span<const plovan_update_v1> updates) {
  // Until the runtime tells when each update's frame was read, the time of its hand-over.
  const int64_t received_ns = monotonic_ns();
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < updates.size();) {
    const std::string_view urn = urn_of(updates[i]);
    size_t j = i + 1;
    while (j < updates.size() && urn_of(updates[j]) == urn) ++j;
    auto it = closed_ ? buffers_.end() : buffers_.find(urn);
    if (it == buffers_.end()) {
      unrouted_ += j - i;
    } else {
      it->second->append(updates.subspan(i, j - i), received_ns);
    }
    i = j;
  }
}

void Router::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  for (auto& [urn, buffer] : buffers_) buffer->close();
}

uint64_t Router::unrouted() const {
  std::lock_guard lock(mutex_);
  return unrouted_;
}

bool Router::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

}  // namespace plovan::stream
