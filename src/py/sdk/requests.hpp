#pragma once
// What Python builds to ask the hub: Request, Subscription, MetadataSubscription.
#include "py/bind/class.hpp"
#include "talk/client_message.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace plovan::py {

// A subscription to some fields of a module at a rate (microseconds).
struct SubscriptionValue {
  std::string urn;
  uint32_t rate_us = 0;
  std::vector<std::string> field_urns;
  bool pre_subscribe = false;
};

// A subscription to a module's metadata.
struct MetadataSubscriptionValue {
  std::string urn;
};

// A request as Python built it: nothing is validated until request_message. `method` is one of
// the nine wire methods Python may ask for (not Attach or Detach).
struct RequestValue {
  std::vector<uint8_t> request_id;
  talk::Type method = talk::Type::Leave;
  std::optional<std::string> urn;
  std::optional<SubscriptionValue> sub;
  std::optional<MetadataSubscriptionValue> meta;
};

// The wire request of `v`, its URNs checked: the body is built from `urn`, else `sub`, else
// `meta`, whatever the method. Raises ValueError naming the first bad URN.
talk::ClientMessage to_client_message(const RequestValue& v);

// Python's view of a subscription the hub listed.
SubscriptionValue subscription_value(const talk::Subscription& s);

void debug_render(std::string& out, const SubscriptionValue& v);
void debug_render(std::string& out, const MetadataSubscriptionValue& v);
void debug_render(std::string& out, const RequestValue& v);

}  // namespace plovan::py

PLOVAN_DECLARE_CLASS(plovan::py::SubscriptionValue)
PLOVAN_DECLARE_CLASS(plovan::py::MetadataSubscriptionValue)
PLOVAN_DECLARE_CLASS(plovan::py::RequestValue)
