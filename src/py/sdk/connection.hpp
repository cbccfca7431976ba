#pragma once
// A connection to the hub as Python describes it: the hub's URL and the six queues.
#include "py/bind/class.hpp"

#include <string>

namespace plovan::py {

// The runtime's threads each hold a copy; copies share the queue objects (one reference each,
// released by the deferred rule on threads without the GIL).
struct ConnectionValue {
  std::string url;
  Ref request_queue;
  Ref response_queue;
  Ref control_queue;
  Ref module_queue;
  Ref data_queue;
  Ref metadata_queue;
};

void debug_render(std::string& out, const ConnectionValue& v);

}  // namespace plovan::py

PLOVAN_DECLARE_CLASS(plovan::py::ConnectionValue)
