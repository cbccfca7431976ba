#pragma once
// What the hub answers: Response, for hub responses and for device command answers.
#include "py/sdk/requests.hpp"

#include <string>
#include <utility>
#include <vector>

namespace plovan::py {

// Listed subscriptions, devices or metadata subscriptions: key -> subscriptions, in the order the
// keys were first given, each key once.
struct SubsMap {
  std::vector<std::pair<std::string, std::vector<SubscriptionValue>>> entries;

  // Sets `key` to `subs`, replacing an earlier value in its place.
  void set(std::string key, std::vector<SubscriptionValue> subs);
};

// An answer to a request or a device command. `response_data` is the converted command result
// (a Python object shared with every reader), absent for hub responses.
struct ResponseValue {
  std::vector<uint8_t> request_id;
  bool success = false;
  std::optional<std::string> urn;
  std::optional<std::string> failure_reason;
  std::optional<SubsMap> subs;
  Ref response_data;
};

void debug_render(std::string& out, const SubsMap& v);
void debug_render(std::string& out, const ResponseValue& v);

template <>
struct Convert<SubsMap> {
  static SubsMap from(PyObject* obj);
  static Ref to(const SubsMap& v);
};

}  // namespace plovan::py

PLOVAN_DECLARE_CLASS(plovan::py::ResponseValue)
