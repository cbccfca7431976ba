// Decodes arbitrary bytes as a USB metadata message and builds the entries Python would get.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/debug.hpp"
#include "talk/usb_meta.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plovan::talk;
  auto msg = decode_usb_meta(std::span(data, size));
  if (!msg.ok()) {
    (void)plovan::debug::to_string(msg.error());
    return 0;
  }
  if (msg->additional) (void)msg->additional->to_map();
  auto again = decode_usb_meta(encode_usb_meta(*msg));
  if (!again.ok() || plovan::debug::to_string(*again) != plovan::debug::to_string(*msg)) std::abort();
  return 0;
}
