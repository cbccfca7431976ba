/*
 * Exposes ConnectionValue to Python as the Connection class. Its constructor takes the URL and six
 * queue objects in a fixed order, each becomes a same-named attribute, and the repr renders those
 * members.
 */
#include "py/sdk/connection.hpp"

#include "base/debug.hpp"

namespace plovan::py {

template <>
struct ClassDef<ConnectionValue> {
  static constexpr const char* name = "Connection";
  // This order is the order of positional arguments to Connection(...), and construct's parameters
  // follow it one for one.
  static constexpr std::array params{"url",         "request_queue", "response_queue", "control_queue",
                                     "module_queue", "data_queue",    "metadata_queue"};
  static ConnectionValue construct(std::string url, Ref request_queue, Ref response_queue, Ref control_queue,
                                   Ref module_queue, Ref data_queue, Ref metadata_queue) {
    return {std::move(url),          std::move(request_queue), std::move(response_queue), std::move(control_queue),
            std::move(module_queue), std::move(data_queue),    std::move(metadata_queue)};
  }
  static constexpr std::array members{member<&ConnectionValue::url>("url"),
                                      member<&ConnectionValue::request_queue>("request_queue"),
                                      member<&ConnectionValue::response_queue>("response_queue"),
                                      member<&ConnectionValue::control_queue>("control_queue"),
                                      member<&ConnectionValue::module_queue>("module_queue"),
                                      member<&ConnectionValue::data_queue>("data_queue"),
                                      member<&ConnectionValue::metadata_queue>("metadata_queue")};
  static constexpr bool debug_repr = true;
  // Lists the six queue fields, the members that hold Python references; url is a plain string and
  // is not among them.
  static constexpr std::array refs{&ConnectionValue::request_queue, &ConnectionValue::response_queue,
                                   &ConnectionValue::control_queue, &ConnectionValue::module_queue,
                                   &ConnectionValue::data_queue,    &ConnectionValue::metadata_queue};
};

// The repr is rendered from the same member list that defines the attributes.
void debug_render(std::string& out, const ConnectionValue& v) { render_members(out, v); }

}  // namespace plovan::py

PLOVAN_DEFINE_CLASS(plovan::py::ConnectionValue)
