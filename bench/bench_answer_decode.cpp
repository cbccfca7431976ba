// Time per decode of two command answers: a laser pattern (27,648 numbers, about 100 KB, the
// largest answer the hub sends) and a single float.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "command/decode.hpp"

namespace {

constexpr const char* kId = "\"67e55044-10b1-426f-9247-bb680e5fe0c8\"";

std::string laser_pattern_answer() {
  std::string doc = std::string("{\"Response\":{\"id\":") + kId +
                    ",\"response_data\":{\"TovaskLaserPattern\":{\"pattern_configuration\":3,"
                    "\"pattern_length\":27648,\"laser_pattern\":[";
  unsigned x = 12345;
  for (int i = 0; i < 27648; ++i) {
    x = x * 1103515245u + 12345u;
    if (i) doc.push_back(',');
    doc.append(std::to_string((x >> 16) % 256));
  }
  doc.append("]}}}}");
  return doc;
}

std::string float_answer() {
  return std::string("{\"Response\":{\"id\":") + kId + ",\"response_data\":{\"Float\":1.5}}}";
}

// Decodes `doc` repeatedly for about half a second; prints the best of five rounds.
void measure(const char* name, const std::string& doc) {
  using Clock = std::chrono::steady_clock;
  if (!plovan::command::decode_server_message(doc)) {
    std::fprintf(stderr, "%s: the document does not decode\n", name);
    std::exit(1);
  }
  std::size_t per_round = 1;
  for (;;) {
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < per_round; ++i) plovan::command::decode_server_message(doc);
    if (Clock::now() - t0 > std::chrono::milliseconds(100)) break;
    per_round *= 2;
  }
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < per_round; ++i) plovan::command::decode_server_message(doc);
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / static_cast<double>(per_round);
    if (ns < best) best = ns;
  }
  double mb_per_s = static_cast<double>(doc.size()) / best * 1e3;
  std::printf("%-22s %8zu bytes %12.1f us/decode %9.1f MB/s\n", name, doc.size(), best / 1e3, mb_per_s);
}

}  // namespace

// With an argument, measures only the answer of that name.
int main(int argc, char** argv) {
  std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "TovaskLaserPattern") measure("TovaskLaserPattern", laser_pattern_answer());
  if (only.empty() || only == "Float") measure("Float", float_answer());
}
