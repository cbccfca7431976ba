#include "py/runtime/datastore.hpp"

#include "base/debug.hpp"
#include "py/bind/numpy_bridge.hpp"
#include "talk/urn.hpp"

#include <array>
#include <cstring>
#include <utility>

namespace plovan::py {
namespace {

constexpr const char* kMissingString = "Missing mapped string for ";
std::string too_many_dims(size_t length, const std::vector<uint64_t>& shape) {
  return "Tensor of " + std::to_string(length) + " elements has too many dimensions (" + debug::to_string(shape) + ")";
}

// An array of `values` in the store at `base`, in a buffer of its own that an owner object of
// its own keeps (one copy).
Ref copied_array(const uint8_t* base, const talk::StoreLayout::Values& values, std::span<const intptr_t> shape) {
  const size_t size = kValueTypes[values.type].size;
  const size_t bytes = values.count * size;
  auto copy = std::make_shared_for_overwrite<uint8_t[]>(bytes == 0 ? 1 : bytes);
  if (bytes != 0) std::memcpy(copy.get(), base + values.offset, bytes);
  // No values: no memory to lend, NumPy allocates its own (empty) data.
  void* data = bytes == 0 ? nullptr : copy.get();
  return numpy::adopt_raw(std::move(copy), data, kValueTypes[values.type].numpy_type, size, shape);
}

// An array of the Number column `values` in the store at `base`: a view kept by `owner` when the
// values are aligned for their type, otherwise a copy.
Ref number_array(PyObject* owner, const uint8_t* base, const talk::StoreLayout::Values& values) {
  const size_t size = kValueTypes[values.type].size;
  const uint8_t* data = base + values.offset;
  const intptr_t n = static_cast<intptr_t>(values.count);
  const std::span<const intptr_t> shape(&n, 1);
  if (reinterpret_cast<uintptr_t>(data) % size != 0) return copied_array(base, values, shape);
  return numpy::view(owner, values.count == 0 ? nullptr : data, kValueTypes[values.type].numpy_type, size, shape);
}

Ref column_value(PyObject* owner, const uint8_t* base, const talk::StoreLayout& layout,
                 const talk::StoreLayout::Column& c) {
  using Kind = talk::StoreLayout::Column::Kind;
  if (c.kind == Kind::Number) return number_array(owner, base, c.values);
  if (c.kind == Kind::Tensor) {
    std::array<intptr_t, kMaxTensorDims + 1> shape{};
    shape[0] = static_cast<intptr_t>(c.values.count / c.per_sample);
    for (size_t i = 0; i < c.rank; ++i) shape[i + 1] = static_cast<intptr_t>(c.dims[i]);
    if (c.rank > kMaxSampleDims) {
      std::vector<uint64_t> dims(c.rank + 1);
      for (size_t i = 0; i <= c.rank; ++i) dims[i] = static_cast<uint64_t>(shape[i]);
      raise(PyExc_ValueError, too_many_dims(c.values.count, dims));
    }
    return copied_array(base, c.values, std::span<const intptr_t>(shape.data(), c.rank + 1));
  }
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(c.items_end - c.items_begin)));
  for (size_t i = c.items_begin; i < c.items_end; ++i) {
    const auto& item = layout.items[i];
    PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(base + item.offset),
                                            static_cast<Py_ssize_t>(item.size));
    if (!b) raise_current();
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i - c.items_begin), b);
  }
  return list;
}

}  // namespace

PyObject* timestamp_key() {
  static PyObject* key = PyUnicode_InternFromString(std::string(talk::TIMESTAMP_FIELD_URN).c_str());  // kept
  if (!key) raise_current();
  return key;
}

Ref store_dict(const FieldStrings& cache, std::span<const talk::Field> fields, const talk::DataBlock& data,
               const talk::StoreLayout& layout) {
  const uint8_t* base = data.store.data();
  Ref owner = numpy::owner(std::shared_ptr<void>(data.block, data.block.get()));
  const intptr_t n = static_cast<intptr_t>(layout.timestamps.count);
  Ref timestamps = numpy::copy(base + layout.timestamps.offset, numpy::type_num<uint64_t>(), sizeof(uint64_t),
                               std::span<const intptr_t>(&n, 1));
  Ref dict = check(PyDict_New());
  check_status(PyDict_SetItem(dict.get(), timestamp_key(), timestamps.get()));
  for (size_t i = 0; i < layout.columns.size(); ++i) {
    std::string_view urn = fields[i].urn.text();
    auto it = cache.find(urn);
    if (it == cache.end()) raise(PyExc_KeyError, kMissingString + std::string(urn));
    Ref value = column_value(owner.get(), base, layout, layout.columns[i]);
    check_status(PyDict_SetItem(dict.get(), it->second.get(), value.get()));
  }
  return dict;
}

}  // namespace plovan::py
