#pragma once
// A decoded data store as Python receives it: a dict from field URN to a NumPy array (numeric
// columns, handed over without copying) or a list of bytes, after the timestamps.
#include "py/class.hpp"
#include "talk/store.hpp"

#include <string>
#include <unordered_map>

namespace plovan::py {

// Hashes std::string and std::string_view alike, so lookups need no temporary string.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Field URN text -> the Python str used as its dict key in every data update. Owned by the
// response thread; filled by module updates.
using FieldStrings = std::unordered_map<std::string, Ref, TextHash, std::equal_to<>>;

// Builds the dict of one data update, consuming the store: TIMESTAMP_FIELD_URN -> uint64 array,
// then one entry per column in column order, keyed by the cached string of its field's URN.
// Raises KeyError for a field without a cached string, ValueError for a tensor the arrays cannot
// hold; nothing partial is returned.
Ref from_annotated_datastore(const FieldStrings& cache, talk::AnnotatedDataStore store);

}  // namespace plovan::py
