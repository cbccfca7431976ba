#pragma once
// The annotated data store carried by data updates: one timestamp per sample and one column per
// field of the module, paired with the fields by position. Decoding is a pure function of the
// payload and the module's field records; it runs on the response thread without the GIL.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "talk/codec.hpp"
#include "talk/error.hpp"
#include "talk/update.hpp"
#include "talk/vec.hpp"
#include "talk/wire.hpp"

namespace plovan::talk {

// A column as it is on the wire. Number and Bytes columns are the same on the wire and in memory;
// only a tensor changes form.
struct DeColumn {
  using Number = Column::Number;
  struct Tensor {
    std::vector<std::uint64_t> dims;
    TypedVec values;
    static constexpr auto wire_layout() { return wire::tuple("Tensor", &Tensor::dims, &Tensor::values); }
  };
  using Bytes = Column::Bytes;
  using Variant = std::variant<Number, Tensor, Bytes>;
  Variant value;

  // The in-memory column; moves the buffers, checks the tensor format.
  Result<Column, PlovanTalkError> into_column() &&;
};

// A data store as it is on the wire.
struct DeStore {
  std::vector<std::uint64_t> timestamps;
  std::vector<DeColumn> columns;

  static constexpr auto wire_layout() {
    return wire::record("DeStore", wire::field("timestamps", &DeStore::timestamps),
                        wire::field("columns", &DeStore::columns));
  }
};

// A decoded data store. It refers to the caller's field records without owning them: the caller
// keeps them alive and unchanged until the store has been converted.
struct AnnotatedDataStore {
  std::vector<std::uint64_t> timestamps;
  // The position in `fields` of each kept column, in column order.
  std::vector<std::size_t> field_indices;
  std::vector<Column> columns;
  std::span<const Field> fields;

  // Decodes `payload`, pairing column i with fields[i]; every column is kept.
  static Result<AnnotatedDataStore, PlovanTalkError> deserialize(std::span<const std::uint8_t> payload,
                                                                 std::span<const Field> fields);

  // As deserialize, keeping only the columns for which keep(index, field) is true.
  template <class Keep>
  static Result<AnnotatedDataStore, PlovanTalkError> deserialize_filter(std::span<const std::uint8_t> payload,
                                                                        std::span<const Field> fields, Keep&& keep) {
    return deserialize_with(payload, fields, &keep, [](void* k, std::size_t i, const Field& f) {
      return static_cast<bool>((*static_cast<std::remove_reference_t<Keep>*>(k))(i, f));
    });
  }

 private:
  using KeepFn = bool (*)(void*, std::size_t, const Field&);
  static Result<AnnotatedDataStore, PlovanTalkError> deserialize_with(std::span<const std::uint8_t> payload,
                                                                      std::span<const Field> fields, void* keep,
                                                                      KeepFn keep_fn);
};

// Where the parts of a data store lie in its bytes, for reading them in place: the same store
// that AnnotatedDataStore::deserialize decodes, without copying any value.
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

  // Reads the layout of `store`, pairing its columns with `n_fields` fields. True exactly when
  // AnnotatedDataStore::deserialize would succeed; when false, it tells why. Keeps the storage
  // of the vectors, so that reading store after store allocates nothing.
  bool read(std::span<const std::uint8_t> store, std::size_t n_fields);
};

// Renders the store with the URN texts of its fields.
void debug_render(std::string& out, const AnnotatedDataStore& store);

}  // namespace plovan::talk
