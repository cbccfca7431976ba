#pragma once
// The session plugged into the hub's protocols: binary frames carry ClientMessage records out and
// Update records in; text frames carry caller-supplied JSON commands out and command answers in.
#include "command/decode.hpp"
#include "net/session.hpp"
#include "talk/client_message.hpp"
#include "talk/data_block.hpp"
#include "talk/update.hpp"

namespace plovan::net {

// A binary frame from the hub: a data update keeps its frame's bytes (its store is read in place);
// every other update is decoded into its record.
struct HubUpdate {
  std::variant<talk::Update, talk::DataBlock> value;
};

struct HubProtocol {
  using Record = talk::ClientMessage;
  using Update = HubUpdate;
  using Answer = command::ServerMessage;

  // A Leave request closes the session instead of going out.
  static bool is_leave(const Record& record) {
    const auto* request = std::get_if<talk::ClientMessage::Request>(&record.value);
    return request != nullptr && request->request.method == talk::Type::Leave;
  }
  static std::optional<std::vector<std::uint8_t>> encode(const Record& record) {
    return talk::encode_client_message(record);
  }
  static std::optional<Update> decode_update(std::span<const std::uint8_t> bytes) {
    if (auto data = talk::DataBlock::from_frame(bytes)) return Update{std::move(*data)};
    auto decoded = talk::decode_update(bytes);
    if (!decoded) return std::nullopt;
    return Update{std::move(decoded.value())};
  }
  static std::optional<Answer> decode_answer(std::string_view text) { return command::decode_server_message(text); }
  // An answer that does not decode but names its command: an Error answer to it saying why.
  static std::optional<Answer> failed_answer(std::string_view text) { return command::failed_answer(text); }
};

// An item going to the hub: a JSON command text or a ClientMessage record.
using WsMessage = WsMessageOf<HubProtocol>;
// An item received from the hub: a command answer or an Update.
using WsResponse = WsResponseOf<HubProtocol>;

}  // namespace plovan::net
