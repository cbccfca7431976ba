/*
 * Turns an annotated data store into a dict keyed by Python strings. Timestamps go under the
 * timestamp URN key, and each column goes under the cached string for its field's URN. Number
 * columns become arrays that take over their moved value vectors. Tensor columns become arrays of
 * shape (n_elems, dims...) over one copy of their data. Bytes columns become lists of bytes.
 */
#include "py/datastore.hpp"

#include "py/numpy_bridge.hpp"
#include "talk/debug.hpp"
#include "talk/urn.hpp"

#include <array>
#include <cstring>
#include <utility>

namespace plovan::py {
namespace {

constexpr const char* kMissingString = "Missing mapped string for ";
// Arrays get one dimension for the samples and at most five for each sample.
constexpr size_t kMaxArrayDims = 6;

std::string too_many_dims(size_t length, const std::vector<uint64_t>& shape) {
  return "Tensor of " + std::to_string(length) + " elements has too many dimensions (" + debug::to_string(shape) + ")";
}

// The tensor's values in a new buffer that the array then owns (the one copy of tensor data),
// shaped as a C-ordered array of `Rank` dimensions. One instance per element type and rank.
template <class T, size_t Rank>
Ref array_from_tensor_params(const std::array<intptr_t, Rank>& shape, std::span<const T> data) {
  // The shape's product must equal the value count: {4,2,3} needs 24 values, and any other length
  // raises ValueError with the shape and length.
  size_t product = 1;
  for (intptr_t d : shape) product *= static_cast<size_t>(d);
  if (product != data.size()) {
    std::vector<intptr_t> dims(shape.begin(), shape.end());
    raise(PyExc_ValueError, "ShapeError { shape: " + debug::to_string(dims) +
                                ", length: " + std::to_string(data.size()) + " }");
  }
  std::vector<T> copy(data.begin(), data.end());
  return numpy::adopt(std::move(copy), shape);
}

template <class T, size_t... Rank>
Ref tensor_array_by_rank(const std::vector<uint64_t>& shape, std::span<const T> data, std::index_sequence<Rank...>) {
  Ref out;
  // Ranks 2..6: the samples plus one to five dimensions per sample.
  ((shape.size() == Rank + 2
        ? (out = [&] {
             std::array<intptr_t, Rank + 2> dims{};
             for (size_t i = 0; i < dims.size(); ++i) dims[i] = static_cast<intptr_t>(shape[i]);
             return array_from_tensor_params<T, Rank + 2>(dims, data);
           }(),
           true)
        : false) ||
   ...);
  return out;
}

Ref tensor_array(talk::Tensor& tensor) {
  std::vector<uint64_t> shape;
  shape.reserve(tensor.dims().size() + 1);
  shape.push_back(tensor.n_elems());
  for (uint64_t d : tensor.dims().sizes()) shape.push_back(d);
  // Shapes longer than six entries are rejected before dispatch, since the fold covers only
  // lengths 2 to 6.
  if (shape.size() > kMaxArrayDims) raise(PyExc_ValueError, too_many_dims(tensor.data().size(), shape));
  return std::visit(
      [&](const auto& vec) {
        using T = typename std::decay_t<decltype(vec)>::element_type;
        // Instantiated once for each element type that the tensor's value variant can hold.
        return tensor_array_by_rank<T>(shape, std::span<const T>(vec.values), std::make_index_sequence<5>{});
      },
      tensor.data().value);
}

Ref bytes_list(const std::vector<std::vector<uint8_t>>& items) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (size_t i = 0; i < items.size(); ++i) {
    PyObject* b = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(items[i].data()),
                                            static_cast<Py_ssize_t>(items[i].size()));
    if (!b) raise_current();
    // PyList_SetItem takes over the reference to b; if a bytes allocation fails, the list's Ref
    // drops the partly filled list.
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), b);
  }
  return list;
}

// Converts one column and inserts it under `key`.
void handle_column(PyObject* key, talk::Column column, PyObject* dict) {
  Ref value = std::visit(
      [](auto& c) -> Ref {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, talk::Column::Number>) {
          // The value vector is moved out of the column into the array.
          return std::visit([](auto& vec) { return numpy::adopt(std::move(vec.values)); }, c.values.value);
        } else if constexpr (std::is_same_v<C, talk::Column::Tensor>) {
          return tensor_array(c.tensor);
        } else {
          return bytes_list(c.items);
        }
      },
      column.value);
  check_status(PyDict_SetItem(dict, key, value.get()));
}

}  // namespace

Ref from_annotated_datastore(const FieldStrings& cache, talk::AnnotatedDataStore store) {
  Ref timestamps = numpy::copy_u64(store.timestamps);
  Ref dict = check(PyDict_New());
  Ref ts_key = new_str(talk::TIMESTAMP_FIELD_URN);
  check_status(PyDict_SetItem(dict.get(), ts_key.get(), timestamps.get()));
  for (size_t i = 0; i < store.columns.size(); ++i) {
    // A column's field is reached through field_indices rather than position i; a URN missing from
    // the cache raises KeyError.
    std::string_view urn = store.fields[store.field_indices[i]].urn.text();
    auto it = cache.find(urn);
    if (it == cache.end()) raise(PyExc_KeyError, kMissingString + std::string(urn));
    handle_column(it->second.get(), std::move(store.columns[i]), dict.get());
  }
  return dict;
}

}  // namespace plovan::py
