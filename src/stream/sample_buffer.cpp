#include "stream/sample_buffer.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

namespace plovan::stream {
namespace {

static_assert(std::endian::native == std::endian::little, "values are copied as the wire has them (little-endian)");

// What the allocator adds to each block it hands out, about.
constexpr size_t kAllocOverhead = 16;

// The heap memory of a string of n bytes (none when it fits in the string itself).
constexpr size_t heap_bytes(size_t n) { return n < sizeof(std::string) / 2 ? 0 : n + 1 + kAllocOverhead; }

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
  schema->ring.reserve(u.n_columns);
  size_t footprint = sizeof(Schema) + 3 * kAllocOverhead + u.n_columns * (sizeof(ColumnSpec) + sizeof(size_t));
  for (size_t i = 0; i < u.n_columns; ++i) {
    const plovan_column_v1& c = u.columns[i];
    ColumnSpec spec;
    spec.urn.assign(urn_of(c));
    spec.kind = c.kind;
    if (c.kind != PLOVAN_COLUMN_BYTES) spec.type = c.value_type;
    if (c.kind == PLOVAN_COLUMN_TENSOR) spec.dims.assign(c.dims, c.dims + c.rank);
    spec.sample_bytes = sample_bytes(c);
    if (c.kind == PLOVAN_COLUMN_BYTES) {
      schema->ring.push_back(schema->n_items++);
    } else {
      schema->ring.push_back(schema->row_bytes);
      schema->row_bytes += spec.sample_bytes;
    }
    footprint += heap_bytes(spec.urn.size()) + (spec.dims.empty() ? 0 : spec.dims.size() * 8 + kAllocOverhead);
    schema->columns.push_back(std::move(spec));
  }
  schema->footprint = footprint;
  return schema;
}

// How far back a new segment looks for a description to share, and how far forward a dropped
// segment looks for the segment that counts it after it.
constexpr size_t kLookBack = 8;

// The memory of a segment besides its rings and items: its record and its blocks.
constexpr size_t kSegmentBytes = sizeof(Segment) + 2 * kAllocOverhead;

size_t segment_bytes(const Segment& s) {
  return kSegmentBytes + s.schema_bytes + s.slots * s.schema->slot_bytes() + s.item_bytes;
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

uint64_t next_segment_id() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Converts n samples of `per` values of type `From` (a ring's contiguous run) into rows of
// `stride` values of `To`, starting at `to`.
template <class To, class From>
void convert_rows(To* to, size_t stride, const std::byte* from, size_t n, size_t per) {
  // loaded with memcpy: a column's ring is aligned as the sample before it in a row left it
  auto value = [from](size_t i) {
    From v;
    std::memcpy(&v, from + i * sizeof(From), sizeof(From));
    return static_cast<To>(v);
  };
  if (per == 1) {
    for (size_t i = 0; i < n; ++i) to[i * stride] = value(i);
    return;
  }
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < per; ++k) to[i * stride + k] = value(i * per + k);
  }
}

template <class To>
void convert_rows(To* to, size_t stride, const std::byte* from, size_t n, size_t per, uint32_t type) {
  switch (type) {
    case PLOVAN_I64: return convert_rows<To, int64_t>(to, stride, from, n, per);
    case PLOVAN_U64: return convert_rows<To, uint64_t>(to, stride, from, n, per);
    case PLOVAN_F64: return convert_rows<To, double>(to, stride, from, n, per);
    case PLOVAN_I32: return convert_rows<To, int32_t>(to, stride, from, n, per);
    case PLOVAN_U32: return convert_rows<To, uint32_t>(to, stride, from, n, per);
    case PLOVAN_F32: return convert_rows<To, float>(to, stride, from, n, per);
    case PLOVAN_U8: return convert_rows<To, uint8_t>(to, stride, from, n, per);
    case PLOVAN_I16: return convert_rows<To, int16_t>(to, stride, from, n, per);
    case PLOVAN_U16: return convert_rows<To, uint16_t>(to, stride, from, n, per);
    default: return;
  }
}

// Samples written into rows per pass over the columns: the rows being written stay in the
// cache while every column gives them its values.
constexpr size_t kRowTile = 16;

// When every column is a Number of the rows' own type (the common case of a device's channels),
// the rows are the columns transposed: a block of columns at a time, so that each row gets a run
// of values (one store after another) while the block's columns are read in order, a tile of rows
// at a time so that both stay in the cache. False, having written nothing, for other layouts.
template <class T>
bool write_plain_rows(T* to, size_t channels, const Segment& s, size_t at, size_t n) {
  if constexpr (std::is_same_v<T, int8_t>) {
    return false;  // the wire has no int8 values: these rows are always converted
  } else {
    constexpr auto type = static_cast<uint32_t>(value_type_of<T>());
    for (const ColumnSpec& spec : s.schema->columns) {
      if (spec.type != type || spec.sample_bytes != sizeof(T)) return false;
    }
  }
  constexpr size_t kBlock = 8;
  const std::byte* from[kBlock];
  for (size_t done = 0; done < n; done += kRowTile) {
    const size_t k = std::min(kRowTile, n - done);
    for (size_t c0 = 0; c0 < channels; c0 += kBlock) {
      const size_t width = std::min(kBlock, channels - c0);
      for (size_t c = 0; c < width; ++c) from[c] = s.values(c0 + c) + (at + done) * sizeof(T);
      T* row = to + done * channels + c0;
      if (width == kBlock) {
        for (size_t i = 0; i < k; ++i, row += channels) {
          for (size_t c = 0; c < kBlock; ++c) std::memcpy(row + c, from[c] + i * sizeof(T), sizeof(T));
        }
      } else {
        for (size_t i = 0; i < k; ++i, row += channels) {
          for (size_t c = 0; c < width; ++c) std::memcpy(row + c, from[c] + i * sizeof(T), sizeof(T));
        }
      }
    }
  }
  return true;
}

// Writes n samples of segment `s` from slot `at` (n fits before the ring wraps) into rows `to`.
template <class To>
void write_rows(To* to, size_t channels, const Segment& s, size_t at, size_t n) {
  if (write_plain_rows(to, channels, s, at, n)) return;
  const Schema& sc = *s.schema;
  for (size_t done = 0; done < n; done += kRowTile) {
    const size_t k = std::min(kRowTile, n - done);
    size_t channel = 0;
    for (size_t c = 0; c < sc.columns.size(); ++c) {
      const ColumnSpec& spec = sc.columns[c];
      const size_t per = spec.sample_bytes / value_size(spec.type);
      convert_rows<To>(to + done * channels + channel, channels, s.values(c) + (at + done) * spec.sample_bytes, k, per,
                       spec.type);
      channel += per;
    }
  }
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

int64_t monotonic_ns() { return platform::monotonic_ns(); }

SampleBuffer::SampleBuffer(size_t capacity, size_t max_bytes)
    : capacity_(std::max<size_t>(capacity, 1)), max_bytes_(std::max<size_t>(max_bytes, 1)) {}

SampleBuffer::~SampleBuffer() {
  // A copy in a forked child: a thread of the parent may have been waiting on the condition
  // variable (destroying it would wait for that thread) or changing the segments.
  if (forked()) (void)shared_.release();
  // The child's copies of the parent's descriptors are the child's to close.
  platform::close_wakeup(wakeup_);
  platform::close_descriptor(forked_fd_.load());
}

void SampleBuffer::append(std::span<const plovan_update_v2> updates) {
  if (forked()) return;
  Wake wake;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // Readers wait only while the buffer is empty: only its first samples need to wake them
    // (readers that gather more, and a descriptor armed for more, look at every append).
    const bool was_empty = count_ == 0;
    const uint64_t dropped = dropped_;
    for (const plovan_update_v2& u : updates) push_locked(u);
    const bool fd = armed_ && count_ > 0 && gathered_locked(arm_min_, dropped);
    if (((was_empty || gatherers_ > 0) && count_ > 0) || fd) wake = wake_locked(fd);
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
  const bool same = !segments_.empty() && matches(*segments_.back().schema, u);
  bool shared = true;
  std::shared_ptr<const Schema> schema = same ? segments_.back().schema : schema_for_locked(u, shared);
  const Schema& sc = *schema;
  const size_t slot = sc.slot_bytes();
  // Checked as if alone in the buffer, so its description counts.
  const size_t overhead = kSegmentBytes + sc.footprint;
  const size_t room = max_bytes_ > overhead ? max_bytes_ - overhead : 0;
  const size_t max_slots = std::max<size_t>(room / slot, 1);

  // The newest samples that fit in the capacity and, alone in the buffer, in max_bytes; always
  // the newest one, whatever it costs.
  const size_t n = static_cast<size_t>(u.n_samples);
  size_t m = std::min({n, capacity_, max_slots});
  size_t items = 0;
  if (sc.n_items > 0) {
    size_t cost = 0;
    size_t k = 0;
    for (; k < m; ++k) {
      size_t sample = slot;
      for (size_t c = 0; c < u.n_columns; ++c) {
        if (u.columns[c].kind == PLOVAN_COLUMN_BYTES) sample += static_cast<size_t>(u.columns[c].items[n - 1 - k].size);
      }
      if (k > 0 && cost + sample > room) break;
      cost += sample;
      items += sample - slot;
    }
    m = k;
  }
  m = std::max<size_t>(m, 1);
  const size_t skip = n - m;
  dropped_ += skip;

  if (count_ + m > capacity_) drop_oldest_locked(count_ + m - capacity_);
  if (!same) {
    while (!segments_.empty() && segments_.back().count == 0) pop_back_locked();
    last_schema_ = schema;
    Segment fresh;
    fresh.id = next_segment_id();
    fresh.schema = std::move(schema);
    fresh.schema_bytes = shared ? 0 : sc.footprint;
    bytes_ += kSegmentBytes + fresh.schema_bytes;
    segments_.push_back(std::move(fresh));
  }
  Segment& s = segments_.back();
  // Older samples, in this segment or before it, go first when its ring cannot grow any more.
  if (s.count + m > max_slots) drop_oldest_locked(count_ - (max_slots - std::min(m, max_slots)));
  // A ring grows by doubling, also when older segments must give memory back for it (then a few
  // more of their samples go than the update needs, for a few copies rather than one per update).
  size_t slots = s.slots;
  if (s.count + m > s.slots) slots = std::min({capacity_, max_slots, std::max(s.count + m, 2 * s.slots)});
  slots = std::max(slots, s.count + m);
  fit_locked((slots - s.slots) * slot + items, &s);
  if (slots != s.slots) resize_locked(s, slots);

  const size_t at = (s.head + s.count) % s.slots;
  ring_write(s.timestamps(), s.slots, at, u.timestamps + skip * 8, m, 8);
  for (size_t c = 0; c < u.n_columns; ++c) {
    const plovan_column_v1& col = u.columns[c];
    const ColumnSpec& spec = sc.columns[c];
    if (spec.kind == PLOVAN_COLUMN_BYTES) {
      std::string* ring = s.strings(c);
      for (size_t i = 0; i < m; ++i) {
        const plovan_item_v1& item = col.items[skip + i];
        std::string& to = ring[(at + i) % s.slots];
        s.item_bytes -= to.size();  // empty, unless an earlier append ran out of memory half-way
        bytes_ -= to.size();
        to.assign(reinterpret_cast<const char*>(item.data), static_cast<size_t>(item.size));
        s.item_bytes += to.size();
        bytes_ += to.size();
      }
    } else {
      ring_write(s.values(c), s.slots, at, col.values + skip * spec.sample_bytes, m, spec.sample_bytes);
    }
  }
  s.count += m;
  count_ += m;
}

// A field set held by one of the newest segments (an alternation of a few costs no new
// description; `shared`), else the last one or a new one (the new segment counts it).
std::shared_ptr<const Schema> SampleBuffer::schema_for_locked(const plovan_update_v2& u, bool& shared) {
  size_t looked = 0;
  for (auto it = segments_.rbegin(); it != segments_.rend() && looked < kLookBack; ++it, ++looked) {
    if (matches(*it->schema, u)) {
      shared = true;
      return it->schema;
    }
  }
  shared = false;
  if (last_schema_ && matches(*last_schema_, u)) return last_schema_;
  return schema_of(u);
}

// Moves a segment's samples into rings of `slots` (>= count) samples, starting at slot 0.
void SampleBuffer::resize_locked(Segment& s, size_t slots) {
  const Schema& sc = *s.schema;
  std::unique_ptr<std::byte[]> block;
  if (slots > 0) block = std::make_unique_for_overwrite<std::byte[]>(slots * sc.row_bytes);
  std::unique_ptr<std::string[]> items;
  if (slots > 0 && sc.n_items > 0) items = std::make_unique<std::string[]>(slots * sc.n_items);
  ring_read(block.get(), s.timestamps(), s.slots, s.head, s.count, sizeof(uint64_t));
  for (size_t c = 0; c < sc.columns.size(); ++c) {
    const ColumnSpec& spec = sc.columns[c];
    if (spec.kind == PLOVAN_COLUMN_BYTES) {
      std::string* from = s.strings(c);
      std::string* to = items.get() + slots * sc.ring[c];
      for (size_t i = 0; i < s.count; ++i) to[i] = std::move(from[(s.head + i) % s.slots]);
    } else {
      ring_read(block.get() + slots * sc.ring[c], s.values(c), s.slots, s.head, s.count, spec.sample_bytes);
    }
  }
  bytes_ = bytes_ - s.slots * sc.slot_bytes() + slots * sc.slot_bytes();
  s.block = std::move(block);
  s.items = std::move(items);
  s.slots = slots;
  s.head = 0;
}

// Drops the oldest samples until `extra` more bytes fit in max_bytes: the segments before
// `target` give their rings back (shrunk to what they keep, or freed), `target` (the segment
// being appended to, or none) only the items of the samples it drops.
void SampleBuffer::fit_locked(size_t extra, const Segment* target) {
  while (bytes_ + extra > max_bytes_ && !segments_.empty()) {
    Segment& f = segments_.front();
    if (&f == target) {
      if (f.count == 0 || f.schema->n_items == 0) return;
      drop_oldest_locked(1);
      continue;
    }
    const size_t excess = bytes_ + extra - max_bytes_;
    const size_t slot = f.schema->slot_bytes();
    const size_t spare = (f.slots - f.count) * slot;
    const size_t k = excess > spare ? (excess - spare + slot - 1) / slot : 0;
    if (k >= f.count) {
      if (segments_.size() == 1 || f.count == 0) {
        if (f.count > 0) drop_oldest_locked(f.count);
        pop_front_locked();
      } else {
        drop_oldest_locked(f.count);  // dropping its last sample pops it (another segment follows)
      }
    } else {
      drop_oldest_locked(k);
      resize_locked(f, f.count);
    }
  }
}

void SampleBuffer::consume_front_locked(size_t n) {
  Segment& s = segments_.front();
  s.head = (s.head + n) % s.slots;
  s.count -= n;
  count_ -= n;
  if (s.count == 0 && segments_.size() > 1) pop_front_locked();
}

void SampleBuffer::pop_front_locked() {
  Segment& s = segments_.front();
  bytes_ -= segment_bytes(s);
  // The description lives on in a later segment that shares it: that one counts it now. A segment
  // shares only what one of the kLookBack before it held, so the first sharer is that close.
  if (s.schema_bytes > 0) {
    for (size_t i = 1; i < segments_.size() && i <= kLookBack; ++i) {
      if (segments_[i].schema == s.schema) {
        segments_[i].schema_bytes = s.schema_bytes;
        bytes_ += s.schema_bytes;
        break;
      }
    }
  }
  segments_.pop_front();
}

void SampleBuffer::pop_back_locked() {
  bytes_ -= segment_bytes(segments_.back());
  segments_.pop_back();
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
  if (forked()) return out;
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
    for (size_t c = 0; c < s.schema->columns.size() && s.schema->n_items > 0; ++c) {
      if (s.schema->columns[c].kind != PLOVAN_COLUMN_BYTES) continue;
      std::string* ring = s.strings(c);
      for (size_t i = 0; i < d; ++i) {
        std::string& item = ring[(s.head + i) % s.slots];
        s.item_bytes -= item.size();
        bytes_ -= item.size();
        std::string().swap(item);
      }
    }
    s.head = s.slots ? (s.head + d) % s.slots : 0;
    s.count -= d;
    n -= d;
    if (s.count == 0 && segments_.size() > 1) pop_front_locked();
  }
}

SampleBuffer::Wake SampleBuffer::wake_locked(bool fd) {
  Wake wake;
  wake.waiters = waiters_ > 0;
  if (armed_ && fd) {
    armed_ = false;
    wake.descriptor = wakeup_;
  }
  return wake;
}

// After the lock is released, so that a woken reader does not wait for it at once.
void SampleBuffer::wake_up(const Wake& wake) {
  if (wake.waiters) ready_.notify_all();
  if (wake.descriptor.valid()) platform::signal_wakeup(wake.descriptor);
}

void SampleBuffer::close() {
  if (forked()) return;
  Wake wake;
  std::shared_ptr<DriverLink> driving;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    closed_ = true;
    wake = wake_locked();
    if (drivers_ > 0) driving = driving_;  // a reader running the connection looks at its buffer
  }
  wake_up(wake);
  if (driving) driving->wake();
}

void SampleBuffer::set_driver(std::shared_ptr<DriverLink> driver) {
  if (forked()) return;
  std::lock_guard lock(mutex_);
  driver_ = std::move(driver);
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
  ring_read(t.block.get(), s.timestamps(), s.slots, at, n, sizeof(uint64_t));
  for (size_t c = 0; c < columns.size(); ++c) {
    if (columns[c].kind == PLOVAN_COLUMN_BYTES) {
      auto& out = t.bytes[c];
      out.reserve(n);
      std::string* ring = s.strings(c);
      for (size_t i = 0; i < n; ++i) {
        std::string& item = ring[(at + i) % s.slots];
        if (consume) {
          s.item_bytes -= item.size();
          bytes_ -= item.size();
          out.push_back(std::exchange(item, std::string()));
        } else {
          out.push_back(item);
        }
      }
    } else {
      ring_read(t.block.get() + t.offsets[c], s.values(c), s.slots, at, n, columns[c].sample_bytes);
    }
  }
  return t;
}

namespace {

// Closed and empty, as a copy in a forked child is.
Taken forked_end() {
  Taken t;
  t.ended = true;
  return t;
}

}  // namespace

Taken SampleBuffer::take(size_t max_samples) {
  if (forked()) return forked_end();
  std::lock_guard lock(mutex_);
  while (segments_.size() > 1 && segments_.front().count == 0) pop_front_locked();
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
  consume_front_locked(n);
  return t;
}

Taken SampleBuffer::latest(size_t n) {
  if (forked()) return forked_end();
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

Rows SampleBuffer::take_rows(uint64_t segment, void* out, size_t rows, size_t channels, RowFormat format,
                             uint64_t* timestamps) {
  Rows r;
  r.segment = segment;
  if (forked()) {
    r.ended = true;
    return r;
  }
  std::lock_guard lock(mutex_);
  while (segments_.size() > 1 && segments_.front().count == 0) pop_front_locked();
  if (count_ == 0 || rows == 0) {
    r.ended = closed_ && count_ == 0;
    return r;
  }
  Segment& s = segments_.front();
  r.segment = s.id;
  if (s.id != segment) return r;
  size_t values = 0;
  for (const ColumnSpec& spec : s.schema->columns) values += spec.sample_bytes / value_size(spec.type);
  if (s.schema->n_items > 0 || values != channels) {
    r.segment = 0;  // not as rows of this width
    return r;
  }
  const size_t n = std::min(rows, s.count);
  // the ring's samples from head, in at most two runs
  const size_t first = std::min(n, s.slots - s.head);
  for (size_t run = 0, done = 0; done < n; ++run) {
    const size_t at = run == 0 ? s.head : 0;
    const size_t k = run == 0 ? first : n - first;
    std::memcpy(timestamps + done, s.timestamps() + at * sizeof(uint64_t), k * sizeof(uint64_t));
    switch (format) {
      case RowFormat::F32: write_rows(static_cast<float*>(out) + done * channels, channels, s, at, k); break;
      case RowFormat::F64: write_rows(static_cast<double*>(out) + done * channels, channels, s, at, k); break;
      case RowFormat::I8: write_rows(static_cast<int8_t*>(out) + done * channels, channels, s, at, k); break;
      case RowFormat::I16: write_rows(static_cast<int16_t*>(out) + done * channels, channels, s, at, k); break;
      case RowFormat::I32: write_rows(static_cast<int32_t*>(out) + done * channels, channels, s, at, k); break;
      case RowFormat::I64: write_rows(static_cast<int64_t*>(out) + done * channels, channels, s, at, k); break;
    }
    done += k;
  }
  consume_front_locked(n);
  r.n = n;
  return r;
}

bool SampleBuffer::wait(std::optional<std::chrono::nanoseconds> timeout, size_t min_samples) {
  if (forked()) return true;
  min_samples = std::max<size_t>(min_samples, 1);
  std::unique_lock lock(mutex_);
  const uint64_t dropped = dropped_;
  auto ready = [&] { return gathered_locked(min_samples, dropped); };
  if (ready()) return true;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // A wait that has no time left only looks (a timed wait on the condition variable would sleep
  // for the timer slack, tens of microseconds, even when its time is up); when a reader keeps the
  // connection, the look reads what the socket holds (the driver runs only what is ready then).
  const bool look = timeout && timeout->count() <= 0;
  if (look) {
    deadline = std::chrono::steady_clock::now();
  } else if (timeout) {
    deadline = std::chrono::steady_clock::now() + *timeout;
  }
  if (std::shared_ptr<DriverLink> driver = driver_) {
    // Runs the connection until the samples are here: they arrive on this thread, nothing is woken.
    struct Want {
      SampleBuffer* buffer;
      size_t samples;
      uint64_t dropped;
    } want{this, min_samples, dropped};
    ++drivers_;
    driving_ = driver;
    lock.unlock();
    const auto drove = driver->drive(
        deadline,
        [](void* arg) -> int {
          const auto* w = static_cast<const Want*>(arg);
          std::lock_guard inner(w->buffer->mutex_);
          return w->buffer->gathered_locked(w->samples, w->dropped);
        },
        &want);
    lock.lock();
    if (--drivers_ == 0) driving_.reset();
    if (look || drove != DriverLink::Drove::Declined || ready()) return ready();
    // declined (another thread runs the connection): sleeps until it hands samples over
  }
  if (look) return false;
  ++waiters_;
  if (min_samples > 1) ++gatherers_;
  bool ok = true;
  if (!deadline) {
    ready_.wait(lock, ready);
  } else {
    ok = ready_.wait_until(lock, *deadline, ready);
  }
  if (min_samples > 1) --gatherers_;
  --waiters_;
  return ok;
}

// In a forked child the getters read what the fields held at the fork (the child has no other
// thread that could change them) and the setters keep them.
size_t SampleBuffer::capacity() const {
  if (forked()) return capacity_;
  std::lock_guard lock(mutex_);
  return capacity_;
}

void SampleBuffer::set_capacity(size_t capacity) {
  if (forked()) return;
  std::lock_guard lock(mutex_);
  capacity_ = std::max<size_t>(capacity, 1);
  if (count_ > capacity_) drop_oldest_locked(count_ - capacity_);
  for (Segment& s : segments_) {
    if (s.slots > capacity_) resize_locked(s, capacity_);
  }
}

size_t SampleBuffer::max_bytes() const {
  if (forked()) return max_bytes_;
  std::lock_guard lock(mutex_);
  return max_bytes_;
}

void SampleBuffer::set_max_bytes(size_t max_bytes) {
  if (forked()) return;
  std::lock_guard lock(mutex_);
  max_bytes_ = std::max<size_t>(max_bytes, 1);
  fit_locked(0, nullptr);
}

size_t SampleBuffer::bytes() const {
  if (forked()) return 0;
  std::lock_guard lock(mutex_);
  return bytes_;
}

size_t SampleBuffer::size() const {
  if (forked()) return 0;
  std::lock_guard lock(mutex_);
  return count_;
}

uint64_t SampleBuffer::dropped() const {
  if (forked()) return dropped_;
  std::lock_guard lock(mutex_);
  return dropped_;
}

uint64_t SampleBuffer::rejected() const {
  if (forked()) return rejected_;
  std::lock_guard lock(mutex_);
  return rejected_;
}

uint64_t SampleBuffer::losses() const {
  if (forked()) return dropped_ + rejected_;
  std::lock_guard lock(mutex_);
  return dropped_ + rejected_;
}

bool SampleBuffer::closed() const {
  if (forked()) return true;
  std::lock_guard lock(mutex_);
  return closed_;
}

// A descriptor of the child's own (the parent's may be written and read by the parent), readable
// for good, as a closed buffer's is.
int SampleBuffer::forked_fd() {
  int fd = forked_fd_.load();
  if (fd >= 0) return fd;
  fd = platform::open_ready_descriptor();
  if (fd < 0) return -1;
  int none = -1;
  if (!forked_fd_.compare_exchange_strong(none, fd)) {
    platform::close_descriptor(fd);
    return none;
  }
  return fd;
}

int SampleBuffer::wakeup_fd() {
  if (forked()) return forked_fd();
  std::lock_guard lock(mutex_);
  if (!wakeup_.valid()) wakeup_ = platform::open_wakeup();
  return wakeup_.read;
}

bool SampleBuffer::arm(size_t min_samples) {
  if (forked()) return false;
  min_samples = std::max<size_t>(min_samples, 1);
  std::lock_guard lock(mutex_);
  if (gathered_locked(min_samples, dropped_)) return false;
  arm_min_ = armed_ ? std::min(arm_min_, min_samples) : min_samples;
  armed_ = true;
  return true;
}

void SampleBuffer::clear_wakeup() {
  if (forked()) return;
  std::lock_guard lock(mutex_);
  if (wakeup_.valid()) platform::drain_wakeup(wakeup_);
}

}  // namespace plovan::stream
