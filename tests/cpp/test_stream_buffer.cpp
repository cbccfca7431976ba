// The native stream buffer and router: the ring and what it drops, takes and copies, segments
// when the fields change, rejected updates, waits and wakeups, routing.
#include "stream/router.hpp"
#include "stream/sample_buffer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <atomic>
#include <csignal>

#if !defined(_WIN32)
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace plovan::stream {
namespace {

// One data update and the storage its pointers refer to.
struct Built {
  std::string module;
  std::vector<uint64_t> ts;
  std::vector<std::string> urns;
  std::vector<std::vector<uint8_t>> values;
  std::vector<std::vector<uint64_t>> dims;
  std::vector<std::vector<std::string>> texts;
  std::vector<std::vector<plovan_item_v1>> items;
  std::vector<plovan_column_v1> columns;
  plovan_update_v2 u{};

  template <class T>
  Built& number(std::string urn, std::vector<T> v, uint32_t type, std::vector<uint64_t> d = {}) {
    urns.push_back(std::move(urn));
    values.emplace_back(v.size() * sizeof(T));
    if (!v.empty()) std::memcpy(values.back().data(), v.data(), v.size() * sizeof(T));
    dims.push_back(std::move(d));
    texts.emplace_back();
    items.emplace_back();
    plovan_column_v1 c{};
    c.kind = dims.back().empty() ? PLOVAN_COLUMN_NUMBER : PLOVAN_COLUMN_TENSOR;
    c.value_type = type;
    c.n_values = v.size();
    c.rank = static_cast<uint32_t>(dims.back().size());
    columns.push_back(c);
    return *this;
  }
  Built& bytes(std::string urn, std::vector<std::string> t) {
    urns.push_back(std::move(urn));
    values.emplace_back();
    dims.emplace_back();
    texts.push_back(std::move(t));
    items.emplace_back();
    plovan_column_v1 c{};
    c.kind = PLOVAN_COLUMN_BYTES;
    c.n_items = texts.back().size();
    columns.push_back(c);
    return *this;
  }
  // Sets the pointers once every column is there (the vectors no longer move).
  const plovan_update_v2& done() {
    for (size_t i = 0; i < columns.size(); ++i) {
      columns[i].field_urn = urns[i].data();
      columns[i].field_urn_size = urns[i].size();
      columns[i].values = values[i].data();
      columns[i].dims = dims[i].data();
      for (const std::string& t : texts[i]) items[i].push_back({reinterpret_cast<const uint8_t*>(t.data()), t.size()});
      columns[i].items = items[i].data();
    }
    u.module_urn = module.data();
    u.module_urn_size = module.size();
    u.timestamps = reinterpret_cast<const uint8_t*>(ts.data());
    u.n_samples = ts.size();
    u.columns = columns.data();
    u.n_columns = columns.size();
    return u;
  }
};

// Samples first..first+n-1 of module `module`: field "x" as float32, twice the timestamp.
std::unique_ptr<Built> xs(uint64_t first, size_t n, std::string module = "m") {
  auto b = std::make_unique<Built>();
  b->module = std::move(module);
  std::vector<float> x;
  for (uint64_t t = first; t < first + n; ++t) {
    b->ts.push_back(t);
    x.push_back(2.0f * static_cast<float>(t));
  }
  b->number("x", x, PLOVAN_F32);
  b->done();
  return b;
}

std::vector<uint64_t> stamps(const Taken& t) { return {t.timestamp_data(), t.timestamp_data() + t.n}; }

std::vector<float> floats(const Taken& t, size_t column) {
  std::vector<float> out(t.n);
  if (t.n) std::memcpy(out.data(), t.column_data(column), t.n * sizeof(float));
  return out;
}

void append(SampleBuffer& buf, const Built& b, int64_t received_ns = 0) {
  plovan_update_v2 u = b.u;
  u.received_ns = received_ns;
  buf.append(std::span<const plovan_update_v2>(&u, 1));
}

struct DropCase {
  size_t capacity;
  std::vector<size_t> sizes;
  std::vector<uint64_t> kept;
  uint64_t dropped;
};

class OldestGoFirst : public ::testing::TestWithParam<DropCase> {};

TEST_P(OldestGoFirst, KeepsTheNewestAndCountsTheRest) {
  const DropCase& c = GetParam();
  SampleBuffer buf(c.capacity);
  uint64_t first = 0;
  for (size_t n : c.sizes) {
    append(buf, *xs(first, n));
    first += n;
  }
  EXPECT_EQ(buf.dropped(), c.dropped);
  EXPECT_EQ(buf.size(), c.kept.size());
  Taken t = buf.take(SIZE_MAX);
  EXPECT_EQ(stamps(t), c.kept);
  std::vector<float> doubled;
  for (uint64_t k : c.kept) doubled.push_back(2.0f * static_cast<float>(k));
  EXPECT_EQ(floats(t, 0), doubled);
  EXPECT_EQ(buf.size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Table, OldestGoFirst,
                         ::testing::Values(DropCase{10, {3, 3}, {0, 1, 2, 3, 4, 5}, 0},
                                           DropCase{5, {3, 3}, {1, 2, 3, 4, 5}, 1},
                                           DropCase{5, {2, 2, 7}, {6, 7, 8, 9, 10}, 6},
                                           DropCase{1, {4}, {3}, 3},
                                           DropCase{4, {3, 3, 3, 3, 3}, {11, 12, 13, 14}, 11},
                                           DropCase{3, {10}, {7, 8, 9}, 7}));

TEST(SampleBuffer, TakesAtMostAndWrapsAroundTheRing) {
  // Against a model: a deque that keeps at most the capacity, dropping from the front.
  SampleBuffer buf(200);
  std::deque<uint64_t> model;
  uint64_t dropped = 0;
  for (uint64_t first = 0; first < 3000; first += 10) {
    append(buf, *xs(first, 10));
    for (uint64_t t = first; t < first + 10; ++t) model.push_back(t);
    while (model.size() > 200) {
      model.pop_front();
      ++dropped;
    }
    const size_t want = (first / 10) % 3 == 0 ? 25 : 1;
    Taken t = buf.take(want);
    std::vector<uint64_t> expected(model.begin(), model.begin() + std::min(want, model.size()));
    model.erase(model.begin(), model.begin() + expected.size());
    ASSERT_EQ(stamps(t), expected);
    ASSERT_EQ(buf.size(), model.size());
  }
  EXPECT_EQ(buf.dropped(), dropped);
  EXPECT_GT(dropped, 0u);
}

TEST(SampleBuffer, LatestCopiesWithoutConsuming) {
  SampleBuffer buf(100);
  append(buf, *xs(0, 3));
  append(buf, *xs(3, 3));
  EXPECT_EQ(stamps(buf.latest(4)), (std::vector<uint64_t>{2, 3, 4, 5}));
  EXPECT_EQ(buf.latest(0).n, 0u);
  EXPECT_EQ(buf.latest(50).n, 6u);
  EXPECT_EQ(buf.size(), 6u);
  EXPECT_EQ(stamps(buf.take(4)), (std::vector<uint64_t>{0, 1, 2, 3}));
}

TEST(SampleBuffer, AChangeOfFieldsStartsASegment) {
  SampleBuffer buf(100);
  append(buf, *xs(0, 2));
  Built ints;
  ints.ts = {2, 3};
  ints.number<int32_t>("x", {4, 6}, PLOVAN_I32);
  ints.done();
  append(buf, ints);
  Built more;
  more.ts = {4, 5};
  more.number<float>("x", {8, 10}, PLOVAN_F32).bytes("b", {"a", ""});
  more.done();
  append(buf, more);
  EXPECT_EQ(stamps(buf.latest(10)), (std::vector<uint64_t>{4, 5}));
  Taken a = buf.take(SIZE_MAX), b = buf.take(SIZE_MAX), c = buf.take(SIZE_MAX);
  EXPECT_EQ(stamps(a), (std::vector<uint64_t>{0, 1}));
  EXPECT_EQ(b.schema->columns[0].type, PLOVAN_I32);
  ASSERT_EQ(c.schema->columns.size(), 2u);
  EXPECT_EQ(c.bytes[1], (std::vector<std::string>{"a", ""}));
  EXPECT_EQ(buf.take(SIZE_MAX).n, 0u);
  // Dropping reaches across segments, oldest first.
  SampleBuffer small(3);
  append(small, *xs(0, 2));
  append(small, more);
  EXPECT_EQ(small.dropped(), 1u);
  EXPECT_EQ(stamps(small.take(SIZE_MAX)), (std::vector<uint64_t>{1}));
  EXPECT_EQ(stamps(small.take(SIZE_MAX)), (std::vector<uint64_t>{4, 5}));
}

TEST(SampleBuffer, TensorsKeepTheirSamplesSideBySide) {
  SampleBuffer buf(3);
  for (uint64_t first = 0; first < 6; first += 2) {
    Built b;
    b.ts = {first, first + 1};
    std::vector<uint16_t> v;
    for (uint64_t t = first; t < first + 2; ++t) {
      for (uint16_t k = 0; k < 6; ++k) v.push_back(static_cast<uint16_t>(t * 10 + k));
    }
    b.number("t", v, PLOVAN_U16, {2, 3});
    b.done();
    append(buf, b);
  }
  Taken t = buf.take(SIZE_MAX);
  ASSERT_EQ(t.n, 3u);
  EXPECT_EQ(t.schema->columns[0].sample_bytes, 12u);
  const auto* v = reinterpret_cast<const uint16_t*>(t.column_data(0));
  for (size_t s = 0; s < 3; ++s) {
    for (size_t k = 0; k < 6; ++k) EXPECT_EQ(v[s * 6 + k], (s + 3) * 10 + k);
  }
}

// Samples first..first+n-1 with a float32 Number (the timestamp), a uint16 Tensor of 2x3
// (timestamp * 10 + k) and a float64 Number (minus the timestamp): 8 values a sample.
std::unique_ptr<Built> mixed(uint64_t first, size_t n) {
  auto b = std::make_unique<Built>();
  b->module = "m";
  std::vector<float> x;
  std::vector<uint16_t> t;
  std::vector<double> d;
  for (uint64_t s = first; s < first + n; ++s) {
    b->ts.push_back(s);
    x.push_back(static_cast<float>(s));
    for (uint16_t k = 0; k < 6; ++k) t.push_back(static_cast<uint16_t>(s * 10 + k));
    d.push_back(-static_cast<double>(s));
  }
  b->number("x", x, PLOVAN_F32).number("t", t, PLOVAN_U16, {2, 3}).number("d", d, PLOVAN_F64);
  b->done();
  return b;
}

// Samples first..first+n-1 with `width` float32 Number fields, field c of sample s = s * 100 + c.
std::unique_ptr<Built> channels(uint64_t first, size_t n, size_t width) {
  auto b = std::make_unique<Built>();
  b->module = "m";
  std::vector<std::vector<float>> cols(width);
  for (uint64_t s = first; s < first + n; ++s) {
    b->ts.push_back(s);
    for (size_t c = 0; c < width; ++c) cols[c].push_back(static_cast<float>(s * 100 + c));
  }
  for (size_t c = 0; c < width; ++c) b->number("c" + std::to_string(c), cols[c], PLOVAN_F32);
  b->done();
  return b;
}

TEST(SampleBuffer, TakesRowsOfFieldsOfTheRowsOwnTypeAsATransposition) {
  // widths around the blocks of columns, runs around the tiles of rows, a ring that wraps
  for (size_t width : {1, 7, 8, 11, 16, 21}) {
    SCOPED_TRACE(width);
    SampleBuffer buf(45);
    append(buf, *channels(0, 30, width));
    append(buf, *channels(30, 30, width));  // 60 into 45 places: samples 15..59, wrapped
    std::vector<float> out((64 + 1) * width, -1.0f);
    std::vector<uint64_t> ts(64);
    const uint64_t segment = buf.take_rows(0, out.data(), 64, width, RowFormat::F32, ts.data()).segment;
    Rows got = buf.take_rows(segment, out.data(), 64, width, RowFormat::F32, ts.data());
    ASSERT_EQ(got.n, 45u);
    for (size_t i = 0; i < 45; ++i) {
      EXPECT_EQ(ts[i], i + 15);
      for (size_t c = 0; c < width; ++c) ASSERT_EQ(out[i * width + c], static_cast<float>((i + 15) * 100 + c)) << i;
    }
    EXPECT_EQ(out[45 * width], -1.0f);  // nothing past the rows taken
    // the same fields into rows of another type go value by value, converted
    append(buf, *channels(60, 3, width));
    std::vector<double> wide(3 * width);
    ASSERT_EQ(buf.take_rows(segment, wide.data(), 3, width, RowFormat::F64, ts.data()).n, 3u);
    EXPECT_EQ(wide[2 * width + width - 1], static_cast<double>(62 * 100 + width - 1));
  }
}

TEST(SampleBuffer, TakesRowsOfEverySampleSideBySide) {
  SampleBuffer buf(50);
  append(buf, *mixed(0, 30));
  append(buf, *mixed(30, 30));  // 60 into 50 places: the ring wraps
  std::vector<double> out(64 * 8, -1.0);
  std::vector<uint64_t> ts(64);
  Rows r = buf.take_rows(0, out.data(), 64, 8, RowFormat::F64, ts.data());
  ASSERT_EQ(r.n, 0u);  // another run than asked for: nothing taken
  ASSERT_NE(r.segment, 0u);
  EXPECT_EQ(buf.size(), 50u);
  EXPECT_EQ(buf.take_rows(r.segment, out.data(), 64, 7, RowFormat::F64, ts.data()).segment, 0u);  // not 7 a sample
  Rows got = buf.take_rows(r.segment, out.data(), 64, 8, RowFormat::F64, ts.data());
  ASSERT_EQ(got.n, 50u);
  EXPECT_EQ(got.segment, r.segment);
  for (size_t i = 0; i < 50; ++i) {
    const double s = static_cast<double>(i + 10);
    EXPECT_EQ(ts[i], i + 10);
    EXPECT_EQ(out[i * 8], s);
    for (size_t k = 0; k < 6; ++k) EXPECT_EQ(out[i * 8 + 1 + k], s * 10 + static_cast<double>(k));
    EXPECT_EQ(out[i * 8 + 7], -s);
  }
  EXPECT_EQ(out[50 * 8], -1.0);
  EXPECT_EQ(buf.size(), 0u);
  // more updates of the same fields go on in the same segment, into other formats too
  append(buf, *mixed(60, 3));
  std::vector<int32_t> ints(2 * 8);
  Rows next = buf.take_rows(r.segment, ints.data(), 2, 8, RowFormat::I32, ts.data());
  ASSERT_EQ(next.n, 2u);
  EXPECT_EQ(next.segment, r.segment);
  EXPECT_EQ(ints[8 + 2], 611);
  EXPECT_EQ(ints[8 + 7], -61);
  buf.close();
  EXPECT_FALSE(buf.take_rows(next.segment, ints.data(), 2, 8, RowFormat::I32, ts.data()).ended);
  EXPECT_EQ(buf.take_rows(next.segment, ints.data(), 2, 8, RowFormat::I32, ts.data()).n, 0u);
  EXPECT_TRUE(buf.take_rows(next.segment, ints.data(), 2, 8, RowFormat::I32, ts.data()).ended);
  // Bytes fields are not taken as rows
  SampleBuffer marks(10);
  Built b;
  b.ts = {1};
  b.number<float>("x", {1.0f}, PLOVAN_F32).bytes("b", {"a"});
  b.done();
  append(marks, b);
  Rows m = marks.take_rows(0, out.data(), 4, 1, RowFormat::F64, ts.data());
  EXPECT_EQ(marks.take_rows(m.segment, out.data(), 4, 1, RowFormat::F64, ts.data()).segment, 0u);
  EXPECT_EQ(marks.size(), 1u);
}

TEST(SampleBuffer, RejectsUpdatesWhoseColumnsDoNotMatchTheirTimestamps) {
  struct Case {
    const char* what;
    std::unique_ptr<Built> b;
  };
  std::vector<Case> cases;
  {
    auto b = std::make_unique<Built>();
    b->ts = {1, 2};
    b->number<float>("x", {1, 2, 3}, PLOVAN_F32).done();
    cases.push_back({"too many values", std::move(b)});
  }
  {
    auto b = std::make_unique<Built>();
    b->ts = {1, 2};
    b->bytes("b", {"a"}).done();
    cases.push_back({"too few items", std::move(b)});
  }
  {
    auto b = std::make_unique<Built>();
    b->ts = {1};
    b->number<float>("t", {1, 2, 3}, PLOVAN_F32, {2}).done();
    cases.push_back({"a tensor's values not a multiple", std::move(b)});
  }
  {
    auto b = std::make_unique<Built>();
    b->ts = {1};
    b->number<uint8_t>("t", {1}, PLOVAN_U8, {1, 1, 1, 1, 1, 1}).done();
    cases.push_back({"too many dimensions", std::move(b)});
  }
  {
    auto b = std::make_unique<Built>();
    b->ts = {1};
    b->number<uint8_t>("x", {1}, 9).done();
    cases.push_back({"an unknown value type", std::move(b)});
  }
  for (const Case& c : cases) {
    SampleBuffer buf(10);
    append(buf, *c.b);
    EXPECT_EQ(buf.rejected(), 1u) << c.what;
    EXPECT_EQ(buf.size(), 0u) << c.what;
  }
  SampleBuffer buf(10);
  append(buf, *xs(0, 0));
  EXPECT_EQ(buf.rejected(), 0u);  // an update without samples is simply empty
}

TEST(SampleBuffer, ShrinkingDropsTheOldest) {
  SampleBuffer buf(100);
  append(buf, *xs(0, 10));
  buf.set_capacity(4);
  EXPECT_EQ(buf.dropped(), 6u);
  EXPECT_EQ(stamps(buf.take(SIZE_MAX)), (std::vector<uint64_t>{6, 7, 8, 9}));
  append(buf, *xs(10, 10));
  EXPECT_EQ(stamps(buf.take(SIZE_MAX)), (std::vector<uint64_t>{16, 17, 18, 19}));
}

TEST(SampleBuffer, WaitWakesOnAppendAndOnClose) {
  SampleBuffer buf(10);
  EXPECT_FALSE(buf.wait(std::chrono::milliseconds(10)));
  std::thread feeder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    append(buf, *xs(0, 1));
  });
  EXPECT_TRUE(buf.wait(std::chrono::seconds(5)));
  feeder.join();
  EXPECT_EQ(buf.take(SIZE_MAX).n, 1u);
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    buf.close();
  });
  EXPECT_TRUE(buf.wait(std::nullopt));
  closer.join();
  Taken end = buf.take(SIZE_MAX);
  EXPECT_TRUE(end.ended);
  append(buf, *xs(1, 1));  // after close: not kept
  EXPECT_EQ(buf.size(), 0u);
}

TEST(SampleBuffer, TheDescriptorBecomesReadableOnceArmed) {
  SampleBuffer buf(10);
  const int fd = buf.wakeup_fd();
  ASSERT_GE(fd, 0);
  auto readable = [fd] { return plovan::platform::wait_readable(fd, 0); };
  append(buf, *xs(0, 1));
  EXPECT_FALSE(readable());  // not armed: the feeding side makes no system call
  EXPECT_FALSE(buf.arm());   // a sample is there
  buf.take(SIZE_MAX);
  EXPECT_TRUE(buf.arm());
  append(buf, *xs(1, 1));
  EXPECT_TRUE(readable());
  buf.clear_wakeup();
  EXPECT_FALSE(readable());
  buf.take(SIZE_MAX);
  EXPECT_TRUE(buf.arm());
  buf.close();
  EXPECT_TRUE(readable());
}

// A wait for more samples than one update brings ends once they are all there, or when the buffer
// is full (its capacity, or samples dropped for room while it waited): more cannot gather.
TEST(SampleBuffer, AWaitForSeveralSamplesEndsWhenTheyAreThereOrTheBufferIsFull) {
  SampleBuffer buf(100);
  append(buf, *xs(0, 3));
  EXPECT_FALSE(buf.wait(std::chrono::milliseconds(10), 5));
  std::thread feeder([&] {
    for (uint64_t t = 3; t < 7; ++t) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      append(buf, *xs(t, 1));
    }
  });
  EXPECT_TRUE(buf.wait(std::chrono::seconds(5), 6));
  EXPECT_GE(buf.size(), 6u);
  feeder.join();

  SampleBuffer small(4);
  append(small, *xs(0, 4));
  EXPECT_TRUE(small.wait(std::chrono::milliseconds(0), 1000));  // full: holds its capacity

  // bounded in bytes before its capacity: a drop while it waits ends the wait (the filler goes on
  // until the wait is over: it may have begun dropping before the wait began)
  SampleBuffer bytes(1000, 4096);
  append(bytes, *xs(0, 1));
  std::atomic<bool> waited{false};
  std::thread filler([&] {
    for (uint64_t t = 1; !waited && t < 1'000'000; ++t) append(bytes, *xs(t, 1));
  });
  EXPECT_TRUE(bytes.wait(std::chrono::seconds(5), 1000));
  waited = true;
  filler.join();
  EXPECT_GT(bytes.dropped(), 0u);
  EXPECT_LT(bytes.size(), 1000u);
}

TEST(SampleBuffer, TheDescriptorArmedForSeveralSamplesBecomesReadableOnceTheyAreThere) {
  SampleBuffer buf(10);
  const int fd = buf.wakeup_fd();
  ASSERT_GE(fd, 0);
  auto readable = [fd] { return plovan::platform::wait_readable(fd, 0); };
  append(buf, *xs(0, 1));
  EXPECT_FALSE(buf.arm(1));
  EXPECT_TRUE(buf.arm(3));
  append(buf, *xs(1, 1));
  EXPECT_FALSE(readable());  // 2 of 3
  append(buf, *xs(2, 1));
  EXPECT_TRUE(readable());
  buf.clear_wakeup();
  EXPECT_FALSE(buf.arm(3));
  // two callers: the smallest count fires it
  buf.take(SIZE_MAX);
  EXPECT_TRUE(buf.arm(5));
  EXPECT_TRUE(buf.arm(2));
  append(buf, *xs(3, 1));
  EXPECT_FALSE(readable());
  append(buf, *xs(4, 1));
  EXPECT_TRUE(readable());
  buf.clear_wakeup();
  // more than it can hold: readable once it is full
  buf.take(SIZE_MAX);
  EXPECT_TRUE(buf.arm(1000));
  append(buf, *xs(5, 9));
  EXPECT_FALSE(readable());
  append(buf, *xs(14, 1));
  EXPECT_TRUE(readable());
}

// An update of n samples from `first` with `fields` Number fields of `type` (float32 or int32),
// and optionally a Bytes field of items of `item_size` bytes.
std::unique_ptr<Built> wide(uint64_t first, size_t n, size_t fields, uint32_t type = PLOVAN_F32,
                            size_t item_size = 0) {
  auto b = std::make_unique<Built>();
  b->module = "m";
  for (uint64_t t = first; t < first + n; ++t) b->ts.push_back(t);
  for (size_t f = 0; f < fields; ++f) {
    if (type == PLOVAN_F32) {
      b->number("urn:plovan.dev/field/buf/f" + std::to_string(f), std::vector<float>(n, 1.0f), type);
    } else {
      b->number("urn:plovan.dev/field/buf/f" + std::to_string(f), std::vector<int32_t>(n, 1), type);
    }
  }
  if (item_size > 0) b->bytes("urn:plovan.dev/field/buf/b", std::vector<std::string>(n, std::string(item_size, 'x')));
  b->done();
  return b;
}

struct BytesCase {
  const char* what;
  size_t capacity;
  size_t max_bytes;
  size_t fields;
  size_t per_update;  // samples per update
  size_t updates;
  bool alternate;     // float32 and int32 fields by turns: a new segment per update
  size_t item_size;   // a Bytes field's items, 0: none
  size_t kept;        // how many samples stay at the end; 0: as many as fit (checked in bytes)
};

class BoundedInBytes : public ::testing::TestWithParam<BytesCase> {};

// Whatever comes, the buffer stays within max_bytes (or holds the newest sample alone), keeps the
// newest samples without a gap and counts every other one as dropped.
TEST_P(BoundedInBytes, KeepsTheNewestThatFit) {
  const BytesCase& c = GetParam();
  SampleBuffer buf(c.capacity, c.max_bytes);
  uint64_t first = 0;
  for (size_t i = 0; i < c.updates; ++i) {
    const uint32_t type = c.alternate && i % 2 ? PLOVAN_I32 : PLOVAN_F32;
    append(buf, *wide(first, c.per_update, c.fields, type, c.item_size));
    first += c.per_update;
    ASSERT_TRUE(buf.bytes() <= c.max_bytes || buf.size() == 1) << c.what << " after update " << i;
  }
  EXPECT_EQ(buf.size() + buf.dropped(), first) << c.what;
  if (c.kept) {
    EXPECT_EQ(buf.size(), c.kept) << c.what;
  }
  EXPECT_GT(buf.size(), 0u) << c.what;
  std::vector<uint64_t> kept;
  for (Taken t = buf.take(SIZE_MAX); t.n > 0; t = buf.take(SIZE_MAX)) {
    const auto ts = stamps(t);
    kept.insert(kept.end(), ts.begin(), ts.end());
  }
  ASSERT_EQ(kept.size(), first - buf.dropped()) << c.what;
  for (size_t i = 0; i < kept.size(); ++i) ASSERT_EQ(kept[i], buf.dropped() + i) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Table, BoundedInBytes,
    ::testing::Values(
        // A hub that declares a period of 1 us: a capacity of 10 s is 10 M samples of 32 fields.
        BytesCase{"1 us x 32 fields", 10'000'000, 1 << 20, 32, 500, 100, false, 0, 0},
        BytesCase{"1 us x 32 fields, one sample each", 10'000'000, 1 << 20, 32, 1, 20'000, false, 0, 0},
        BytesCase{"alternating types at the limit", 100'000, 1 << 20, 4, 1, 30'000, true, 0, 0},
        BytesCase{"alternating types in bulk", 100'000, 1 << 20, 4, 300, 100, true, 0, 0},
        BytesCase{"items count with their contents", 100'000, 64 << 10, 1, 3, 300, false, 1000, 0},
        BytesCase{"items alternating", 100'000, 64 << 10, 1, 1, 300, true, 1000, 0},
        BytesCase{"the capacity first", 100, 1 << 20, 4, 7, 50, false, 0, 100},
        BytesCase{"max_bytes under one sample: the newest alone", 1000, 1, 4, 3, 10, false, 0, 1},
        BytesCase{"an item over max_bytes: the newest alone", 1000, 4096, 1, 2, 10, true, 10'000, 1}));

#if defined(__GLIBC__)
size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  return m.uordblks + m.hblkhd;
}

// The memory of `n` one-sample updates of 4 fields in one buffer, every update of other value
// types than the one before (a new segment each) or all alike.
size_t heap_of(size_t n, bool alternate) {
  std::vector<std::unique_ptr<Built>> updates;
  for (size_t i = 0; i < n; ++i) updates.push_back(wide(i, 1, 4, alternate && i % 2 ? PLOVAN_I32 : PLOVAN_F32));
  const size_t before = heap_in_use();
  SampleBuffer buf(n, size_t{1} << 30);
  for (const auto& u : updates) append(buf, *u);
  EXPECT_EQ(buf.size(), n);
  return heap_in_use() - before;
}
#endif

TEST(SampleBuffer, AChangeOfFieldsCostsAConstant) {
#if !defined(__GLIBC__)
  GTEST_SKIP() << "needs glibc's mallinfo2 (the allocator's count of the memory in use)";
#else
  const size_t n = 20'000;
  const size_t steady = heap_of(n, false);
  const size_t alternating = heap_of(n, true);
  if (steady == 0) GTEST_SKIP() << "the allocator does not report its use";
  // A segment of one sample: the sample, its record and one block (~100 bytes), not a ring sized
  // ahead nor a description of its own.
  EXPECT_LT(alternating, steady + n * 160) << "steady " << steady << " alternating " << alternating;
#endif
}

TEST(SampleBuffer, LoweringMaxBytesDropsTheOldest) {
  SampleBuffer buf(100'000, 1 << 20);
  for (uint64_t first = 0; first < 10'000; first += 100) append(buf, *wide(first, 100, 4));
  EXPECT_EQ(buf.size(), 10'000u);
  EXPECT_EQ(buf.max_bytes(), size_t{1} << 20);
  buf.set_max_bytes(64 << 10);
  EXPECT_LE(buf.bytes(), size_t{64} << 10);
  EXPECT_EQ(buf.size() + buf.dropped(), 10'000u);
  EXPECT_GT(buf.dropped(), 7'000u);
  Taken t = buf.take(SIZE_MAX);
  ASSERT_GT(t.n, 0u);
  EXPECT_EQ(stamps(t).back(), 9'999u);
  EXPECT_EQ(stamps(t).front(), buf.dropped());
  buf.set_max_bytes(0);  // as 1: the newest sample only, once one comes
  EXPECT_EQ(buf.max_bytes(), 1u);
  append(buf, *wide(10'000, 5, 4));
  EXPECT_EQ(stamps(buf.take(SIZE_MAX)), (std::vector<uint64_t>{10'004}));
  EXPECT_EQ(SampleBuffer(10).max_bytes(), kDefaultMaxBytes);
}

TEST(SampleBuffer, AllMemoryIsGivenBackWhenTaken) {
  SampleBuffer buf(100'000, 1 << 20);
  for (uint64_t i = 0; i < 1000; ++i) append(buf, *wide(i, 1, 2, i % 2 ? PLOVAN_I32 : PLOVAN_F32, i % 3 ? 0 : 40));
  EXPECT_GT(buf.bytes(), 1000u * 100);
  while (buf.take(SIZE_MAX).n > 0) {
  }
  // What stays is the last segment's ring (and no items), ready for more of the same.
  EXPECT_LT(buf.bytes(), 1000u);
}

TEST(SampleBuffer, NotesWhenEachKeptUpdateArrived) {
  SampleBuffer buf(10);
  Arrivals none = buf.arrivals();
  EXPECT_TRUE(none.received_s.empty() && none.newest.empty() && none.samples.empty());
  append(buf, *xs(0, 3), 1'500'000'000);
  append(buf, *xs(3, 0), 1'600'000'000);  // no samples: nothing to note
  Built bad;
  bad.ts = {1, 2};
  bad.number<float>("x", {1}, PLOVAN_F32).done();
  append(buf, bad, 1'700'000'000);  // rejected: not noted
  Built unordered;
  unordered.ts = {9, 30, 7};
  unordered.number<float>("x", {1, 2, 3}, PLOVAN_F32).done();
  append(buf, unordered, 2'000'000'001);
  append(buf, *xs(100, 25), 3'000'000'000);  // larger than the buffer: all its samples counted
  Arrivals a = buf.arrivals();
  EXPECT_EQ(a.received_s, (std::vector<double>{1.5, 2.000000001, 3.0}));
  EXPECT_EQ(a.newest, (std::vector<uint64_t>{2, 30, 124}));
  EXPECT_EQ(a.samples, (std::vector<uint64_t>{3, 3, 25}));
  EXPECT_TRUE(buf.arrivals().newest.empty());  // taken: the next look starts afresh
  buf.close();
  append(buf, *xs(200, 1), 4'000'000'000);
  EXPECT_TRUE(buf.arrivals().newest.empty());
}

TEST(SampleBuffer, TheArrivalRingKeepsTheNewest) {
  SampleBuffer buf(4);
  const size_t n = kArrivalSlots + 1000;
  for (size_t i = 0; i < n; ++i) append(buf, *xs(i, 1), static_cast<int64_t>(i) * 1000);
  Arrivals a = buf.arrivals();
  ASSERT_EQ(a.newest.size(), kArrivalSlots);
  for (size_t k = 0; k < kArrivalSlots; ++k) {
    const uint64_t i = n - kArrivalSlots + k;
    ASSERT_EQ(a.newest[k], i);
    ASSERT_EQ(a.received_s[k], static_cast<double>(i * 1000) * 1e-9);
    ASSERT_EQ(a.samples[k], 1u);
  }
  append(buf, *xs(n, 2), 7);
  a = buf.arrivals();
  EXPECT_EQ(a.newest, (std::vector<uint64_t>{n + 1}));
}

#if !defined(_WIN32)
// What a child process forked while the parent's threads wait on and feed the buffers sees: every
// buffer and the router closed and empty at once, none of their locks touched (a lock held at the
// fork would hang the child: it ends by SIGALRM then), buffers made in the child working.
int check_in_forked_child(std::shared_ptr<SampleBuffer>& waited, std::shared_ptr<SampleBuffer>& fed, Router& router) {
  ::alarm(10);
  int failures = 0;
  auto check = [&](bool ok, int bit) { failures |= ok ? 0 : bit; };
  for (SampleBuffer* b : {waited.get(), fed.get()}) {
    check(b->forked() && b->closed() && b->size() == 0 && b->bytes() == 0, 1);
    Taken t = b->take(SIZE_MAX);
    check(t.n == 0 && t.ended && b->latest(3).n == 0, 2);
    check(b->wait(std::nullopt) && !b->arm() && b->arrivals().newest.empty(), 4);
    b->clear_wakeup();
    const int fd = b->wakeup_fd();
    check(fd >= 0 && plovan::platform::wait_readable(fd, 0) && b->wakeup_fd() == fd, 8);
    append(*b, *xs(100, 1));
    b->close();
    b->set_capacity(1);
    b->set_max_bytes(1);
    check(b->size() == 0 && b->capacity() > 1, 16);
  }
  check(router.forked() && router.closed(), 32);
  auto late = std::make_shared<SampleBuffer>(10);
  router.add("late", late);
  check(!late->forked() && late->closed(), 64);
  SampleBuffer fresh(10);
  append(fresh, *xs(0, 2));
  check(fresh.size() == 2 && fresh.wait(std::chrono::nanoseconds(0)) && !fresh.closed(), 128);
  waited.reset();  // a parent thread was waiting on its condition variable
  fed.reset();
  return failures;
}

#endif

TEST(SampleBuffer, IsClosedAndEmptyInAForkedChild) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows has no fork(): no object is ever a copy in a child process";
#else
  auto waited = std::make_shared<SampleBuffer>(10);
  auto fed = std::make_shared<SampleBuffer>(1000);
  Router router;
  router.add("m", fed);
  std::atomic<bool> stop{false};
  std::thread waiter([&] {
    while (!stop) waited->wait(std::chrono::milliseconds(20));
  });
  std::thread feeder([&] {
    auto u = xs(0, 50, "m");
    while (!stop) router.append(std::span<const plovan_update_v2>(&u->u, 1));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(check_in_forked_child(waited, fed, router));
  stop = true;
  waiter.join();
  feeder.join();
  ASSERT_GT(pid, 0);
  int status = 0;
  pid_t done = 0;
  for (int i = 0; i < 1500 && (done = ::waitpid(pid, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (done == 0) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "the child hung or crashed: status " << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits)";
  // The parent's buffers and router are as they were.
  EXPECT_FALSE(fed->forked() || fed->closed() || router.closed());
  EXPECT_GT(fed->size(), 0u);
  EXPECT_FALSE(waited->wait(std::chrono::milliseconds(1)));
#endif
}

TEST(Router, RoutesByModuleCountsTheRestAndClosesEveryBuffer) {
  Router router;
  auto a = std::make_shared<SampleBuffer>(100);
  auto b = std::make_shared<SampleBuffer>(100);
  router.add("a", a);
  router.add("b", b);
  std::vector<std::unique_ptr<Built>> built;
  built.push_back(xs(0, 1, "a"));
  built.push_back(xs(1, 2, "a"));
  built.push_back(xs(0, 1, "c"));
  built.push_back(xs(5, 1, "b"));
  built.push_back(xs(3, 1, "a"));
  std::vector<plovan_update_v2> run;
  for (auto& u : built) run.push_back(u->u);
  router.append(run);
  EXPECT_EQ(stamps(a->take(SIZE_MAX)), (std::vector<uint64_t>{0, 1, 2, 3}));
  EXPECT_EQ(stamps(b->take(SIZE_MAX)), (std::vector<uint64_t>{5}));
  EXPECT_EQ(router.unrouted(), 1u);
  SampleBuffer other(1);
  router.remove("a", &other);  // not a's buffer: still routed
  router.append(std::span<const plovan_update_v2>(&built[0]->u, 1));
  EXPECT_EQ(a->size(), 1u);
  router.remove("a", a.get());
  router.append(std::span<const plovan_update_v2>(&built[0]->u, 1));
  EXPECT_EQ(router.unrouted(), 2u);
  router.close();
  EXPECT_TRUE(b->closed());
  EXPECT_FALSE(a->closed());  // no longer the router's
  auto late = std::make_shared<SampleBuffer>(1);
  router.add("d", late);
  EXPECT_TRUE(late->closed());
}

// A stand-in for the runtime's driver: a drive delivers the updates it was given through the
// router on the calling thread, one per step, until the waiter's buffer is ready or the deadline
// passes; it declines when told to.
struct FakeDriver {
  Router* router = nullptr;
  std::mutex mutex;
  std::deque<std::unique_ptr<Built>> to_deliver;
  std::atomic<bool> decline{false};
  std::atomic<int> drives{0};
  std::atomic<int> wakes{0};
  std::thread::id delivered_on;

  static int drive(void* context, int64_t deadline_ns, int (*ready)(void*), void* arg) {
    auto* self = static_cast<FakeDriver*>(context);
    ++self->drives;
    if (self->decline) return PLOVAN_DRIVE_DECLINED;
    for (;;) {
      if (ready(arg) != 0) return PLOVAN_DRIVE_READY;
      {
        std::lock_guard lock(self->mutex);
        if (!self->to_deliver.empty()) {
          self->router->append(std::span<const plovan_update_v2>(&self->to_deliver.front()->u, 1));
          self->to_deliver.pop_front();
          self->delivered_on = std::this_thread::get_id();
          continue;
        }
      }
      const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch()).count();
      if (deadline_ns >= 0 && now >= deadline_ns) return PLOVAN_DRIVE_TIMEOUT;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  static void wake(void* context) { ++static_cast<FakeDriver*>(context)->wakes; }
};

TEST(Router, AWaiterRunsTheConnectionUntilItsSamplesComeThenWaitsAsBeforeWhenDeclinedOrEnded) {
  using namespace std::chrono_literals;
  Router router;
  FakeDriver fake;
  fake.router = &router;
  auto buffer = std::make_shared<SampleBuffer>(100);
  router.add("m", buffer);
  router.drive_with(plovan_driver_v1{&fake, &FakeDriver::drive, &FakeDriver::wake});  // reaches buffers added before
  // delivered on the waiting thread: another module's update first, then its own
  {
    std::lock_guard lock(fake.mutex);
    fake.to_deliver.push_back(xs(100, 1, "other"));
    fake.to_deliver.push_back(xs(1, 2));
  }
  EXPECT_TRUE(buffer->wait(5s));
  EXPECT_EQ(fake.delivered_on, std::this_thread::get_id());
  EXPECT_EQ(stamps(buffer->take(10)), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(router.unrouted(), 1u);
  // nothing comes: the drive ends at the wait's deadline
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(buffer->wait(30ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  // a wait with no time left looks: it drives with a deadline already past, which reads what is
  // there (the driver's one step here) and waits for nothing
  {
    std::lock_guard lock(fake.mutex);
    fake.to_deliver.push_back(xs(3, 1));
  }
  EXPECT_TRUE(buffer->wait(0ns));
  EXPECT_EQ(stamps(buffer->take(10)), (std::vector<uint64_t>{3}));
  const int before_look = fake.drives;
  EXPECT_FALSE(buffer->wait(0ns));
  EXPECT_EQ(fake.drives.load(), before_look + 1);
  // closing the buffer tells the drive to look
  std::thread closer([&] {
    std::this_thread::sleep_for(20ms);
    buffer->close();
  });
  EXPECT_TRUE(buffer->wait(5s));
  closer.join();
  EXPECT_GE(fake.wakes.load(), 1);
  // declined: the waiter sleeps until another thread hands its samples over
  auto second = std::make_shared<SampleBuffer>(100);
  router.add("n", second);
  fake.decline = true;
  auto update = xs(7, 1, "n");
  std::thread feeder([&] {
    std::this_thread::sleep_for(20ms);
    router.append(std::span<const plovan_update_v2>(&update->u, 1));
  });
  EXPECT_TRUE(second->wait(5s));
  feeder.join();
  EXPECT_EQ(stamps(second->take(10)), (std::vector<uint64_t>{7}));
  // once the connection has ended no drive begins
  fake.decline = false;
  router.ended(PLOVAN_END_HUB, "gone");
  const int drives = fake.drives;
  EXPECT_FALSE(second->wait(10ms));
  EXPECT_EQ(fake.drives.load(), drives);
}

}  // namespace
}  // namespace plovan::stream
