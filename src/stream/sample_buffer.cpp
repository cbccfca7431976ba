#include "stream/sample_buffer.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/eventfd.h>
#endif

namespace plovan::stream {
namespace {

static_assert(std::endian::native == std::endian::little, "values are copied as the wire has them (little-endian)");

constexpr size_t kFirstSlots = 64;

constexpr size_t align16(size_t n) { return (n + 15) & ~size_t{15}; }

std::string_view urn_of(const plovan_column_v1& c) { return {c.field_urn, c.field_urn_size}; }

// The bytes of one sample of a Number or Tensor column (0 for Bytes).
size_t sample_bytes(const plovan_column_v1& c) {
  if (c.kind == PLOVAN_COLUMN_BYTES) return 0;
  size_t per = value_size(c.value_type);
  if (c.kind == PLOVAN_COLUMN_TENSOR) {
    for (uint32_t d = 0; d < c.rank; ++d) per *= static_cast<size_t>(c.dims[d]);
  }
  return per;
}

bool same_column(const ColumnSpec& spec, const plovan_column_v1& c) {
  if (spec.kind != c.kind || urn_of(c) != spec.urn) return false;
  if (c.kind == PLOVAN_COLUMN_BYTES) return true;
  if (spec.type != c.value_type) return false;
  if (c.kind == PLOVAN_COLUMN_NUMBER) return true;
  return spec.dims.size() == c.rank && std::equal(spec.dims.begin(), spec.dims.end(), c.dims);
}

bool matches(const Schema& schema, const plovan_update_v2& u) {
  if (schema.columns.size() != u.n_columns) return false;
  for (size_t i = 0; i < u.n_columns; ++i) {
    if (!same_column(schema.columns[i], u.columns[i])) return false;
  }
  return true;
}

std::shared_ptr<const Schema> schema_of(const plovan_update_v2& u) {
  auto schema = std::make_shared<Schema>();
  schema->columns.reserve(u.n_columns);
  for (size_t i = 0; i < u.n_columns; ++i) {
    const plovan_column_v1& c = u.columns[i];
    ColumnSpec spec;
    spec.urn.assign(urn_of(c));
    spec.kind = c.kind;
    if (c.kind != PLOVAN_COLUMN_BYTES) spec.type = c.value_type;
    if (c.kind == PLOVAN_COLUMN_TENSOR) spec.dims.assign(c.dims, c.dims + c.rank);
    spec.sample_bytes = sample_bytes(c);
    schema->columns.push_back(std::move(spec));
  }
  return schema;
}

Segment new_segment(std::shared_ptr<const Schema> schema) {
  Segment s;
  s.values.resize(schema->columns.size());
  s.bytes.resize(schema->columns.size());
  s.schema = std::move(schema);
  return s;
}

// Copies n items of `size` bytes from `src` into the ring `dst` of `slots` items from slot `at`.
void ring_write(std::byte* dst, size_t slots, size_t at, const void* src, size_t n, size_t size) {
  const size_t first = std::min(n, slots - at);
  const auto* from = static_cast<const std::byte*>(src);
  if (first) std::memcpy(dst + at * size, from, first * size);
  if (n > first) std::memcpy(dst, from + first * size, (n - first) * size);
}

// Copies n items of `size` bytes out of the ring `src` of `slots` items from slot `at`.
void ring_read(void* dst, const std::byte* src, size_t slots, size_t at, size_t n, size_t size) {
  const size_t first = std::min(n, slots - at);
  auto* to = static_cast<std::byte*>(dst);
  if (first) std::memcpy(to, src + at * size, first * size);
  if (n > first) std::memcpy(to + first * size, src, (n - first) * size);
}

// Moves a segment's samples into rings of `slots` (>= count) samples, starting at slot 0.
void resize(Segment& s, size_t slots) {
  std::vector<uint64_t> ts(slots);
  ring_read(ts.data(), reinterpret_cast<const std::byte*>(s.timestamps.data()), s.slots, s.head, s.count,
            sizeof(uint64_t));
  s.timestamps = std::move(ts);
  for (size_t c = 0; c < s.schema->columns.size(); ++c) {
    const ColumnSpec& spec = s.schema->columns[c];
    if (spec.kind == PLOVAN_COLUMN_BYTES) {
      std::vector<std::string> items(slots);
      for (size_t i = 0; i < s.count; ++i) items[i] = std::move(s.bytes[c][(s.head + i) % s.slots]);
      s.bytes[c] = std::move(items);
    } else {
      std::vector<std::byte> values(slots * spec.sample_bytes);
      ring_read(values.data(), s.values[c].data(), s.slots, s.head, s.count, spec.sample_bytes);
      s.values[c] = std::move(values);
    }
  }
  s.slots = slots;
  s.head = 0;
}

void make_wakeup(int& read_fd, int& write_fd) {
#if defined(__linux__)
  read_fd = write_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
#else
  int fds[2];
  if (::pipe(fds) != 0) return;
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  read_fd = fds[0];
  write_fd = fds[1];
#endif
}

}  // namespace

Rejection check_update(const plovan_update_v2& u) {
  const uint64_t n = u.n_samples;
  if (n == 0) return Rejection::Empty;
  for (size_t i = 0; i < u.n_columns; ++i) {
    const plovan_column_v1& c = u.columns[i];
    if (c.kind == PLOVAN_COLUMN_BYTES) {
      if (c.n_items != n) return Rejection::Inconsistent;
      continue;
    }
    if (c.kind > PLOVAN_COLUMN_BYTES || value_size(c.value_type) == 0) return Rejection::Inconsistent;
    uint64_t per = 1;
    if (c.kind == PLOVAN_COLUMN_TENSOR) {
      if (c.rank == 0 || c.rank > kMaxSampleDims) return Rejection::Inconsistent;
      for (uint32_t d = 0; d < c.rank; ++d) {
        if (c.dims[d] == 0 || __builtin_mul_overflow(per, c.dims[d], &per)) return Rejection::Inconsistent;
      }
    }
    uint64_t values = 0;
    if (__builtin_mul_overflow(per, n, &values) || values != c.n_values) return Rejection::Inconsistent;
  }
  return Rejection::None;
}

int64_t monotonic_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

SampleBuffer::SampleBuffer(size_t capacity) : capacity_(std::max<size_t>(capacity, 1)) {}

SampleBuffer::~SampleBuffer() {
  if (fd_write_ >= 0 && fd_write_ != fd_) ::close(fd_write_);
  if (fd_ >= 0) ::close(fd_);
}

void SampleBuffer::append(std::span<const plovan_update_v2> updates) {
  Wake wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Readers wait only while the buffer is empty: only its first samples need to wake them.
    const bool was_empty = count_ == 0;
    for (const plovan_update_v2& u : updates) push_locked(u);
    if (was_empty && count_ > 0) wake = wake_locked();
  }
  wake_up(wake);
}

void SampleBuffer::push_locked(const plovan_update_v2& u) {
  switch (check_update(u)) {
    case Rejection::Empty:
      return;
    case Rejection::Inconsistent:
      ++rejected_;
      return;
    case Rejection::None:
      break;
  }
  note_arrival_locked(u);
  if (segments_.empty() || !matches(*segments_.back().schema, u)) {
    while (!segments_.empty() && segments_.back().count == 0) segments_.pop_back();
    last_schema_ = schema_of(u);
    segments_.push_back(new_segment(last_schema_));
  }
  // An update larger than the whole buffer keeps only its newest samples.
  const size_t n = static_cast<size_t>(u.n_samples);
  const size_t skip = n > capacity_ ? n - capacity_ : 0;
  const size_t m = n - skip;
  dropped_ += skip;
  if (count_ + m > capacity_) drop_oldest_locked(count_ + m - capacity_);

  Segment& s = segments_.back();
  if (s.count + m > s.slots) resize(s, std::min(capacity_, std::max({s.count + m, 2 * s.slots, kFirstSlots})));
  const size_t at = (s.head + s.count) % s.slots;
  ring_write(reinterpret_cast<std::byte*>(s.timestamps.data()), s.slots, at, u.timestamps + skip * 8, m, 8);
  for (size_t c = 0; c < u.n_columns; ++c) {
    const plovan_column_v1& col = u.columns[c];
    const ColumnSpec& spec = s.schema->columns[c];
    if (spec.kind == PLOVAN_COLUMN_BYTES) {
      auto& ring = s.bytes[c];
      for (size_t i = 0; i < m; ++i) {
        const plovan_item_v1& item = col.items[skip + i];
        ring[(at + i) % s.slots].assign(reinterpret_cast<const char*>(item.data), static_cast<size_t>(item.size));
      }
    } else {
      ring_write(s.values[c].data(), s.slots, at, col.values + skip * spec.sample_bytes, m, spec.sample_bytes);
    }
  }
  s.count += m;
  count_ += m;
}

void SampleBuffer::note_arrival_locked(const plovan_update_v2& u) {
  const double received_s = static_cast<double>(u.received_ns) * 1e-9;
  if (!arrivals_) arrivals_ = std::make_unique<Arrival[]>(kArrivalSlots);
  uint64_t newest = 0;
  for (uint64_t i = 0; i < u.n_samples; ++i) {
    uint64_t t;
    std::memcpy(&t, u.timestamps + i * sizeof t, sizeof t);
    newest = std::max(newest, t);
  }
  const size_t at = (arrivals_head_ + arrivals_count_) % kArrivalSlots;
  arrivals_[at] = {received_s, newest, u.n_samples};
  if (arrivals_count_ < kArrivalSlots) {
    ++arrivals_count_;
  } else {
    arrivals_head_ = (arrivals_head_ + 1) % kArrivalSlots;  // full: the oldest is overwritten
  }
}

Arrivals SampleBuffer::arrivals() {
  Arrivals out;
  // Room first, outside the lock, for what is there and a few more: the feeding side rarely
  // waits for an allocation.
  size_t room;
  {
    std::lock_guard lock(mutex_);
    room = std::min(arrivals_count_ + 64, kArrivalSlots);
  }
  out.received_s.reserve(room);
  out.newest.reserve(room);
  out.samples.reserve(room);
  std::lock_guard lock(mutex_);
  for (size_t i = 0; i < arrivals_count_; ++i) {
    const Arrival& a = arrivals_[(arrivals_head_ + i) % kArrivalSlots];
    out.received_s.push_back(a.received_s);
    out.newest.push_back(a.newest);
    out.samples.push_back(a.samples);
  }
  arrivals_head_ = 0;
  arrivals_count_ = 0;
  return out;
}

void SampleBuffer::drop_oldest_locked(size_t n) {
  dropped_ += n;
  count_ -= n;
  while (n > 0) {
    Segment& s = segments_.front();
    const size_t d = std::min(n, s.count);
    for (size_t c = 0; c < s.bytes.size(); ++c) {
      if (s.bytes[c].empty()) continue;
      for (size_t i = 0; i < d; ++i) std::string().swap(s.bytes[c][(s.head + i) % s.slots]);
    }
    s.head = s.slots ? (s.head + d) % s.slots : 0;
    s.count -= d;
    n -= d;
    if (s.count == 0 && segments_.size() > 1) segments_.pop_front();
  }
}

SampleBuffer::Wake SampleBuffer::wake_locked() {
  Wake wake;
  wake.waiters = waiters_ > 0;
  if (armed_) {
    armed_ = false;
    wake.fd = fd_write_;
    wake.eventfd = fd_write_ == fd_;
  }
  return wake;
}

// After the lock is released, so that a woken reader does not wait for it at once.
void SampleBuffer::wake_up(const Wake& wake) {
  if (wake.waiters) ready_.notify_all();
  if (wake.fd >= 0) {
    const uint64_t one = 1;
    ssize_t r = ::write(wake.fd, &one, wake.eventfd ? sizeof one : 1);
    (void)r;  // full (already readable) is as good
  }
}

void SampleBuffer::close() {
  Wake wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    wake = wake_locked();
  }
  wake_up(wake);
}

Taken SampleBuffer::copy_locked(Segment& s, size_t first, size_t n, bool consume) {
  Taken t;
  t.schema = s.schema;
  t.n = n;
  const auto& columns = s.schema->columns;
  size_t size = align16(n * sizeof(uint64_t));
  t.offsets.assign(columns.size(), 0);
  for (size_t c = 0; c < columns.size(); ++c) {
    t.offsets[c] = size;
    size += align16(n * columns[c].sample_bytes);
  }
  t.block = std::make_shared_for_overwrite<std::byte[]>(std::max<size_t>(size, 16));
  t.bytes.resize(columns.size());
  if (n == 0) return t;
  const size_t at = (s.head + first) % s.slots;
  ring_read(t.block.get(), reinterpret_cast<const std::byte*>(s.timestamps.data()), s.slots, at, n, sizeof(uint64_t));
  for (size_t c = 0; c < columns.size(); ++c) {
    if (columns[c].kind == PLOVAN_COLUMN_BYTES) {
      auto& out = t.bytes[c];
      out.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        std::string& item = s.bytes[c][(at + i) % s.slots];
        out.push_back(consume ? std::exchange(item, std::string()) : item);
      }
    } else {
      ring_read(t.block.get() + t.offsets[c], s.values[c].data(), s.slots, at, n, columns[c].sample_bytes);
    }
  }
  return t;
}

Taken SampleBuffer::take(size_t max_samples) {
  std::lock_guard lock(mutex_);
  while (segments_.size() > 1 && segments_.front().count == 0) segments_.pop_front();
  if (count_ == 0 || max_samples == 0) {
    Taken t;
    if (last_schema_) {
      Segment none;
      none.schema = last_schema_;
      t = copy_locked(none, 0, 0, false);
    }
    t.ended = closed_ && count_ == 0;
    return t;
  }
  Segment& s = segments_.front();
  const size_t n = std::min(max_samples, s.count);
  Taken t = copy_locked(s, 0, n, true);
  s.head = (s.head + n) % s.slots;
  s.count -= n;
  count_ -= n;
  if (s.count == 0 && segments_.size() > 1) segments_.pop_front();
  return t;
}

Taken SampleBuffer::latest(size_t n) {
  std::lock_guard lock(mutex_);
  if (segments_.empty() || segments_.back().count == 0) {
    Taken t;
    if (last_schema_) {
      Segment none;
      none.schema = last_schema_;
      t = copy_locked(none, 0, 0, false);
    }
    return t;
  }
  Segment& s = segments_.back();
  const size_t k = std::min(n, s.count);
  return copy_locked(s, s.count - k, k, false);
}

bool SampleBuffer::wait(std::optional<std::chrono::nanoseconds> timeout) {
  std::unique_lock lock(mutex_);
  auto ready = [&] { return count_ > 0 || closed_; };
  if (ready()) return true;
  ++waiters_;
  bool ok = true;
  if (!timeout) {
    ready_.wait(lock, ready);
  } else {
    ok = ready_.wait_for(lock, *timeout, ready);
  }
  --waiters_;
  return ok;
}

size_t SampleBuffer::capacity() const {
  std::lock_guard lock(mutex_);
  return capacity_;
}

void SampleBuffer::set_capacity(size_t capacity) {
  std::lock_guard lock(mutex_);
  capacity_ = std::max<size_t>(capacity, 1);
  if (count_ > capacity_) drop_oldest_locked(count_ - capacity_);
  for (Segment& s : segments_) {
    if (s.slots > capacity_) resize(s, capacity_);
  }
}

size_t SampleBuffer::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

uint64_t SampleBuffer::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

uint64_t SampleBuffer::rejected() const {
  std::lock_guard lock(mutex_);
  return rejected_;
}

uint64_t SampleBuffer::losses() const {
  std::lock_guard lock(mutex_);
  return dropped_ + rejected_;
}

bool SampleBuffer::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

int SampleBuffer::wakeup_fd() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) make_wakeup(fd_, fd_write_);
  return fd_;
}

bool SampleBuffer::arm() {
  std::lock_guard lock(mutex_);
  if (count_ > 0 || closed_) return false;
  armed_ = true;
  return true;
}

void SampleBuffer::clear_wakeup() {
  std::lock_guard lock(mutex_);
  if (fd_ < 0) return;
  uint64_t buf[8];
  while (::read(fd_, buf, fd_write_ == fd_ ? sizeof(uint64_t) : sizeof buf) > 0) {
  }
}

}  // namespace plovan::stream
