#pragma once
// What this system asks of the hub: requests with their method and body, subscriptions and
// metadata subscriptions. The hub's listings (Update responses) reuse the last two.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "talk/urn.hpp"
#include "talk/wire.hpp"

namespace plovan::talk {

// The request method; the order is the wire's variant order.
enum class Type : std::uint32_t {
  Leave,
  Attach,
  Detach,
  Subscribe,
  Unsubscribe,
  Join,
  VirtualSubscribe,
  ListSubscriptions,
  ListDevices,
  MetadataSubscribe,
  ListMetadata,
};
constexpr std::array<std::string_view, 11> wire_names(Type) {
  return {"Leave",     "Attach",           "Detach",           "Subscribe",   "Unsubscribe",  "Join",
          "VirtualSubscribe", "ListSubscriptions", "ListDevices", "MetadataSubscribe", "ListMetadata"};
}

// A subscription to some fields of a module at a rate; also what the hub lists back.
struct Subscription {
  ModuleUrn urn;
  std::uint32_t rate_us = 0;
  std::vector<FieldUrn> field_urns;
  bool pre_subscribe = false;

  static constexpr auto wire_layout() {
    return wire::record("Subscription", wire::field("urn", &Subscription::urn),
                        wire::field("rate_us", &Subscription::rate_us),
                        wire::field("field_urns", &Subscription::field_urns),
                        wire::field("pre_subscribe", &Subscription::pre_subscribe));
  }
};

// A subscription to a module's metadata; on the wire just the module URN.
struct MetadataSubscription {
  ModuleUrn urn;

  static constexpr auto wire_layout() {
    return wire::record("MetadataSubscription", wire::field("urn", &MetadataSubscription::urn));
  }
};

// The body of a request.
struct Body {
  struct Urn {
    PlovanUrn urn;
    static constexpr auto wire_layout() { return wire::tuple("Urn", &Urn::urn); }
  };
  struct Sub {
    Subscription sub;
    static constexpr auto wire_layout() { return wire::tuple("Sub", &Sub::sub); }
  };
  struct Meta {
    MetadataSubscription meta;
    static constexpr auto wire_layout() { return wire::tuple("Meta", &Meta::meta); }
  };
  struct Addendum {
    std::string text;
    static constexpr auto wire_layout() { return wire::tuple("Addendum", &Addendum::text); }
  };
  using Variant = std::variant<Urn, Sub, Meta, Addendum>;
  Variant value;
};

// One request to the hub; the hub echoes `request_id` in its response.
struct Request {
  std::vector<std::uint8_t> request_id;
  Type method = Type::Leave;
  std::optional<Body> body;

  static constexpr auto wire_layout() {
    return wire::record("Request", wire::field("request_id", &Request::request_id),
                        wire::field("method", &Request::method), wire::field("body", &Request::body));
  }
};

}  // namespace plovan::talk
