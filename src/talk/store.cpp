#include "talk/store.hpp"

#include <limits>

#include "base/debug.hpp"

namespace plovan::talk {

static_assert(TypedVec::follows_table(), "TypedVec numbers its element types as the wire does");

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
    if (dims.size() > kMaxTensorDims) return deserialization_failed(std::string(kTooManyDimensions));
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

namespace {

bool read_values(wire::Reader& r, StoreLayout::Values& out, const std::uint8_t* start) {
  std::uint32_t type = 0;
  std::uint64_t count = 0;
  if (!r.fixed(type) || value_size(type) == 0 || !r.fixed(count)) return false;
  const std::size_t size = value_size(type);
  if (count > r.remaining() / size) return false;
  const std::uint8_t* p = r.take(static_cast<std::size_t>(count) * size);
  out = {type, static_cast<std::size_t>(p - start), static_cast<std::size_t>(count)};
  return true;
}

}  // namespace

// Mirrors the decoding of DeStore and DeColumn::into_column step by step; the tests and the
// store fuzz target hold the two to the same verdict on every input.
bool StoreLayout::read(std::span<const std::uint8_t> store, std::size_t n_fields) {
  columns.clear();
  items.clear();
  const std::uint8_t* start = store.data();
  wire::Reader r(store);
  std::uint64_t count = 0;
  if (!r.fixed(count) || count > r.remaining() / 8) return false;
  timestamps = {1, static_cast<std::size_t>(r.take(static_cast<std::size_t>(count) * 8) - start),
                static_cast<std::size_t>(count)};
  std::uint64_t n_columns = 0;
  if (!r.fixed(n_columns) || n_columns != n_fields) return false;
  for (std::uint64_t i = 0; i < n_columns; ++i) {
    Column& c = columns.emplace_back();
    std::uint32_t kind = 0;
    if (!r.fixed(kind)) return false;
    if (kind == 0) {
      c.kind = Column::Kind::Number;
      if (!read_values(r, c.values, start)) return false;
    } else if (kind == 1) {
      c.kind = Column::Kind::Tensor;
      std::uint64_t n_dims = 0;
      if (!r.fixed(n_dims) || n_dims > r.remaining() / 8) return false;
      c.rank = 0;
      c.per_sample = 1;
      bool too_many = false;
      bool overflow = false;
      for (std::uint64_t d = 0; d < n_dims; ++d) {
        std::uint64_t size = 0;
        (void)r.fixed(size);
        if (size == 0) continue;
        if (c.rank == kMaxTensorDims) {
          too_many = true;
          continue;
        }
        c.dims[c.rank++] = size;
        overflow = overflow || __builtin_mul_overflow(c.per_sample, size, &c.per_sample);
      }
      if (!read_values(r, c.values, start)) return false;
      if (c.rank == 0 || too_many || overflow || c.values.count % c.per_sample != 0) return false;
    } else if (kind == 2) {
      c.kind = Column::Kind::Bytes;
      std::uint64_t n_items = 0;
      if (!r.fixed(n_items)) return false;
      c.items_begin = items.size();
      for (std::uint64_t k = 0; k < n_items; ++k) {
        std::uint64_t size = 0;
        if (!r.fixed(size) || size > r.remaining()) return false;
        const std::uint8_t* p = r.take(static_cast<std::size_t>(size));
        items.push_back({static_cast<std::size_t>(p - start), static_cast<std::size_t>(size)});
      }
      c.items_end = items.size();
    } else {
      return false;
    }
  }
  return true;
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
