/*
 * Wraps Python requests and command texts as ClientMessage objects holding a WebSocket message.
 * request_message encodes a Request into a binary frame, and text_message sends its string as a
 * text frame. The repr names which of the two kinds the message holds.
 */
#include "py/sdk/client_message.hpp"

#include "base/debug.hpp"

namespace plovan::py {

void debug_render(std::string& out, const ClientMessageValue& v) {
  std::string msg;
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, net::WsMessage::Text>) {
          debug::tuple(msg, "Text", m.text);
        } else {
          debug::tuple(msg, "Binary", m.record);
        }
      },
      v.msg.value);
  debug::Record(out, "ClientMessage").field("msg", debug::Bare{msg}).finish();
}

template <>
struct ClassDef<ClientMessageValue> {
  static constexpr const char* name = "ClientMessage";
  static constexpr bool debug_repr = true;
};

Ref RequestMessage::call(Shared<RequestValue> msg) {
  // to_client_message checks the request's URNs, so a bad URN raises ValueError here and no
  // ClientMessage is made.
  net::WsMessage ws{net::WsMessage::Binary{to_client_message(*msg)}};
  return make_instance(ClientMessageValue{std::move(ws)});
}

Ref TextMessage::call(std::string msg) {
  return make_instance(ClientMessageValue{net::WsMessage{net::WsMessage::Text{std::move(msg)}}});
}

}  // namespace plovan::py

PLOVAN_DEFINE_CLASS(plovan::py::ClientMessageValue)
