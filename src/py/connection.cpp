/*
 * Exposes ConnectionValue to Python as the Connection class: a URL plus six queue objects. The
 * ClassDef specialisation supplies the parameter names, the constructor, one getter per member,
 * repr and the list of members that hold Python references. debug_render lays the value out as a
 * named record of all seven fields.
 */
#include "py/connection.hpp"

#include "base/debug.hpp"

namespace plovan::py {

void debug_render(std::string& out, const ConnectionValue& v) {
  // Queues are rendered as debug::PyRef wrappers of their raw pointers, not through the Ref
  // objects themselves.
  auto ref = [](const Ref& r) { return debug::PyRef{r.get()}; };
  debug::Record(out, "Connection")
      .field("url", v.url)
      .field("request_queue", ref(v.request_queue))
      .field("response_queue", ref(v.response_queue))
      .field("control_queue", ref(v.control_queue))
      .field("module_queue", ref(v.module_queue))
      .field("data_queue", ref(v.data_queue))
      .field("metadata_queue", ref(v.metadata_queue))
      .finish();
}

template <>
struct ClassDef<ConnectionValue> {
  static constexpr const char* name = "Connection";
  // The names follow the order of construct's parameters, and the two must stay aligned.
  static constexpr std::array params{"url",         "request_queue", "response_queue", "control_queue",
                                     "module_queue", "data_queue",    "metadata_queue"};
  static ConnectionValue construct(std::string url, Ref request_queue, Ref response_queue, Ref control_queue,
                                   Ref module_queue, Ref data_queue, Ref metadata_queue) {
    return {std::move(url),          std::move(request_queue), std::move(response_queue), std::move(control_queue),
            std::move(module_queue), std::move(data_queue),    std::move(metadata_queue)};
  }
  static constexpr std::array getters{
      Getter<ConnectionValue>{"url", &attr<&ConnectionValue::url>},
      Getter<ConnectionValue>{"request_queue", &attr<&ConnectionValue::request_queue>},
      Getter<ConnectionValue>{"response_queue", &attr<&ConnectionValue::response_queue>},
      Getter<ConnectionValue>{"control_queue", &attr<&ConnectionValue::control_queue>},
      Getter<ConnectionValue>{"module_queue", &attr<&ConnectionValue::module_queue>},
      Getter<ConnectionValue>{"data_queue", &attr<&ConnectionValue::data_queue>},
      Getter<ConnectionValue>{"metadata_queue", &attr<&ConnectionValue::metadata_queue>},
  };
  static std::string repr(const ConnectionValue& v) { return debug::to_string(v); }
  // Every Ref member is listed here; url is a string that holds no Python reference, so it is left
  // out.
  static constexpr std::array refs{&ConnectionValue::request_queue, &ConnectionValue::response_queue,
                                   &ConnectionValue::control_queue, &ConnectionValue::module_queue,
                                   &ConnectionValue::data_queue,    &ConnectionValue::metadata_queue};
};

}  // namespace plovan::py

PLOVAN_DEFINE_CLASS(plovan::py::ConnectionValue)
