#pragma once
// The annotated data store carried by data updates: one timestamp per sample and one column per
// field of the module, paired with the fields by position. Decoding is a pure function of the
// payload and the module's field records; it runs on the response thread without the GIL.
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "talk/codec.hpp"
#include "talk/error.hpp"
#include "talk/result.hpp"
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
    friend bool operator==(const Tensor&, const Tensor&) = default;
  };
  using Bytes = Column::Bytes;
  using Variant = std::variant<Number, Tensor, Bytes>;
  Variant value;
  friend bool operator==(const DeColumn&, const DeColumn&) = default;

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
  friend bool operator==(const DeStore&, const DeStore&) = default;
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

// Renders the store with the URN texts of its fields.
void debug_render(std::string& out, const AnnotatedDataStore& store);

}  // namespace plovan::talk
