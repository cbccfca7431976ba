// Decoding a data store of 8 Number columns of 4,096 float32 values and 4,096 timestamps, beside a
// plain memcpy of the same number of bytes, in the same run. The store's numeric buffers later go
// to NumPy without a copy, so decoding is most of the work of a data update.
//
// Two heap states are measured. By default glibc hands the freed store (160 KiB, above its trim
// threshold) back to the kernel, so every decode writes into fresh pages and pays the page faults.
// With trimming switched off the heap stays warm, as in a process that keeps data arrays alive.
#include <malloc.h>

#include <cstring>
#include <vector>

#include "bench_util.hpp"
#include "talk/store.hpp"

int main() {
  using namespace plovan::talk;
  namespace b = plovan::bench;

  constexpr std::size_t kSamples = 4096;
  constexpr std::size_t kColumns = 8;
  DeStore wire_store;
  for (std::size_t i = 0; i < kSamples; ++i) wire_store.timestamps.push_back(1'000'000 + i * 1000);
  std::vector<Field> fields;
  for (std::size_t c = 0; c < kColumns; ++c) {
    std::vector<float> values(kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) values[i] = static_cast<float>(c * kSamples + i) * 0.5f;
    wire_store.columns.push_back(DeColumn{DeColumn::Number{TypedVec{TypedVec::F32{std::move(values)}}}});
    fields.push_back(Field{FieldUrn{PlovanUrn{"urn:plovan.dev/field/dev01/amp/ch" + std::to_string(c)}}, "ch", "V",
                           TransportType{TransportType::Number{Dtype::Float}}});
  }
  const std::vector<std::uint8_t> payload = wire::encode(wire_store);
  // The bytes the store's buffers hold: what any decoder must at least copy once.
  const std::size_t value_bytes = kSamples * 8 + kColumns * kSamples * 4;

  std::vector<std::uint8_t> dest(payload.size());
  const std::size_t iterations = 5000;
  const int rounds = 7;

  double copy_s = b::best_seconds(iterations, rounds, [&] {
    std::memcpy(dest.data(), payload.data(), payload.size());
    b::do_not_optimize(dest.data());
  });
  auto decode = [&] {
    auto store = AnnotatedDataStore::deserialize(payload, fields);
    b::do_not_optimize(store);
  };
  double fresh_s = b::best_seconds(iterations, rounds, decode);
  mallopt(M_TRIM_THRESHOLD, 256 << 20);
  mallopt(M_MMAP_THRESHOLD, 256 << 20);
  double warm_s = b::best_seconds(iterations, rounds, decode);

  std::printf("payload: %zu bytes (%zu timestamps, %zu Number columns of %zu float32; %zu value bytes)\n",
              payload.size(), kSamples, kColumns, kSamples, value_bytes);
  std::printf("memcpy:                    %9.1f MB/s  %8.2f us/store\n", b::mb_per_s(payload.size(), copy_s),
              copy_s * 1e6);
  std::printf("deserialize, fresh pages:  %9.1f MB/s  %8.2f us/store  (%.2f x memcpy time)\n",
              b::mb_per_s(payload.size(), fresh_s), fresh_s * 1e6, fresh_s / copy_s);
  std::printf("deserialize, warm heap:    %9.1f MB/s  %8.2f us/store  (%.2f x memcpy time)\n",
              b::mb_per_s(payload.size(), warm_s), warm_s * 1e6, warm_s / copy_s);
  std::printf("budget for decode plus NumPy conversion: <= 2.00 x memcpy time\n");
  return 0;
}
