#pragma once
// The in-memory columns of a decoded data store. Numeric values live in one contiguous std::vector
// of their element type, so the Python side can move the vector into an array's owner object and
// hand it to NumPy without another copy.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/value_type.hpp"
#include "talk/error.hpp"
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

}  // namespace plovan::talk
