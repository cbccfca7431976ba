#include "talk/store.hpp"

#include <limits>

#include "talk/debug.hpp"

namespace plovan::talk {
namespace {

constexpr std::string_view kCountMismatchHead = "Tried to deserialize for ";
constexpr std::string_view kCountMismatchMiddle = " fields but found ";
constexpr std::string_view kCountMismatchTail = " columns";
constexpr std::string_view kNoDimensions = "Tensor cannot have 0 dimensions";
constexpr std::string_view kTooManyDimensions = "Tensor cannot have more than 7 dimensions";
constexpr std::string_view kNotMultiple = "Length is not a multiple of expected entries per element: ";
constexpr std::string_view kDimsOverflow = "Tensor dimensions do not fit a 64-bit count: ";

PlovanTalkError count_mismatch(std::size_t fields, std::size_t columns) {
  std::string m;
  m.append(kCountMismatchHead).append(std::to_string(fields)).append(kCountMismatchMiddle);
  m.append(std::to_string(columns)).append(kCountMismatchTail);
  return deserialization_failed(std::move(m));
}

}  // namespace

Dims Dims::create(std::span<const std::uint64_t> sizes) {
  Dims d;
  for (std::uint64_t s : sizes) {
    if (s != 0) d.sizes_.push_back(s);
  }
  return d;
}

Result<Tensor, PlovanTalkError> Tensor::create(Dims dims, TypedVec data) {
  std::uint64_t product = 1;
  for (std::uint64_t s : dims.sizes()) {
    // A product beyond 64 bits would wrap (possibly to zero); no payload can back such a tensor.
    if (__builtin_mul_overflow(product, s, &product)) {
      return deserialization_failed(std::string(kDimsOverflow) + debug::to_string(std::vector(dims.sizes().begin(), dims.sizes().end())));
    }
  }
  if (data.size() % product != 0) {
    return deserialization_failed(std::string(kNotMultiple) + std::to_string(data.size()) + " % " +
                                  std::to_string(product));
  }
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
    if (dims.size() == 0) return deserialization_failed(std::string(kNoDimensions));
    if (dims.size() > MAX_TENSOR_DIMS) return deserialization_failed(std::string(kTooManyDimensions));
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
  if (wire_store.columns.size() != fields.size()) return count_mismatch(fields.size(), wire_store.columns.size());

  AnnotatedDataStore store;
  store.timestamps = std::move(wire_store.timestamps);
  store.fields = fields;
  store.columns.reserve(wire_store.columns.size());
  store.field_indices.reserve(wire_store.columns.size());
  for (std::size_t i = 0; i < wire_store.columns.size(); ++i) {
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
