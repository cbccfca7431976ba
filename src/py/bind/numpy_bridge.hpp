#pragma once
// NumPy arrays over native buffers. The function table comes from NumPy's `_ARRAY_API` capsule,
// taken on first use and kept for the process; no NumPy headers are needed to build.
#include "base/value_type.hpp"
#include "py/bind/class.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace plovan::py::numpy {

// The NumPy type number of a C++ number type the hub sends (from the value type table).
template <class T>
constexpr int type_num() {
  return value_type_info_of<T>().numpy_type;
}

// Makes sure the NumPy table is loaded; raises ImportError ("Failed to import NumPy module",
// "Failed to get NumPy API capsule") when it cannot be.
void ensure_api();

// A writeable C-ordered array of `shape` over `data`, which a new owner object (the array's base)
// takes over and frees when the array and all its views are gone. No copy.
Ref adopt_raw(std::shared_ptr<void> keep, void* data, int type_num, size_t elem_size, std::span<const intptr_t> shape);

// The owner object of a native block: arrays made with `view` keep it (and so the block) alive.
Ref owner(std::shared_ptr<void> keep);

// A writeable C-ordered array of `shape` over `data`, which lies in the memory `owner` keeps; the
// array takes a reference to `owner` as its base. No copy.
Ref view(PyObject* owner, const void* data, int type_num, size_t elem_size, std::span<const intptr_t> shape);

// A C-ordered array of `shape` in NumPy's own memory holding a copy of the values at `data`.
Ref copy(const void* data, int type_num, size_t elem_size, std::span<const intptr_t> shape);

// What an object of NumPy's array type (or a subclass of it) holds, read from the object itself:
// no attribute lookup, no object made (an array's __array_interface__ builds a dict each time).
struct ArrayFields {
  void* data = nullptr;
  int ndim = 0;
  const intptr_t* shape = nullptr;  // ndim sizes
  bool c_contiguous = false;
  bool writeable = false;
  int type_num = 0;        // NumPy's type number of its values
  char byteorder = '=';    // '=' native, '<' little, '>' big, '|' not applicable
};

// The fields of `object` when it is a NumPy array; nullopt for any other object (also when NumPy
// is not loaded yet: then nothing made is an array).
std::optional<ArrayFields> array_fields(PyObject* object);

}  // namespace plovan::py::numpy
