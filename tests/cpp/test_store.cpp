/*
 * Tests that AnnotatedDataStore::deserialize and the in-place StoreLayout::read agree on store
 * payloads. The failure helper runs both readers on the same bytes and compares the verdict, each
 * column's raw values and the rendered error. Payloads come from a hand-written byte example, from
 * wire::encode of a DeStore, or from raw pieces joined with cat and le. The tests cover
 * truncation, the tensor dimension rules, the order in which faults are reported, filtering of
 * columns and DataBlock's extraction of a store from an update frame.
 */
#include "talk/store.hpp"

#include <gtest/gtest.h>

#include "store_oracle.hpp"
#include "wire_bytes.hpp"

#include "base/debug.hpp"
#include "talk/data_block.hpp"

namespace plovan::talk {
namespace {

using namespace test_bytes;

// Parses two hex characters per byte, so an odd trailing character is ignored. stoi throws on a
// character that is not hex.
Bytes hex(std::string_view h) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Its size is asserted as 108, and its decoded contents are spelled out in WorkedExample.
// EveryTruncationFails cuts it at every shorter length.
const Bytes kWorkedExample = hex(
    "0200000000000000e803000000000000d0070000000000000200000000000000"
    "00000000050000000200000000000000"
    "0000c03f000000c0"
    "0100000002000000000000000000000000000000030000000000000007000000"
    "0600000000000000010002000300fffffefffdff");

// The URNs differ only by an index suffix. The name "f" is non-empty, which the filter test's
// predicate relies on. Deserialization succeeds only when the field count equals the payload's
// column count.
std::vector<Field> fields(std::size_t n) {
  std::vector<Field> out;
  for (std::size_t i = 0; i < n; ++i) {
    out.push_back(Field{FieldUrn{PlovanUrn{"urn:plovan.dev/field/d/m/f" + std::to_string(i)}}, "f", "", {}});
  }
  return out;
}

// A payload with no timestamps and the given columns.
Bytes store_of(std::vector<DeColumn> columns) { return wire::encode(DeStore{{}, std::move(columns)}); }

// Dims are not checked against the value count here, so malformed columns can be built, for
// example dims {2} with 7 values.
DeColumn tensor(std::vector<std::uint64_t> dims, std::size_t values) {
  return DeColumn{DeColumn::Tensor{std::move(dims), TypedVec{TypedVec::F32{std::vector<float>(values, 1.0f)}}}};
}

// The bytes of a decoded numeric buffer.
Bytes bytes_of(const TypedVec& v) {
  // Whatever element type the variant holds, the result is count times element size bytes, so two
  // F32 values give 8 bytes.
  return std::visit(
      [](const auto& a) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(a.values.data());
        return Bytes(p, p + a.values.size() * sizeof(a.values[0]));
      },
      v.value);
}

// Slices count times value_size(type) bytes starting at the offset, with no bounds check. It
// relies on the layout having been read from this same payload.
Bytes bytes_at(const Bytes& payload, const StoreLayout::Values& v) {
  const auto begin = payload.begin() + static_cast<std::ptrdiff_t>(v.offset);
  return Bytes(begin, begin + static_cast<std::ptrdiff_t>(v.count * value_size(v.type)));
}

// The in-place reading of a store finds exactly what deserialize decodes.
void expect_same_store(const Bytes& payload, const StoreLayout& layout, const AnnotatedDataStore& store) {
  const auto* ts = reinterpret_cast<const std::uint8_t*>(store.timestamps.data());
  // Timestamps are 8 bytes each and are compared as raw bytes.
  EXPECT_EQ(bytes_at(payload, layout.timestamps), Bytes(ts, ts + store.timestamps.size() * 8));
  ASSERT_EQ(layout.columns.size(), store.columns.size());
  for (std::size_t i = 0; i < store.columns.size(); ++i) {
    const StoreLayout::Column& c = layout.columns[i];
    if (const auto* n = std::get_if<Column::Number>(&store.columns[i].value)) {
      ASSERT_EQ(c.kind, StoreLayout::Column::Kind::Number);
      // The layout's type code must equal the TypedVec variant index, so both readers must number
      // element types in the same order.
      EXPECT_EQ(c.values.type, n->values.value.index());
      EXPECT_EQ(bytes_at(payload, c.values), bytes_of(n->values));
    } else if (const auto* t = std::get_if<Column::Tensor>(&store.columns[i].value)) {
      ASSERT_EQ(c.kind, StoreLayout::Column::Kind::Tensor);
      EXPECT_EQ(c.values.type, t->tensor.data().value.index());
      EXPECT_EQ(bytes_at(payload, c.values), bytes_of(t->tensor.data()));
      const auto dims = t->tensor.dims().sizes();
      // Only the first rank entries of c.dims are meaningful.
      EXPECT_EQ(std::vector<std::uint64_t>(c.dims.begin(), c.dims.begin() + c.rank),
                std::vector<std::uint64_t>(dims.begin(), dims.end()));
      EXPECT_EQ(c.per_sample, t->tensor.per_sample());
    } else {
      const auto& items = std::get<Column::Bytes>(store.columns[i].value).items;
      ASSERT_EQ(c.kind, StoreLayout::Column::Kind::Bytes);
      // items_begin and items_end index into the layout's shared items list, so each Bytes column
      // owns one contiguous range of it.
      ASSERT_EQ(c.items_end - c.items_begin, items.size());
      for (std::size_t k = 0; k < items.size(); ++k) {
        const auto& item = layout.items[c.items_begin + k];
        const auto begin = payload.begin() + static_cast<std::ptrdiff_t>(item.offset);
        EXPECT_EQ(Bytes(begin, begin + static_cast<std::ptrdiff_t>(item.size)), items[k]);
      }
    }
  }
}

// Every payload read in place here is also decoded by the oracle, and the two must agree: on the
// verdict, the values and the error's text.
std::string failure(const Bytes& payload, std::size_t field_count) {
  std::vector<Field> f = fields(field_count);
  // The result refers to f's storage (WorkedExample checks that fields.data() equals f.data()), so
  // f must outlive r.
  auto r = AnnotatedDataStore::deserialize(payload, f);
  StoreLayout layout;
  const bool ok = layout.read(payload, field_count);
  EXPECT_EQ(ok, r.ok()) << "in-place reading disagrees with the oracle";
  // Values are compared only when both readers succeed and the column count matches. Otherwise the
  // verdict and the text alone are checked.
  if (r.ok() && ok && layout.columns.size() == f.size()) expect_same_store(payload, layout, *r);
  // Returns "ok" or the rendered error, in the same form that failed() produces for the expected
  // side.
  const std::string text = ok ? "ok" : debug::to_string(layout.error());
  EXPECT_EQ(text, r.ok() ? "ok" : debug::to_string(r.error()));
  return text;
}

// Renders an expected message the way a deserialization failure renders, so it can be compared
// with failure's result.
std::string failed(std::string text) { return debug::to_string(deserialization_failed(std::move(text))); }

TEST(Store, WorkedExample) {
  ASSERT_EQ(kWorkedExample.size(), 108u);
  std::vector<Field> f = fields(2);
  auto r = AnnotatedDataStore::deserialize(kWorkedExample, f);
  ASSERT_TRUE(r.ok()) << debug::to_string(r.error());
  EXPECT_EQ(r->timestamps, (std::vector<std::uint64_t>{1000, 2000}));
  EXPECT_EQ(r->field_indices, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(r->fields.data(), f.data());
  ASSERT_EQ(r->columns.size(), 2u);
  EXPECT_EQ(r->columns[0], (Column{Column::Number{TypedVec{TypedVec::F32{{1.5f, -2.0f}}}}}));
  const auto& t = std::get<Column::Tensor>(r->columns[1].value).tensor;
  EXPECT_EQ(t.dims(), Dims::create(std::vector<std::uint64_t>{3}));
  // Six I16 values over dims {3} give 2 elements, as in 6 / 3.
  EXPECT_EQ(t.n_elems(), 2u);
  EXPECT_EQ(t.data(), (TypedVec{TypedVec::I16{{1, 2, 3, -1, -2, -3}}}));
  EXPECT_EQ(debug::to_string(*r),
            "AnnotatedDataStore { timestamps: [1000, 2000], field_indices: [0, 1], columns: [Number(F32([1.5, -2.0])), "
            "Tensor(Tensor { data: I16([1, 2, 3, -1, -2, -3]), dims: Dims([3]) })], fields: "
            "[\"urn:plovan.dev/field/d/m/f0\", \"urn:plovan.dev/field/d/m/f1\"] }");
}

TEST(Store, TrailingBytesAreIgnored) {
  Bytes longer = kWorkedExample;
  // Reading stops after the last column, so the extra bytes change neither verdict.
  longer.insert(longer.end(), {1, 2, 3});
  EXPECT_EQ(failure(longer, 2), "ok");
}

TEST(Store, EveryTruncationFails) {
  for (std::size_t n = 0; n < kWorkedExample.size(); ++n) {
    // Every prefix from 0 to 107 bytes must give UnexpectedEnd and no other error.
    EXPECT_EQ(failure(Bytes(kWorkedExample.begin(), kWorkedExample.begin() + n), 2), failed("UnexpectedEnd")) << n;
  }
}

TEST(Store, EmptyStore) {
  std::vector<Field> none;
  // Sixteen zero bytes decode as a store with no timestamps and no columns.
  auto r = AnnotatedDataStore::deserialize(Bytes(16, 0), none);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->timestamps.empty());
  EXPECT_TRUE(r->columns.empty());
  // A mismatch between fields and columns fails whether there are more fields than columns (1
  // against 0, 3 against 2).
  EXPECT_EQ(failure(Bytes(16, 0), 1), failed("Tried to deserialize for 1 fields but found 0 columns"));
  EXPECT_EQ(failure(kWorkedExample, 3), failed("Tried to deserialize for 3 fields but found 2 columns"));
}

struct ColumnCase {
  const char* name;
  Bytes payload;
  std::string result;  // "ok" or the rendered error
};

class StoreColumns : public testing::TestWithParam<ColumnCase> {};

// Each case deserializes for one field, so a payload passes only with exactly one column.
TEST_P(StoreColumns, CheckTheFormat) { EXPECT_EQ(failure(GetParam().payload, 1), GetParam().result); }

// Renders the error for an out-of-range variant tag, for example index 3 when 3 kinds exist.
std::string variant_error(int index, int count) {
  return failed("InvalidValue(\"invalid value: integer `" + std::to_string(index) +
                "`, expected variant index 0 <= i < " + std::to_string(count) + "\")");
}

// Seven dims pass and eight fail. Zeros are dropped before the limit is checked, so nine entries
// with two zeros leave seven. Dims {0} drop to none, and {} is none. Dims {2} with 7 values fail
// as 7 % 2. Dims {2} with no values form an empty tensor. The product 2^32 * 2^32 overflows 64
// bits. The hand-built cases carry a 2^40 count with only 64 bytes after it, which must end as
// UnexpectedEnd.
INSTANTIATE_TEST_SUITE_P(
    Table, StoreColumns,
    testing::Values(
        ColumnCase{"seven_dims", store_of({tensor({1, 1, 1, 1, 1, 1, 2}, 4)}), "ok"},
        ColumnCase{"eight_dims", store_of({tensor({1, 1, 1, 1, 1, 1, 1, 1}, 1)}),
                   failed("Tensor cannot have more than 7 dimensions")},
        ColumnCase{"eight_with_zeros", store_of({tensor({0, 1, 1, 1, 1, 1, 1, 1, 0}, 1)}), "ok"},
        ColumnCase{"zero_dim_only", store_of({tensor({0}, 0)}), failed("Tensor cannot have 0 dimensions")},
        ColumnCase{"no_dims", store_of({tensor({}, 3)}), failed("Tensor cannot have 0 dimensions")},
        ColumnCase{"not_multiple", store_of({tensor({2}, 7)}),
                   failed("Length is not a multiple of expected entries per element: 7 % 2")},
        ColumnCase{"empty_tensor", store_of({tensor({2}, 0)}), "ok"},
        ColumnCase{"dims_overflow", store_of({tensor({1ull << 32, 1ull << 32}, 0)}),
                   failed("Tensor dimensions do not fit a 64-bit count: [4294967296, 4294967296]")},
        ColumnCase{"column_kind_3", cat({le(0, 8), le(1, 8), {3, 0, 0, 0}}), variant_error(3, 3)},
        ColumnCase{"element_type_9", cat({le(0, 8), le(1, 8), {0, 0, 0, 0}, {9, 0, 0, 0}, le(0, 8)}),
                   variant_error(9, 9)},
        ColumnCase{"huge_count", cat({le(0, 8), le(1, 8), {0, 0, 0, 0}, {0, 0, 0, 0}, le(1ull << 40, 8), Bytes(64, 0)}),
                   failed("UnexpectedEnd")},
        ColumnCase{"huge_bytes_count", cat({le(0, 8), le(1, 8), {2, 0, 0, 0}, le(1ull << 40, 8), Bytes(64, 0)}),
                   failed("UnexpectedEnd")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Store, FaultsAreReportedInTheDecodersOrder) {
  // A fault of the wire form anywhere comes before a column count that does not match.
  Bytes truncated = store_of({tensor({2}, 2), tensor({2}, 2)});
  // Removing the last byte leaves the second tensor short.
  truncated.pop_back();
  EXPECT_EQ(failure(truncated, 1), failed("UnexpectedEnd"));
  // The count comes before the tensors' dimensions.
  EXPECT_EQ(failure(store_of({tensor({2}, 3)}), 2), failed("Tried to deserialize for 2 fields but found 1 columns"));
  // The first column whose dimensions do not fit, once the whole store has been read.
  EXPECT_EQ(failure(store_of({tensor({2}, 2), tensor({}, 1), tensor({2}, 3)}), 3),
            failed("Tensor cannot have 0 dimensions"));
  // The first column is malformed (3 values over dims {2}) and the payload is also truncated.
  // Truncation wins because dimensions are checked only after the whole store is read.
  Bytes bad_then_truncated = store_of({tensor({2}, 3), tensor({2}, 2)});
  bad_then_truncated.pop_back();
  EXPECT_EQ(failure(bad_then_truncated, 2), failed("UnexpectedEnd"));
}

TEST(Store, DimsDropZeros) {
  // Zero sizes are dropped, so {0, 4} equals {4} and {0, 0} has none.
  EXPECT_EQ(Dims::create(std::vector<std::uint64_t>{0, 4}).sizes().size(), 1u);
  EXPECT_EQ(Dims::create(std::vector<std::uint64_t>{0, 4}), Dims::create(std::vector<std::uint64_t>{4}));
  EXPECT_EQ(Dims::create(std::vector<std::uint64_t>{0, 0}).size(), 0u);
  std::vector<Field> f = fields(1);
  // Dims {0, 4} with 8 values become dims {4}, which gives 2 elements.
  auto r = AnnotatedDataStore::deserialize(store_of({tensor({0, 4}, 8)}), f);
  ASSERT_TRUE(r.ok());
  const auto& t = std::get<Column::Tensor>(r->columns[0].value).tensor;
  EXPECT_EQ(std::vector<std::uint64_t>(t.dims().sizes().begin(), t.dims().sizes().end()), std::vector<std::uint64_t>{4});
  EXPECT_EQ(t.n_elems(), 2u);
}

TEST(Store, EveryElementTypeAndColumnKindRoundTrips) {
  // One column per element type and kind, with edge values: the largest u64, negative zero, an
  // empty F32 column and a Bytes column whose first item is empty.
  std::vector<DeColumn> columns = {
      {DeColumn::Number{{TypedVec::I64{{-1, 2}}}}},
      {DeColumn::Number{{TypedVec::U64{{~0ull}}}}},
      {DeColumn::Number{{TypedVec::F64{{0.5, -0.0}}}}},
      {DeColumn::Number{{TypedVec::I32{{-7}}}}},
      {DeColumn::Number{{TypedVec::U32{{7, 8, 9}}}}},
      {DeColumn::Number{{TypedVec::F32{{}}}}},
      {DeColumn::Number{{TypedVec::U8{{0, 255}}}}},
      {DeColumn::Number{{TypedVec::I16{{-32768}}}}},
      {DeColumn::Tensor{{2, 2}, {TypedVec::U16{{1, 2, 3, 4, 5, 6, 7, 8}}}}},
      {DeColumn::Bytes{{{}, {'a', 'b'}}}},
  };
  Bytes payload = wire::encode(DeStore{{5, 6, 7}, columns});
  std::vector<Field> f = fields(columns.size());
  auto r = AnnotatedDataStore::deserialize(payload, f);
  ASSERT_TRUE(r.ok()) << debug::to_string(r.error());
  EXPECT_EQ(r->timestamps, (std::vector<std::uint64_t>{5, 6, 7}));
  ASSERT_EQ(r->columns.size(), columns.size());
  for (std::size_t i = 0; i < columns.size(); ++i) {
    SCOPED_TRACE(i);
    // The expected value comes from converting a copy with into_column, so decoding is compared
    // with the in-memory conversion.
    Column expected = std::move(DeColumn(columns[i])).into_column().value();
    EXPECT_EQ(r->columns[i], expected);
  }
  EXPECT_EQ(std::get<Column::Bytes>(r->columns[9].value).items, (std::vector<Bytes>{{}, {'a', 'b'}}));
  // Eight U16 values over dims {2, 2} give 2 elements.
  EXPECT_EQ(std::get<Column::Tensor>(r->columns[8].value).tensor.n_elems(), 2u);
  EXPECT_EQ(failure(payload, columns.size()), "ok");  // read in place: the same values
}

TEST(DataBlock, KeepsTheFrameWithTheTimestampsAligned) {
  // URN lengths 1, 2, 3, 5 and 8 shift where the store starts inside the frame. The address 8
  // bytes into the store must still be a multiple of 8 each time.
  for (std::size_t urn_length : {1, 2, 3, 5, 8}) {
    SCOPED_TRACE(urn_length);
    const std::string urn = "urn:plovan.dev/module/d/" + std::string(urn_length, 'm');
    const Bytes store = wire::encode(DeStore{{5, 6}, {}});
    Update update{UpdateBody{UpdateBody::Data{DataUpdate{ModuleUrn{PlovanUrn{urn}}, store}}}};
    const Bytes frame = encode_update(update);
    auto block = DataBlock::from_frame(frame);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->urn.text(), urn);
    EXPECT_EQ(Bytes(block->store.begin(), block->store.end()), store);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block->store.data() + 8) % 8, 0u);
    // Not a data update, or not a whole one: decoded the ordinary way by the caller.
    EXPECT_FALSE(DataBlock::from_frame(Bytes(frame.begin(), frame.end() - 1)).has_value());
  }
  // A response update carries no store, so from_frame gives nothing.
  Update response{UpdateBody{UpdateBody::Response{Response{{1}, true, {ResponseBody::Empty{}}}}}};
  EXPECT_FALSE(DataBlock::from_frame(encode_update(response)).has_value());
}

TEST(Store, FilterKeepsChosenColumnsWithTheirPositions) {
  Bytes payload = store_of({{DeColumn::Number{{TypedVec::U8{{1}}}}},
                            {DeColumn::Number{{TypedVec::U8{{2}}}}},
                            {DeColumn::Number{{TypedVec::U8{{3}}}}}});
  std::vector<Field> f = fields(3);
  // The predicate sees each column's index and field. It keeps 0 and 2, so columns are compacted:
  // columns[1] holds the third column's value 3, while field_indices keeps the original positions.
  auto r = AnnotatedDataStore::deserialize_filter(payload, f,
                                                  [](std::size_t i, const Field& field) { return i != 1 && !field.name.empty(); });
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->field_indices, (std::vector<std::size_t>{0, 2}));
  EXPECT_EQ(r->columns[1], (Column{Column::Number{{TypedVec::U8{{3}}}}}));
}

TEST(Store, ColumnLengthsAreNotComparedWithTimestamps) {
  // Three timestamps against one value still pass, because column lengths are not checked against
  // the timestamp count.
  Bytes payload = wire::encode(DeStore{{1, 2, 3}, {{DeColumn::Number{{TypedVec::F64{{1.0}}}}}}});
  EXPECT_EQ(failure(payload, 1), "ok");
}

}  // namespace
}  // namespace plovan::talk
