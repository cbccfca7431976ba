#pragma once
// connect_websocket: the connection runtime. Three detached threads joined by three channels move
// requests from Python's request queue to the session and everything the hub sends to Python's
// other queues.
#include "py/bind/function.hpp"
#include "py/sdk/connection.hpp"

namespace plovan::py {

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
