// Taking a stream buffer's samples as rows (SampleBuffer::take_rows, what the LSL relay pushes):
// 256 float32 Number fields, 100 samples a take (10 ms at 10 kHz), into float32 rows, and the
// same fields into float64 rows (a conversion on the way); beside them a plain memcpy of the
// same bytes, in the same run. Each take follows an append of the same samples, timed apart.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "stream/sample_buffer.hpp"

namespace {

using plovan::stream::RowFormat;
using plovan::stream::SampleBuffer;

// 256 × 100 = 25,600 values a take, 102,400 bytes as float32.
constexpr std::size_t kChannels = 256;
constexpr std::size_t kSamples = 100;

// u holds raw pointers into the other members, so a copy of Update would still point into the
// original's storage.
struct Update {
  std::vector<std::string> urns;
  std::vector<std::vector<float>> values;
  std::vector<std::uint64_t> ts;
  std::vector<plovan_column_v1> columns;
  plovan_update_v2 u{};

  Update() {
    for (std::size_t c = 0; c < kChannels; ++c) {
      urns.push_back("urn:f/" + std::to_string(c));
      values.emplace_back(kSamples);
      // Channel c, sample i holds c × 100 + i, e.g. channel 2 sample 5 holds 205; every value is
      // below 25,600 and so exact in float32 and float64, which the check in main relies on.
      for (std::size_t i = 0; i < kSamples; ++i) values.back()[i] = static_cast<float>(c * kSamples + i);
    }
    for (std::size_t i = 0; i < kSamples; ++i) ts.push_back(1000 + i);
    // Pointers are taken only after urns is complete: short names live inside the string objects,
    // which a later reallocation of urns would move.
    for (std::size_t c = 0; c < kChannels; ++c) {
      plovan_column_v1 col{};
      col.field_urn = urns[c].data();
      col.field_urn_size = urns[c].size();
      col.kind = PLOVAN_COLUMN_NUMBER;
      col.value_type = PLOVAN_F32;
      col.values = reinterpret_cast<const std::uint8_t*>(values[c].data());
      col.n_values = kSamples;
      columns.push_back(col);
    }
    u.module_urn = "m";
    u.module_urn_size = 1;
    u.timestamps = reinterpret_cast<const std::uint8_t*>(ts.data());
    u.n_samples = kSamples;
    u.columns = columns.data();
    u.n_columns = columns.size();
  }
};

template <class To>
double take_ns(SampleBuffer& buf, const Update& up, RowFormat format, std::vector<To>& rows) {
  // The first take passes segment 0 and keeps the segment it returns; every later take passes it
  // back, and the second untimed take warms the path.
  std::vector<std::uint64_t> ts(kSamples);
  std::uint64_t segment = 0;
  buf.append({&up.u, 1});
  segment = buf.take_rows(0, rows.data(), kSamples, kChannels, format, ts.data()).segment;
  buf.take_rows(segment, rows.data(), kSamples, kChannels, format, ts.data());
  double best = 1e30;
  for (int round = 0; round < 7; ++round) {
    double total = 0;
    for (int k = 0; k < 200; ++k) {
      // The append stays outside the timer; with room for 400 samples, each 100-sample append
      // follows a take of the previous one.
      buf.append({&up.u, 1});
      const auto t0 = std::chrono::steady_clock::now();
      const auto r = buf.take_rows(segment, rows.data(), kSamples, kChannels, format, ts.data());
      total += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count();
      plovan::bench::do_not_optimize(r.n);
      plovan::bench::do_not_optimize(rows[kChannels * kSamples - 1]);
    }
    // The best round's mean over its 200 takes, in nanoseconds per take.
    best = std::min(best, total / 200);
  }
  return best;
}

}  // namespace

int main() {
  Update up;
  // One buffer serves both formats, so the float64 takes follow the float32 ones on the same
  // segment.
  SampleBuffer buf(4 * kSamples);
  std::vector<float> f32(kChannels * kSamples);
  std::vector<double> f64(kChannels * kSamples);
  const double a = take_ns(buf, up, RowFormat::F32, f32);
  const double b = take_ns(buf, up, RowFormat::F64, f64);
  for (std::size_t i = 0; i < kSamples; ++i) {
    for (std::size_t c = 0; c < kChannels; ++c) {
      // Rows are sample-major: row 1, channel 3 sits at index 1 × 256 + 3 = 259 and must hold 3 ×
      // 100 + 1 = 301.
      if (f32[i * kChannels + c] != up.values[c][i] || f64[i * kChannels + c] != up.values[c][i]) {
        std::fprintf(stderr, "row %zu channel %zu is wrong\n", i, c);
        return 1;
      }
    }
  }
  std::vector<float> flat(kChannels * kSamples);
  // A memcpy of the same 102,400 bytes as the baseline, scaled from seconds to nanoseconds.
  const double copy = plovan::bench::best_seconds(2000, 7, [&] {
    std::memcpy(flat.data(), f32.data(), flat.size() * sizeof(float));
    plovan::bench::do_not_optimize(flat[0]);
  }) * 1e9;
  // 25,600 values, the divisor for the cost per value.
  const double values = kChannels * kSamples;
  std::printf("take_rows %zu float32 fields x %zu samples: into float32 rows %.0f ns (%.2f ns a value), "
              "into float64 rows %.0f ns (%.2f ns a value); memcpy of the same bytes %.0f ns\n",
              kChannels, kSamples, a, a / values, b, b / values, copy);
  return 0;
}
