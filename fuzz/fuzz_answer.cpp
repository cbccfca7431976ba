// Fuzzes the decoder of the hub's command answers: any bytes in a text frame must decode or fail
// cleanly, the same way through both entry points, and whatever decodes must render. An answer that
// fails may still name its command: then it becomes an Error answer saying why, never otherwise.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/debug.hpp"
#include "command/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view payload(reinterpret_cast<const char*>(data), size);
  plovan::command::DecodeFailure failure;
  auto message = plovan::command::decode_server_message(payload, failure);
  auto again = plovan::command::decode_server_message(payload);
  if (message != again) __builtin_trap();
  auto failed = plovan::command::failed_answer(payload);
  if (message) {
    if (failed) __builtin_trap();
    std::string out;
    plovan::debug::write(out, *message);
  } else {
    (void)failure.describe();
    if (failed) {
      const auto* error = std::get_if<plovan::command::answer::Error>(&*failed);
      if (error == nullptr || error->value.msg.rfind(plovan::command::kUnreadableAnswer, 0) != 0) __builtin_trap();
    }
  }
  return 0;
}
