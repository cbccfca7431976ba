/*
 * Builds the Python dict for one data update straight from the store's bytes. store_dict copies
 * the timestamps into a uint64 array under the interned timestamp key. For each layout column, it
 * looks up the cached str of the field at the same index and adds that column's value.
 * column_value chooses by kind: Number columns go through number_array, tensors are copied with
 * their dimensions, and any other column becomes a list of bytes cut from the store by item offset
 * and size.
 */
#include "py/runtime/datastore.hpp"

#include "py/bind/sample_arrays.hpp"
#include "talk/urn.hpp"

#include <string_view>

namespace plovan::py {
namespace {

constexpr const char* kMissingString = "Missing mapped string for ";

// An array of the Number column `values` in the store at `base`: a view kept by `owner` when the
// values are aligned for their type, otherwise a copy.
Ref number_array(PyObject* owner, const uint8_t* base, const talk::StoreLayout::Values& values) {
  const uint8_t* data = base + values.offset;
  const SampleShape shape(values.count, {}, values.count);
  // Alignment is checked against the element size: with 8-byte values at an address that is 4 mod
  // 8 the column is copied, at 0 mod 8 it is viewed.
  if (reinterpret_cast<uintptr_t>(data) % kValueTypes[values.type].size != 0) {
    return copied_sample_array(data, values.type, shape);
  }
  // An empty column passes a null data pointer rather than an address into the block.
  return sample_array(owner, values.count == 0 ? nullptr : data, values.type, shape);
}

Ref column_value(PyObject* owner, const uint8_t* base, const talk::StoreLayout& layout,
                 const talk::StoreLayout::Column& c) {
  using Kind = talk::StoreLayout::Column::Kind;
  if (c.kind == Kind::Number) return number_array(owner, base, c.values);
  if (c.kind == Kind::Tensor) {
    // The sample count is total values divided by values per sample; for example, 12 values with
    // per_sample 6 and dims {2,3} give 2 samples of shape 2×3.
    const SampleShape shape(c.values.count / c.per_sample, std::span<const uint64_t>(c.dims.data(), c.rank),
                            c.values.count);
    return copied_sample_array(base + c.values.offset, c.values.type, shape);
  }
  // Every kind other than Number and Tensor is read as the items in [items_begin, items_end) of
  // layout.items, each an offset and size into the store.
  return bytes_list(c.items_end - c.items_begin, [&](size_t i) {
    const auto& item = layout.items[c.items_begin + i];
    return std::string_view(reinterpret_cast<const char*>(base + item.offset), item.size);
  });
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
  // The aliasing shared_ptr shares ownership of data.block, so arrays viewing the block keep it
  // alive after the DataBlock itself is gone.
  Ref owner = numpy::owner(std::shared_ptr<void>(data.block, data.block.get()));
  const intptr_t n = static_cast<intptr_t>(layout.timestamps.count);
  Ref timestamps = numpy::copy(base + layout.timestamps.offset, numpy::type_num<uint64_t>(), sizeof(uint64_t),
                               std::span<const intptr_t>(&n, 1));
  Ref dict = check(PyDict_New());
  check_status(PyDict_SetItem(dict.get(), timestamp_key(), timestamps.get()));
  // fields is indexed by column position, so it must hold at least as many entries as
  // layout.columns, in the same order.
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
