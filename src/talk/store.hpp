#pragma once
// The annotated data store carried by data updates: one timestamp per sample and one column per
// field of the module, paired with the fields by position. Decoding is a pure function of the
// payload and the number of the module's fields; it runs on the response thread without the GIL
// and copies nothing: it finds where each part lies in the store's bytes.
//
// On the wire: the timestamps (a u64 count, then u64 values); a u64 count of columns, each a u32
// kind and then: Number: a value run; Tensor: a u64 count of u64 dimension sizes (zeros carry no
// dimension), then a value run; Bytes: a u64 count of items, each a u64 size and its bytes. A value
// run is a u32 element type (base/value_type.hpp), a u64 count and the values, little-endian.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/value_type.hpp"
#include "talk/codec.hpp"
#include "talk/error.hpp"

namespace plovan::talk {

// Where the parts of a data store lie in its bytes, for reading them in place.
struct StoreLayout {
  // A run of numeric values.
  struct Values {
    std::uint32_t type = 0;   // the element type (base/value_type.hpp)
    std::size_t offset = 0;   // of the first value, from the start of the store
    std::size_t count = 0;
  };
  struct Column {
    enum class Kind : std::uint8_t { Number, Tensor, Bytes };
    Kind kind = Kind::Number;
    Values values;                 // Number and Tensor
    std::size_t rank = 0;          // Tensor: its nonzero dimensions, in order
    std::array<std::uint64_t, kMaxTensorDims> dims{};
    std::uint64_t per_sample = 1;  // Tensor: the product of dims
    std::size_t items_begin = 0;   // Bytes: its items in `items`
    std::size_t items_end = 0;
  };
  // One item of a Bytes column.
  struct Item {
    std::size_t offset = 0;
    std::size_t size = 0;
  };

  Values timestamps;
  std::vector<Column> columns;
  std::vector<Item> items;

  // Reads the layout of `store`, pairing its columns with `n_fields` fields; false when it cannot
  // be read, and then error() says why. Keeps the storage of the vectors, so that reading store
  // after store allocates nothing. What is wrong is reported in this order: the first fault of the
  // wire form anywhere in the store (the codec's DecodeError), a column count other than
  // n_fields, then the first column whose tensor dimensions do not fit its values.
  bool read(std::span<const std::uint8_t> store, std::size_t n_fields);

  // Why the last read failed: DeserializationFailed with a text for people.
  const PlovanTalkError& error() const { return error_; }

 private:
  PlovanTalkError error_;
};

// The texts of a store that cannot be read (DeserializationFailed), one builder per fault.
namespace store_error {
PlovanTalkError column_count(std::size_t fields, std::size_t columns);
PlovanTalkError no_dimensions();
PlovanTalkError too_many_dimensions();
PlovanTalkError dimensions_overflow(std::span<const std::uint64_t> dims);
PlovanTalkError not_a_multiple(std::uint64_t values, std::uint64_t per_sample);
}  // namespace store_error

}  // namespace plovan::talk
