// Fuzzes the decoder of the hub's command answers: any bytes in a text frame must decode or fail
// cleanly, the same way through both entry points, and whatever decodes must render.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/debug.hpp"
#include "command/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  plovan::command::DecodeFailure failure;
  auto message = plovan::command::decode_server_message(payload, failure);
  auto again = plovan::command::decode_server_message(payload);
  if (message != again) __builtin_trap();
  if (message) {
    std::string out;
    plovan::debug::write(out, *message);
  } else {
    (void)failure.describe();
  }
  return 0;
}
