/*
 * Binds the generic wire codec to the two frame types, Update and ClientMessage, encoding and
 * decoding each through its wire layout.
 */
#include "talk/client_message.hpp"
#include "talk/update.hpp"

namespace plovan::talk {

Decoded<Update> decode_update(std::span<const std::uint8_t> frame) { return wire::decode<Update>(frame); }

std::vector<std::uint8_t> encode_update(const Update& update) { return wire::encode(update); }

std::vector<std::uint8_t> encode_client_message(const ClientMessage& message) { return wire::encode(message); }

Decoded<ClientMessage> decode_client_message(std::span<const std::uint8_t> frame) {
  return wire::decode<ClientMessage>(frame);
}

}  // namespace plovan::talk
