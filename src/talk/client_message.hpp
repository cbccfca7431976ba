#pragma once
// The one record a binary frame to the hub carries.
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "talk/codec.hpp"
#include "talk/request.hpp"
#include "talk/update.hpp"
#include "talk/wire.hpp"

namespace plovan::talk {

// A message to the hub; this system only sends requests.
struct ClientMessage {
  struct Request {
    talk::Request request;
    static constexpr auto wire_layout() { return wire::tuple("Request", &Request::request); }
  };
  struct Update {
    talk::Update update;
    static constexpr auto wire_layout() { return wire::tuple("Update", &Update::update); }
  };
  using Variant = std::variant<Request, Update>;
  Variant value;
};

// Encodes a message for one binary frame: exact size, one allocation.
std::vector<std::uint8_t> encode_client_message(const ClientMessage& message);
// Decodes a client message (the hub's side of the exchange; used by tests and tools).
Decoded<ClientMessage> decode_client_message(std::span<const std::uint8_t> frame);

}  // namespace plovan::talk
