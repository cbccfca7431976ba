// Reading a data store in place, as the response thread does (talk::StoreLayout::read: where each
// part lies, no value copied), for 8 Number columns of 4,096 float32 values and 4,096 timestamps
// and for 64 Bytes items, beside a plain memcpy of the same number of bytes, in the same run. The
// Number columns then go to NumPy (or to a stream's buffer) straight from the frame's bytes, so
// this and that one copy are the whole of decoding a data update.
#include <cstring>
#include <vector>

#include "bench_util.hpp"
#include "talk/store.hpp"

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + 4);
}
void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
  out.insert(out.end(), p, p + 8);
}

}  // namespace

int main() {
  namespace b = plovan::bench;

  constexpr std::size_t kSamples = 4096;
  constexpr std::size_t kColumns = 8;
  constexpr std::size_t kItems = 64;
  std::vector<std::uint8_t> numbers;
  put_u64(numbers, kSamples);
  for (std::size_t i = 0; i < kSamples; ++i) put_u64(numbers, 1'000'000 + i * 1000);
  put_u64(numbers, kColumns);
  for (std::size_t c = 0; c < kColumns; ++c) {
    put_u32(numbers, 0);  // Number
    put_u32(numbers, 5);  // F32
    put_u64(numbers, kSamples);
    for (std::size_t i = 0; i < kSamples; ++i) {
      const float v = static_cast<float>(c * kSamples + i) * 0.5f;
      const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
      numbers.insert(numbers.end(), p, p + 4);
    }
  }
  std::vector<std::uint8_t> items;
  put_u64(items, 1);
  put_u64(items, 1);
  put_u64(items, 1);
  put_u32(items, 2);  // Bytes
  put_u64(items, kItems);
  for (std::size_t i = 0; i < kItems; ++i) {
    put_u64(items, 16);
    items.insert(items.end(), 16, static_cast<std::uint8_t>(i));
  }

  const std::size_t iterations = 20000;
  const int rounds = 7;
  plovan::talk::StoreLayout layout;
  for (const auto& [name, payload, n_fields] :
       {std::tuple{"8 x 4096 float32", &numbers, kColumns}, std::tuple{"64 Bytes items", &items, std::size_t{1}}}) {
    std::vector<std::uint8_t> dest(payload->size());
    const double copy_s = b::best_seconds(iterations, rounds, [&] {
      std::memcpy(dest.data(), payload->data(), payload->size());
      b::do_not_optimize(dest.data());
    });
    const double read_s = b::best_seconds(iterations, rounds, [&] {
      const bool ok = layout.read(*payload, n_fields);
      b::do_not_optimize(ok);
      b::do_not_optimize(layout);
    });
    std::printf("%-17s %7zu bytes  memcpy %8.3f us  read in place %8.3f us  (%.3f x memcpy time)\n", name,
                payload->size(), copy_s * 1e6, read_s * 1e6, read_s / copy_s);
  }
  return 0;
}
