// Decodes arbitrary bytes as a binary frame from the hub. A frame that decodes must encode back
// to bytes that decode to the same update.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/debug.hpp"
#include "talk/update.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plovan::talk;
  auto first = decode_update(std::span(data, size));
  if (!first.ok()) {
    (void)plovan::debug::to_string(first.error());
    return 0;
  }
  std::vector<std::uint8_t> bytes = encode_update(*first);
  if (bytes.size() > size || bytes.size() != wire::size_of(*first)) std::abort();
  auto second = decode_update(bytes);
  if (!second.ok()) std::abort();
  if (plovan::debug::to_string(*first) != plovan::debug::to_string(*second)) std::abort();
  return 0;
}
