// Decoding a data update frame of about 64 KiB (the data store is an opaque byte sequence at this
// level) beside a plain memcpy of the same bytes, in the same run.
#include <cstring>
#include <vector>

#include "bench_util.hpp"
#include "talk/update.hpp"

int main() {
  using namespace plovan::talk;
  namespace b = plovan::bench;

  const std::string urn = "urn:plovan.dev/module/dev01/amp.raw";
  const std::size_t frame_target = 64 * 1024;
  std::vector<std::uint8_t> payload(frame_target - 4 - 8 - urn.size() - 8);
  for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<std::uint8_t>(i * 131);
  Update update{UpdateBody{UpdateBody::Data{DataUpdate{ModuleUrn{PlovanUrn{urn}}, payload}}}};
  const std::vector<std::uint8_t> frame = encode_update(update);

  std::vector<std::uint8_t> dest(frame.size());
  const std::size_t iterations = 20000;
  const int rounds = 7;

  double copy_s = b::best_seconds(iterations, rounds, [&] {
    std::memcpy(dest.data(), frame.data(), frame.size());
    b::do_not_optimize(dest.data());
  });
  double decode_s = b::best_seconds(iterations, rounds, [&] {
    auto decoded = decode_update(frame);
    b::do_not_optimize(decoded);
  });

  double copy_mbs = b::mb_per_s(frame.size(), copy_s);
  double decode_mbs = b::mb_per_s(frame.size(), decode_s);
  std::printf("frame: %zu bytes (data update, opaque store)\n", frame.size());
  std::printf("memcpy:        %9.1f MB/s  %8.2f us/frame\n", copy_mbs, copy_s * 1e6);
  std::printf("decode_update: %9.1f MB/s  %8.2f us/frame\n", decode_mbs, decode_s * 1e6);
  std::printf("decode / memcpy throughput: %.2f (goal >= 0.50)\n", decode_mbs / copy_mbs);
  return 0;
}
