/*
 * Reads where each part of a data store lies, in one pass, and turns what is wrong into
 * DeserializationFailed errors. `StoreLayout::read` reads the timestamps, then each column through
 * `read_column` and `read_values`, which record offsets from the store's start instead of copying
 * values. A wire fault recorded in the Reader stops the read at once. A wrong column count or a
 * tensor whose dimensions do not fit its values is held until the whole store has been read, so a
 * wire fault later in the store wins. The `store_error` builders give each fault its text.
 */
#include "talk/store.hpp"

#include "base/debug.hpp"

namespace plovan::talk {

namespace store_error {

PlovanTalkError column_count(std::size_t fields, std::size_t columns) {
  return deserialization_failed("Tried to deserialize for " + std::to_string(fields) + " fields but found " +
                                std::to_string(columns) + " columns");
}

PlovanTalkError no_dimensions() { return deserialization_failed("Tensor cannot have 0 dimensions"); }

PlovanTalkError too_many_dimensions() {
  return deserialization_failed("Tensor cannot have more than " + std::to_string(kMaxTensorDims) + " dimensions");
}

PlovanTalkError dimensions_overflow(std::span<const std::uint64_t> dims) {
  return deserialization_failed("Tensor dimensions do not fit a 64-bit count: " +
                                debug::to_string(std::vector<std::uint64_t>(dims.begin(), dims.end())));
}

PlovanTalkError not_a_multiple(std::uint64_t values, std::uint64_t per_sample) {
  return deserialization_failed("Length is not a multiple of expected entries per element: " + std::to_string(values) +
                                " % " + std::to_string(per_sample));
}

}  // namespace store_error

namespace {

// What a tensor column's dimensions say of its values.
enum class TensorFault : std::uint8_t { None, NoDimensions, TooMany, Overflow, NotMultiple };

// A value run: its element type, count and values. False with the reader's failure recorded.
// (Both readers are inlined into read: a call per column costs a tenth of a small store's time.)
[[gnu::always_inline]] inline bool read_values(wire::Reader& r, StoreLayout::Values& out, const std::uint8_t* start) {
  std::uint32_t type = 0;
  std::uint64_t count = 0;
  if (!r.fixed(type)) return false;
  const std::size_t size = value_size(type);
  // An element type with no size is reported as a variant index out of `kValueTypes.size()`.
  if (size == 0) return r.fail_variant(type, kValueTypes.size());
  if (!r.fixed(count)) return false;
  // Dividing instead of multiplying keeps count * size from wrapping. For example, a count of 2^62
  // with 8-byte values is caught here.
  if (count > r.remaining() / size) return r.fail_end();
  const std::uint8_t* p = r.take(static_cast<std::size_t>(count) * size);
  out = {type, static_cast<std::size_t>(p - start), static_cast<std::size_t>(count)};
  return true;
}

// One column into `c` (Bytes items appended to `items` when `keep_items`); `fault` gets what its
// tensor dimensions say. False with the reader's failure recorded.
[[gnu::always_inline]] inline bool read_column(wire::Reader& r, StoreLayout::Column& c,
                                               std::vector<StoreLayout::Item>& items, bool keep_items,
                                               const std::uint8_t* start, TensorFault& fault) {
  using Kind = StoreLayout::Column::Kind;
  std::uint32_t kind = 0;
  if (!r.fixed(kind)) return false;
  fault = TensorFault::None;
  if (kind == 0) {
    c.kind = Kind::Number;
    return read_values(r, c.values, start);
  }
  if (kind == 1) {
    c.kind = Kind::Tensor;
    std::uint64_t n_dims = 0;
    if (!r.fixed(n_dims)) return false;
    // Each size takes 8 bytes, so a count that cannot fit is a wire fault here. This also
    // guarantees the unchecked reads below succeed.
    if (n_dims > r.remaining() / 8) return r.fail_end();
    c.rank = 0;
    c.per_sample = 1;
    bool too_many = false;
    bool overflow = false;
    for (std::uint64_t d = 0; d < n_dims; ++d) {
      std::uint64_t size = 0;
      (void)r.fixed(size);
      // Zero sizes add no dimension: [0, 3, 4] gives rank 2 and per_sample 12.
      if (size == 0) continue;
      // Sizes past the limit are still read, so the reader stays in step, but they are not stored.
      if (c.rank == kMaxTensorDims) {
        too_many = true;
        continue;
      }
      c.dims[c.rank++] = size;
      overflow = overflow || __builtin_mul_overflow(c.per_sample, size, &c.per_sample);
    }
    if (!read_values(r, c.values, start)) return false;
    // The faults are checked in this order so that the modulo runs only when per_sample is a
    // nonzero product that did not wrap. Example: per_sample 12 and 30 values give "30 % 12".
    if (c.rank == 0) {
      fault = TensorFault::NoDimensions;
    } else if (too_many) {
      fault = TensorFault::TooMany;
    } else if (overflow) {
      fault = TensorFault::Overflow;
    } else if (c.values.count % c.per_sample != 0) {
      fault = TensorFault::NotMultiple;
    }
    return true;
  }
  if (kind == 2) {
    c.kind = Kind::Bytes;
    std::uint64_t n_items = 0;
    if (!r.fixed(n_items)) return false;
    // The column's items are [items_begin, items_end) in `items`. When `keep_items` is false
    // nothing is pushed, so the range is empty.
    c.items_begin = items.size();
    for (std::uint64_t k = 0; k < n_items; ++k) {
      std::uint64_t size = 0;
      if (!r.fixed(size)) return false;
      if (size > r.remaining()) return r.fail_end();
      const std::uint8_t* p = r.take(static_cast<std::size_t>(size));
      if (keep_items) items.push_back({static_cast<std::size_t>(p - start), static_cast<std::size_t>(size)});
    }
    c.items_end = items.size();
    return true;
  }
  // Kinds from 3 up are a bad variant index out of 3.
  return r.fail_variant(kind, 3);
}

PlovanTalkError tensor_error(const StoreLayout::Column& c, TensorFault fault) {
  switch (fault) {
    case TensorFault::NoDimensions:
      return store_error::no_dimensions();
    case TensorFault::TooMany:
      return store_error::too_many_dimensions();
    case TensorFault::Overflow:
      return store_error::dimensions_overflow(std::span<const std::uint64_t>(c.dims.data(), c.rank));
    default:
      // Reached only for NotMultiple, because `read` passes only faults other than None.
      return store_error::not_a_multiple(c.values.count, c.per_sample);
  }
}

}  // namespace

bool StoreLayout::read(std::span<const std::uint8_t> store, std::size_t n_fields) {
  // `clear` keeps capacity, which is what lets repeated reads avoid allocating.
  columns.clear();
  items.clear();
  const std::uint8_t* start = store.data();
  wire::Reader r(store);
  // Turns the Reader's recorded failure into the error text and reports failure.
  auto wire_fault = [&] {
    error_ = deserialization_failed(debug::to_string(r.take_error()));
    return false;
  };
  std::uint64_t count = 0;
  if (!r.fixed(count)) return wire_fault();
  if (count > r.remaining() / 8) {
    r.fail_end();
    return wire_fault();
  }
  timestamps = {static_cast<std::uint32_t>(ValueType::U64),
                static_cast<std::size_t>(r.take(static_cast<std::size_t>(count) * 8) - start),
                static_cast<std::size_t>(count)};
  std::uint64_t n_columns = 0;
  if (!r.fixed(n_columns)) return wire_fault();
  if (n_columns != n_fields) {
    // Unusable whatever it holds, but a fault of its wire form comes first: read on, keeping nothing.
    Column scratch;
    TensorFault fault;
    for (std::uint64_t i = 0; i < n_columns; ++i) {
      if (!read_column(r, scratch, items, false, start, fault)) return wire_fault();
    }
    error_ = store_error::column_count(n_fields, static_cast<std::size_t>(n_columns));
    return false;
  }
  // The first column whose dimensions do not fit its values, reported once the whole store has
  // been read.
  std::size_t bad = n_fields;
  TensorFault bad_fault = TensorFault::None;
  for (std::size_t i = 0; i < n_fields; ++i) {
    TensorFault fault;
    if (!read_column(r, columns.emplace_back(), items, true, start, fault)) return wire_fault();
    // `bad` still equal to `n_fields` means no fault has been seen yet, so only the first faulty
    // column is kept.
    if (fault != TensorFault::None && bad == n_fields) {
      bad = i;
      bad_fault = fault;
    }
  }
  if (bad != n_fields) {
    error_ = tensor_error(columns[bad], bad_fault);
    return false;
  }
  return true;
}

}  // namespace plovan::talk
