#pragma once
// A second decoder of data stores, for the tests and the store fuzz target only: built from record
// declarations with the generic wire codec, it copies every value into columns of its own. The
// decoder the runtime uses (talk::StoreLayout, which reads a store in place) must reach the same
// verdict, with the same text, on every input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/value_type.hpp"
#include "talk/codec.hpp"
#include "talk/error.hpp"
#include "talk/store.hpp"
#include "talk/update.hpp"
#include "talk/wire.hpp"

namespace plovan::talk {

// The values of a numeric column, in wire order; the variant order is the data store's own
// (not that of Dtype).
struct TypedVec {
#define PLOVAN_TYPED_VEC(Name, Element)                                               \
  struct Name {                                                                       \
    using element_type = Element;                                                     \
    std::vector<Element> values;                                                      \
    static constexpr auto wire_layout() { return wire::tuple(#Name, &Name::values); } \
  }
  PLOVAN_TYPED_VEC(I64, std::int64_t);
  PLOVAN_TYPED_VEC(U64, std::uint64_t);
  PLOVAN_TYPED_VEC(F64, double);
  PLOVAN_TYPED_VEC(I32, std::int32_t);
  PLOVAN_TYPED_VEC(U32, std::uint32_t);
  PLOVAN_TYPED_VEC(F32, float);
  PLOVAN_TYPED_VEC(U8, std::uint8_t);
  PLOVAN_TYPED_VEC(I16, std::int16_t);
  PLOVAN_TYPED_VEC(U16, std::uint16_t);
#undef PLOVAN_TYPED_VEC
  using Variant = std::variant<I64, U64, F64, I32, U32, F32, U8, I16, U16>;
  Variant value;

  // The alternatives follow the value type table, index by index.
  static constexpr bool follows_table() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
      return ((value_type_of<typename std::variant_alternative_t<I, Variant>::element_type>() ==
               static_cast<ValueType>(I)) && ...);
    }(std::make_index_sequence<std::variant_size_v<Variant>>{}) && std::variant_size_v<Variant> == kValueTypes.size();
  }

  // The number of values.
  std::size_t size() const {
    return std::visit([](const auto& v) { return v.values.size(); }, value);
  }
};

// The nonzero dimension sizes of a tensor column, in order.
class Dims {
 public:
  Dims() = default;
  // Keeps the nonzero sizes of `sizes` in their order: a zero size carries no dimension.
  static Dims create(std::span<const std::uint64_t> sizes);

  std::span<const std::uint64_t> sizes() const { return sizes_; }
  std::size_t size() const { return sizes_.size(); }

  friend bool operator==(const Dims&, const Dims&) = default;
  // Dims([3, 4]).
  friend void debug_render(std::string& out, const Dims& d) { debug::tuple(out, "Dims", d.sizes_); }

 private:
  std::vector<std::uint64_t> sizes_;
};

// Tensor data of all samples, sample-major, each sample in row-major order.
class Tensor {
 public:
  Tensor() = default;
  // Takes `data` and `dims` over when the data length is a multiple of the product of the
  // dimensions; otherwise a DeserializationFailed error.
  static Result<Tensor, PlovanTalkError> create(Dims dims, TypedVec data);

  const Dims& dims() const { return dims_; }
  const TypedVec& data() const { return data_; }
  // The data, moved out (the tensor is left empty).
  TypedVec take_data() { return std::move(data_); }
  // The product of the dimensions: the number of values per sample.
  std::uint64_t per_sample() const { return per_sample_; }
  // The number of samples.
  std::size_t n_elems() const { return per_sample_ == 0 ? 0 : data_.size() / per_sample_; }

  // Tensor { data: .., dims: .. }. Not a wire record: only DeColumn::into_column builds one.
  friend void debug_render(std::string& out, const Tensor& t) {
    debug::Record(out, "Tensor").field("data", t.data_).field("dims", t.dims_).finish();
  }
  friend bool operator==(const Tensor& a, const Tensor& b) { return a.data_ == b.data_ && a.dims_ == b.dims_; }

 private:
  TypedVec data_;
  Dims dims_;
  std::uint64_t per_sample_ = 1;
};

// A decoded column of a data store.
struct Column {
  struct Number {
    TypedVec values;
    static constexpr auto wire_layout() { return wire::tuple("Number", &Number::values); }
  };
  struct Tensor {
    talk::Tensor tensor;
    static constexpr auto wire_layout() { return wire::tuple("Tensor", &Tensor::tensor); }
  };
  struct Bytes {
    std::vector<std::vector<std::uint8_t>> items;
    static constexpr auto wire_layout() { return wire::tuple("Bytes", &Bytes::items); }
  };
  using Variant = std::variant<Number, Tensor, Bytes>;
  Variant value;
};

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

// A decoded data store. It refers to the caller's field records without owning them.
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
