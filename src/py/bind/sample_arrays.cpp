/*
 * Turns sample columns into NumPy arrays. SampleShape fixes the extents, with the sample count
 * first and then each sample's dims. One builder lends memory that an owner already keeps, and the
 * other copies the values into a buffer that a new owner keeps.
 */
#include "py/bind/sample_arrays.hpp"

#include "base/debug.hpp"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace plovan::py {

SampleShape::SampleShape(std::uint64_t n_samples, std::span<const std::uint64_t> dims, std::uint64_t n_values) {
  if (dims.size() > kMaxSampleDims) {
    std::vector<std::uint64_t> shape{n_samples};
    shape.insert(shape.end(), dims.begin(), dims.end());
    raise(PyExc_ValueError, "Tensor of " + std::to_string(n_values) + " elements has too many dimensions (" +
                                debug::to_string(shape) + ")");
  }
  // For example, 3 samples of dims {2,4} give extents {3,2,4} and rank 3.
  extents_[0] = static_cast<intptr_t>(n_samples);
  for (std::size_t i = 0; i < dims.size(); ++i) extents_[i + 1] = static_cast<intptr_t>(dims[i]);
  rank_ = dims.size() + 1;
}

Ref sample_array(PyObject* owner, const void* data, std::uint32_t type, const SampleShape& shape) {
  const ValueTypeInfo& t = kValueTypes[type];
  return numpy::view(owner, data, t.numpy_type, t.size, shape.extents());
}

Ref copied_sample_array(const void* data, std::uint32_t type, const SampleShape& shape) {
  const ValueTypeInfo& t = kValueTypes[type];
  size_t bytes = t.size;
  // The byte count is the element size times every extent, so a 4-byte type over {3,2} needs 24
  // bytes, and any zero extent gives 0.
  for (intptr_t e : shape.extents()) bytes *= static_cast<size_t>(e);
  // At least one byte is allocated, so an empty array still has a block for its owner to hold.
  auto copy = std::make_shared_for_overwrite<uint8_t[]>(bytes == 0 ? 1 : bytes);
  if (bytes != 0) std::memcpy(copy.get(), data, bytes);
  // No values: no memory to lend, NumPy allocates its own (empty) data.
  void* values = bytes == 0 ? nullptr : copy.get();
  return numpy::adopt_raw(std::move(copy), values, t.numpy_type, t.size, shape.extents());
}

}  // namespace plovan::py
