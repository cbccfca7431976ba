#pragma once
// The element types of numeric data on the wire, in the order the wire numbers them, with what
// every layer needs of each: its size, its name, and the NumPy type number its arrays get. The
// data store decoder, the stream buffers, the C sink interface (plovan_value_type) and both
// extensions' array builders all read this one table; the dimension limits of a sample sit beside it.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace plovan {

// The wire's index of each element type.
enum class ValueType : std::uint32_t { I64, U64, F64, I32, U32, F32, U8, I16, U16 };

struct ValueTypeInfo {
  std::string_view name;
  std::uint8_t size;  // bytes of one value
  int numpy_type;     // NumPy's type number (a C long is 64 bits on every host this builds for)
};

inline constexpr std::array<ValueTypeInfo, 9> kValueTypes{{
    {"I64", 8, 7},
    {"U64", 8, 8},
    {"F64", 8, 12},
    {"I32", 4, 5},
    {"U32", 4, 6},
    {"F32", 4, 11},
    {"U8", 1, 2},
    {"I16", 2, 3},
    {"U16", 2, 4},
}};

// The entry of a wire index, or null for an index the wire does not have.
constexpr const ValueTypeInfo* value_type_info(std::uint32_t index) {
  return index < kValueTypes.size() ? &kValueTypes[index] : nullptr;
}

// The size of one value of a wire index; 0 for an index the wire does not have.
constexpr std::size_t value_size(std::uint32_t index) {
  return index < kValueTypes.size() ? kValueTypes[index].size : 0;
}

// The element type of a C++ number type.
template <class T>
constexpr ValueType value_type_of();
template <> constexpr ValueType value_type_of<std::int64_t>() { return ValueType::I64; }
template <> constexpr ValueType value_type_of<std::uint64_t>() { return ValueType::U64; }
template <> constexpr ValueType value_type_of<double>() { return ValueType::F64; }
template <> constexpr ValueType value_type_of<std::int32_t>() { return ValueType::I32; }
template <> constexpr ValueType value_type_of<std::uint32_t>() { return ValueType::U32; }
template <> constexpr ValueType value_type_of<float>() { return ValueType::F32; }
template <> constexpr ValueType value_type_of<std::uint8_t>() { return ValueType::U8; }
template <> constexpr ValueType value_type_of<std::int16_t>() { return ValueType::I16; }
template <> constexpr ValueType value_type_of<std::uint16_t>() { return ValueType::U16; }

// The table entry of a C++ number type.
template <class T>
constexpr const ValueTypeInfo& value_type_info_of() {
  return kValueTypes[static_cast<std::size_t>(value_type_of<T>())];
}

// The wire lets a tensor have at most this many (nonzero) dimensions per sample.
inline constexpr std::size_t kMaxTensorDims = 7;
// The arrays built of tensor columns (data updates as NumPy arrays, stream samples) have one
// dimension for the samples and at most this many for each sample; a tensor with more is refused
// where its array would be built.
inline constexpr std::size_t kMaxSampleDims = 5;

}  // namespace plovan
