#pragma once
// The samples of one module waiting to be read: a bounded store filled from decoded data updates
// (see data_sink.h) on the runtime's thread and drained by readers. Plain C++, no Python.
//
// Samples are kept column by column in rings (grown on demand, never beyond the limits): one ring
// of timestamps, one of values per Number or Tensor field (a sample's values side by side), one of
// byte strings per Bytes field. A change of the field set between updates (other fields, value
// types or tensor dimensions) starts a new segment, sized for what it holds; a take spans one
// segment only. A buffer is bounded twice: in samples (its capacity) and in bytes (max_bytes, the
// memory of its rings, of its Bytes items and of its segments). When either is reached the oldest
// samples go first and are counted.
//
// In a child process forked after it was made, a buffer is closed and empty at once: every call
// returns without touching its lock or its condition variable (see fork_epoch.hpp), its counters
// and limits stay what they were, and its destructor leaves its parts to the child's copy of the
// parent's memory.
//
// Beside the samples, each buffer notes when every kept update arrived (a bounded ring of the
// newest kArrivalSlots), which a reader turns into a mapping of the hub's clock onto its own.
#include "base/value_type.hpp"
#include "stream/data_sink.h"
#include "stream/driver_link.hpp"
#include "stream/fork_epoch.hpp"
#include "platform/platform.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace plovan::stream {

// The C interface numbers the element types as the wire (and the one table) does.
static_assert(PLOVAN_I64 == static_cast<int>(ValueType::I64) && PLOVAN_U64 == static_cast<int>(ValueType::U64) &&
              PLOVAN_F64 == static_cast<int>(ValueType::F64) && PLOVAN_I32 == static_cast<int>(ValueType::I32) &&
              PLOVAN_U32 == static_cast<int>(ValueType::U32) && PLOVAN_F32 == static_cast<int>(ValueType::F32) &&
              PLOVAN_U8 == static_cast<int>(ValueType::U8) && PLOVAN_I16 == static_cast<int>(ValueType::I16) &&
              PLOVAN_U16 == static_cast<int>(ValueType::U16) && kValueTypes.size() == 9,
              "plovan_value_type follows the value type table");

// The memory a buffer holds at most, unless set otherwise.
inline constexpr size_t kDefaultMaxBytes = size_t{256} << 20;

// How many arrivals a buffer keeps between two looks; older ones are overwritten.
inline constexpr size_t kArrivalSlots = 4096;

// Now on CLOCK_MONOTONIC, in nanoseconds (the clock of Python's time.monotonic_ns()).
int64_t monotonic_ns();

// The arrivals noted since the last look, oldest first, one entry per update in each vector: when
// its frame was read (seconds on CLOCK_MONOTONIC), the hub timestamp of its newest sample (the
// largest), and how many samples it had (kept or dropped for room).
struct Arrivals {
  std::vector<double> received_s;
  std::vector<uint64_t> newest;
  std::vector<uint64_t> samples;
};

struct ColumnSpec {
  std::string urn;
  uint32_t kind = PLOVAN_COLUMN_NUMBER;
  uint32_t type = 0;            // Number, Tensor
  std::vector<uint64_t> dims;   // Tensor: one sample's dimensions
  size_t sample_bytes = 0;      // Number, Tensor: the bytes of one sample; Bytes: 0
  friend bool operator==(const ColumnSpec&, const ColumnSpec&) = default;
};

// The fields of a run of updates, in column order, and where a segment keeps each of them.
struct Schema {
  std::vector<ColumnSpec> columns;
  // Per column: Number, Tensor: the bytes of a row before its values (the timestamp and the
  // columns before it); Bytes: its place among the Bytes columns.
  std::vector<size_t> ring;
  size_t row_bytes = 8;   // a sample's timestamp and Number and Tensor values
  size_t n_items = 0;     // Bytes columns
  size_t footprint = 0;   // the memory of this description itself
  // What one slot of a segment's rings costs (its Bytes items' contents aside).
  size_t slot_bytes() const { return row_bytes + n_items * sizeof(std::string); }
  friend bool operator==(const Schema&, const Schema&) = default;
};

// Samples copied out of a buffer, oldest first: the timestamps and every Number or Tensor column
// in one block (each part 16-byte aligned), the Bytes columns as strings.
struct Taken {
  std::shared_ptr<const Schema> schema;  // null: the buffer has never held a sample
  size_t n = 0;
  std::shared_ptr<std::byte[]> block;
  size_t timestamps = 0;                 // offset in block
  std::vector<size_t> offsets;           // per column: offset in block (Number, Tensor)
  std::vector<std::vector<std::string>> bytes;  // per column (Bytes)
  bool ended = false;                    // closed and empty: nothing will come

  const uint64_t* timestamp_data() const { return reinterpret_cast<const uint64_t*>(block.get() + timestamps); }
  const std::byte* column_data(size_t i) const { return block.get() + offsets[i]; }
};

// What a reader asks samples in when it takes them row by row (see SampleBuffer::take_rows).
enum class RowFormat { F32, F64, I8, I16, I32, I64 };

// What take_rows did: how many samples it wrote, and the field set it found.
struct Rows {
  size_t n = 0;
  uint64_t segment = 0;  // the id of the oldest segment (the one asked for when there is none)
  bool ended = false;    // closed and empty: nothing will come
};

// The samples of one schema, in rings of `slots` samples starting at `head`, in one block: the
// timestamps, then each Number or Tensor column (a sample's values side by side); the Bytes
// columns' items in a second one. Sized for what it holds, so that a segment of one sample costs
// one sample and a constant.
struct Segment {
  std::shared_ptr<const Schema> schema;
  size_t slots = 0;
  size_t head = 0;
  size_t count = 0;
  std::unique_ptr<std::byte[]> block;
  std::unique_ptr<std::string[]> items;
  size_t item_bytes = 0;  // the contents of the items held
  size_t schema_bytes = 0;  // the description's memory when this segment counts it (the first to hold it)
  uint64_t id = 0;  // unique in the process: tells a reader taking rows that the fields changed

  std::byte* timestamps() const { return block.get(); }
  std::byte* values(size_t c) const { return block.get() + slots * schema->ring[c]; }
  std::string* strings(size_t c) const { return items.get() + slots * schema->ring[c]; }
};

// Why an update was not kept.
enum class Rejection { None, Empty, Inconsistent };

// Checks an update: every column holds n_samples samples, tensors have at most kMaxSampleDims
// dimensions and known value types.
Rejection check_update(const plovan_update_v2& update);

class SampleBuffer {
 public:
  // At most `capacity` samples in at most `max_bytes` of memory (the rings, the items of Bytes
  // fields, the descriptions of the field sets held), but always the newest sample.
  explicit SampleBuffer(size_t capacity, size_t max_bytes = kDefaultMaxBytes);
  ~SampleBuffer();
  SampleBuffer(const SampleBuffer&) = delete;
  SampleBuffer& operator=(const SampleBuffer&) = delete;

  // -- the feeding side (never blocks on a reader for longer than a copy) --
  // Adds updates, oldest first, each read from the socket at its `received_ns` (CLOCK_MONOTONIC); wakes the
  // readers (when it was empty) once. Notes the arrival of each update it keeps.
  void append(std::span<const plovan_update_v2> updates);
  // No more samples: readers drain what is left, then see the end.
  void close();

  // -- the reading side --
  // Removes and returns the oldest samples (at most max_samples) of the oldest segment; n == 0
  // when there are none (then `ended` says whether the buffer is closed).
  Taken take(size_t max_samples);
  // Copies the newest n samples of the newest segment without consuming them.
  Taken latest(size_t n);
  // Removes the oldest samples (at most `rows`) of the oldest segment when its id is `segment`,
  // writing them row by row into `out` (`rows` x `channels` values of `format`: each sample's
  // Number and Tensor values side by side, in column order, converted as static_cast does) and
  // their timestamps into `timestamps` (room for `rows`). Takes nothing when the oldest segment
  // is another one (then `segment` of the result is its id) or has Bytes fields or not
  // `channels` values per sample (then it is 0): the reader takes it with take().
  Rows take_rows(uint64_t segment, void* out, size_t rows, size_t channels, RowFormat format, uint64_t* timestamps);
  // Removes and returns the arrivals noted since the last call (at most kArrivalSlots, the newest).
  Arrivals arrivals();
  // Waits until at least `min_samples` samples are buffered (at least one), the buffer is full
  // (it holds its capacity, or dropped samples for room while this waited: no more can gather)
  // or it is closed; false on timeout (none: forever). With a driver it runs the connection
  // meanwhile (see DriverLink), else it sleeps: a reader that lets samples gather for a while (a
  // large `min_samples`, a timeout) thus keeps them coming.
  bool wait(std::optional<std::chrono::nanoseconds> timeout, size_t min_samples = 1);
  // The connection's driver for the waits (null: none); set by the router that feeds the buffer.
  void set_driver(std::shared_ptr<DriverLink> driver);

  size_t capacity() const;
  // Shrinking drops the oldest samples beyond the new capacity (counted).
  void set_capacity(size_t capacity);
  size_t max_bytes() const;
  // Lowering it drops the oldest samples beyond the new limit (counted).
  void set_max_bytes(size_t max_bytes);
  // The memory held now, as the limit counts it.
  size_t bytes() const;
  size_t size() const;
  uint64_t dropped() const;
  uint64_t rejected() const;
  // dropped() + rejected(), under one lock: a cheap check for news to log.
  uint64_t losses() const;
  bool closed() const;
  // True in a child process forked after the buffer was made (then it is closed and empty).
  bool forked() const noexcept { return epoch_.stale(); }

  // Wakeups for event loops: a file descriptor that becomes readable when samples arrive or the
  // buffer closes after arm() returned true. Made on first use; -1 if it cannot be made. In a
  // forked child, a descriptor of the child's own that is always readable.
  int wakeup_fd();
  // True when the caller should wait for the descriptor (fewer than `min_samples` buffered, at
  // least one, the buffer neither full nor closed); the append that brings them (or fills the
  // buffer) or the close then makes it readable once. Armed by several callers at once, it fires
  // for the smallest `min_samples` asked.
  bool arm(size_t min_samples = 1);
  // Empties the descriptor after it became readable.
  void clear_wakeup();

 private:
  struct Arrival {
    double received_s;
    uint64_t newest;
    uint64_t samples;
  };
  void push_locked(const plovan_update_v2& update);
  void note_arrival_locked(const plovan_update_v2& update);
  void drop_oldest_locked(size_t n);
  // The oldest n samples of the front segment were read (copied out): they leave it, and an
  // emptied segment with another behind it goes.
  void consume_front_locked(size_t n);
  void pop_front_locked();
  void pop_back_locked();
  void resize_locked(Segment& s, size_t slots);
  void fit_locked(size_t extra, const Segment* target);
  std::shared_ptr<const Schema> schema_for_locked(const plovan_update_v2& update, bool& shared);
  // Whom a change wakes: waiting threads, and the descriptor when armed.
  struct Wake {
    bool waiters = false;
    platform::WakePair descriptor;  // valid when armed
  };
  Wake wake_locked(bool fd = true);
  // A wait for `min_samples` that began when dropped_ was `dropped` may end: they are buffered,
  // no more can gather, or the buffer is closed.
  bool gathered_locked(size_t min_samples, uint64_t dropped) const {
    return count_ >= min_samples || count_ >= capacity_ || dropped_ != dropped || closed_;
  }
  void wake_up(const Wake& wake);
  Taken copy_locked(Segment& s, size_t first, size_t n, bool consume);
  int forked_fd();

  // What a thread of the parent may have been changing or waiting on at a fork: in one block that
  // a copy in the child never destroys.
  struct Shared {
    std::condition_variable ready;
    std::deque<Segment> segments;
    std::shared_ptr<const Schema> last_schema;
    std::unique_ptr<Arrival[]> arrivals;
    std::shared_ptr<DriverLink> driver;
    std::shared_ptr<DriverLink> driving;  // the one that the waits running the connection use
  };

  const ForkEpoch epoch_;
  mutable std::mutex mutex_;
  std::unique_ptr<Shared> shared_ = std::make_unique<Shared>();
  std::condition_variable& ready_ = shared_->ready;
  std::deque<Segment>& segments_ = shared_->segments;
  std::shared_ptr<const Schema>& last_schema_ = shared_->last_schema;
  size_t capacity_;
  size_t max_bytes_;
  size_t bytes_ = 0;
  size_t count_ = 0;
  uint64_t dropped_ = 0;
  uint64_t rejected_ = 0;
  bool closed_ = false;
  // The arrival ring: allocated with the first arrival, never grown.
  std::unique_ptr<Arrival[]>& arrivals_ = shared_->arrivals;
  std::shared_ptr<DriverLink>& driver_ = shared_->driver;
  std::shared_ptr<DriverLink>& driving_ = shared_->driving;
  size_t drivers_ = 0;    // waits running the connection
  size_t gatherers_ = 0;  // waits sleeping for more than one sample: every append wakes them
  size_t arrivals_head_ = 0;
  size_t arrivals_count_ = 0;
  size_t waiters_ = 0;
  bool armed_ = false;
  size_t arm_min_ = 1;  // the samples the descriptor waits for while armed
  platform::WakePair wakeup_;
  std::atomic<int> forked_fd_{-1};
};

}  // namespace plovan::stream
