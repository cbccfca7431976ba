#pragma once
// ClientMessage: what Python puts into the request queue, made by request_message (a request
// record) or text_message (a JSON command text).
#include "net/hub.hpp"
#include "py/bind/function.hpp"
#include "py/sdk/requests.hpp"

namespace plovan::py {

struct ClientMessageValue {
  net::WsMessage msg;
};

void debug_render(std::string& out, const ClientMessageValue& v);

struct RequestMessage {
  static constexpr const char* name = "request_message";
  static constexpr const char* doc = "request_message(msg)\n--\n\n";
  static constexpr std::array params{"msg"};
  static Ref call(Shared<RequestValue> msg);
};

struct TextMessage {
  static constexpr const char* name = "text_message";
  static constexpr const char* doc = "text_message(msg)\n--\n\n";
  static constexpr std::array params{"msg"};
  static Ref call(std::string msg);
};

}  // namespace plovan::py

PLOVAN_DECLARE_CLASS(plovan::py::ClientMessageValue)
