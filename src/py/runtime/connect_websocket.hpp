#pragma once
// connect_websocket: the connection runtime. Three detached threads joined by three channels move
// requests from Python's request queue to the session and everything the hub sends to Python's
// other queues.
#include "net/hub.hpp"
#include "py/bind/function.hpp"
#include "py/runtime/update_handler.hpp"
#include "py/sdk/connection.hpp"

namespace plovan::py {

// Decides what of one received item reaches Python: binary updates through update_handler (data
// updates through data_run_handler), command answers as a Response on the response queue. True
// stops the response loop.
bool response_handler(net::WsResponse item, const ConnectionValue& connection, ModuleFields& fields,
                      FieldStrings& strings, DataState& data);

inline constexpr const char* kConnectionCleared = "this Connection was cleared by the garbage collector";

// Starts a runtime for a Connection. Every call starts an independent one; runtimes started on
// the same Connection share its queue objects (each puts its own quit notices, each takes a None).
struct ConnectWebsocket {
  static constexpr const char* name = "connect_websocket";
  static constexpr const char* doc = "connect_websocket(connection)\n--\n\n";
  static constexpr std::array params{"connection"};
  static Ref call(Exclusive<ConnectionValue> connection);
};

}  // namespace plovan::py
