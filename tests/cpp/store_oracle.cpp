/*
 * Builds a data store's in-memory columns from its decoded wire form. deserialize_with decodes the
 * payload and requires exactly one column per given field. It lets the keep callback skip columns
 * and turns each kept column into a Column through into_column. For tensor columns, Dims::create
 * drops zero sizes and Tensor::create checks the data length against the dimensions. The first
 * column that fails makes the whole store fail.
 */
#include "store_oracle.hpp"

#include "base/debug.hpp"

namespace plovan::talk {

// Stops the build if the variant's alternative order ever leaves the value type table, since the
// wire index selects the alternative.
static_assert(TypedVec::follows_table(), "TypedVec numbers its element types as the wire does");

Dims Dims::create(std::span<const std::uint64_t> sizes) {
  Dims d;
  for (std::uint64_t s : sizes) {
    // Zero sizes are dropped, so sizes [3, 0, 4] give Dims [3, 4].
    if (s != 0) d.sizes_.push_back(s);
  }
  return d;
}

Result<Tensor, PlovanTalkError> Tensor::create(Dims dims, TypedVec data) {
  std::uint64_t product = 1;
  for (std::uint64_t s : dims.sizes()) {
    // A product beyond 64 bits would wrap (possibly to zero); no payload can back such a tensor.
    if (__builtin_mul_overflow(product, s, &product)) return store_error::dimensions_overflow(dims.sizes());
  }
  // With dims [3, 2] the product is 6, so 12 values make two samples and 13 values fail. With no
  // dims the product stays 1, and any length passes.
  if (data.size() % product != 0) return store_error::not_a_multiple(data.size(), product);
  Tensor t;
  t.data_ = std::move(data);
  t.dims_ = std::move(dims);
  t.per_sample_ = product;
  return t;
}

Result<Column, PlovanTalkError> DeColumn::into_column() && {
  Column column;
  if (auto* n = std::get_if<Number>(&value)) {
    column.value = std::move(*n);
  } else if (auto* b = std::get_if<Bytes>(&value)) {
    column.value = std::move(*b);
  } else {
    auto& t = std::get<DeColumn::Tensor>(value);
    Dims dims = Dims::create(t.dims);
    // Sizes that are all zero, or none at all, leave no dimensions; that is rejected before any
    // product is formed.
    if (dims.size() == 0) return store_error::no_dimensions();
    if (dims.size() > kMaxTensorDims) return store_error::too_many_dimensions();
    auto tensor = talk::Tensor::create(std::move(dims), std::move(t.values));
    if (!tensor) return std::move(tensor).error();
    column.value.emplace<Column::Tensor>().tensor = std::move(tensor).value();
  }
  return column;
}

Result<AnnotatedDataStore, PlovanTalkError> AnnotatedDataStore::deserialize(std::span<const std::uint8_t> payload,
                                                                            std::span<const Field> fields) {
  return deserialize_with(payload, fields, nullptr, [](void*, std::size_t, const Field&) { return true; });
}

Result<AnnotatedDataStore, PlovanTalkError> AnnotatedDataStore::deserialize_with(
    std::span<const std::uint8_t> payload, std::span<const Field> fields, void* keep, KeepFn keep_fn) {
  auto decoded = wire::decode<DeStore>(payload);
  if (!decoded) return deserialization_failed(debug::to_string(decoded.error()));
  DeStore& wire_store = decoded.value();
  if (wire_store.columns.size() != fields.size()) {
    return store_error::column_count(fields.size(), wire_store.columns.size());
  }

  AnnotatedDataStore store;
  store.timestamps = std::move(wire_store.timestamps);
  store.fields = fields;
  store.columns.reserve(wire_store.columns.size());
  store.field_indices.reserve(wire_store.columns.size());
  for (std::size_t i = 0; i < wire_store.columns.size(); ++i) {
    // A skipped column is never converted, so its errors go unreported. field_indices keeps each
    // kept column's original position.
    if (!keep_fn(keep, i, fields[i])) continue;
    auto column = std::move(wire_store.columns[i]).into_column();
    if (!column) return std::move(column).error();
    store.field_indices.push_back(i);
    store.columns.push_back(std::move(column).value());
  }
  return store;
}

void debug_render(std::string& out, const AnnotatedDataStore& store) {
  std::vector<std::string_view> urns;
  for (const Field& f : store.fields) urns.push_back(f.urn.text());
  debug::Record(out, "AnnotatedDataStore")
      .field("timestamps", store.timestamps)
      .field("field_indices", store.field_indices)
      .field("columns", store.columns)
      .field("fields", urns)
      .finish();
}

}  // namespace plovan::talk
