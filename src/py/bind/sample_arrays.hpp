#pragma once
// Columns of samples as Python values, built the same way for a data update's dict (_sdk) and for
// a stream's chunk (_stream): numbers and tensors as NumPy arrays of shape (samples, dims...),
// Bytes items as a list of bytes.
#include "base/value_type.hpp"
#include "py/bind/numpy_bridge.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace plovan::py {

// The shape (n_samples, dims...) of an array of samples. Raises ValueError ("Tensor of {n_values}
// elements has too many dimensions ([n_samples, dims...])") for more than kMaxSampleDims dims.
class SampleShape {
 public:
  SampleShape(std::uint64_t n_samples, std::span<const std::uint64_t> dims, std::uint64_t n_values);
  std::span<const intptr_t> extents() const { return {extents_.data(), rank_}; }

 private:
  std::array<intptr_t, kMaxSampleDims + 1> extents_{};
  std::size_t rank_ = 0;
};

// An array of values of element type `type` (an index of the value type table) at `data`, which
// lies in memory that `owner` keeps. No copy.
Ref sample_array(PyObject* owner, const void* data, std::uint32_t type, const SampleShape& shape);

// The same array over a copy of the values, in a buffer of its own that an owner of its own keeps.
Ref copied_sample_array(const void* data, std::uint32_t type, const SampleShape& shape);

// A list of `n` bytes objects, item(i) giving the contents of the i-th (a std::string_view).
template <class Item>
Ref bytes_list(std::size_t n, Item item) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(n)));
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view b = item(i);
    PyObject* value = PyBytes_FromStringAndSize(b.data(), static_cast<Py_ssize_t>(b.size()));
    if (!value) raise_current();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), value);
  }
  return list;
}

}  // namespace plovan::py
