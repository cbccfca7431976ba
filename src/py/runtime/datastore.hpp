#pragma once
// A data store as Python receives it: a dict from field URN to a NumPy array (Number columns
// viewed in the update's block, without copying) or a list of bytes, after the timestamps.
#include "base/text_hash.hpp"
#include "py/bind/class.hpp"
#include "talk/data_block.hpp"
#include "talk/store.hpp"

#include <string>
#include <unordered_map>

namespace plovan::py {

// Field URN text -> the Python str used as its dict key in every data update. Owned by the
// response thread; filled by module updates.
using FieldStrings = std::unordered_map<std::string, Ref, TextHash, std::equal_to<>>;

// The interned key of the timestamps in every data update's dict.
PyObject* timestamp_key();

// Builds the dict of one data update from its store read in place (`layout`, read from
// data.store against `fields`): TIMESTAMP_FIELD_URN -> uint64 array, then one entry per column in
// column order, keyed by the cached string of its field's URN. One owner object per update keeps
// data.block alive and is the base of every Number column's array, a view into the block where
// the values are aligned for their type (the wire is little-endian, as is every host this builds
// for); a misaligned column is copied into a buffer with an owner of its own, as is each tensor
// (one copy, row-major). The timestamps are copied into NumPy's own memory, Bytes items into
// bytes objects; the timestamps' key is one interned str. Raises KeyError for a field without a
// cached string, ValueError for a tensor the arrays cannot hold; nothing partial is returned.
Ref store_dict(const FieldStrings& cache, std::span<const talk::Field> fields, const talk::DataBlock& data,
               const talk::StoreLayout& layout);

}  // namespace plovan::py
