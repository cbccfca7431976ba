/*
 * Turns what Python builds as Request, Subscription and MetadataSubscription into the wire request
 * the hub reads. Request's constructor checks only the method name, matched case-insensitively
 * against nine wire methods. URNs are checked later, when to_client_message builds the body, and
 * each failure raises ValueError carrying the offending text. subscription_value goes the other
 * way, making Python's Subscription from one the hub listed.
 */
#include "py/sdk/requests.hpp"

#include "base/ascii.hpp"
#include "base/debug.hpp"

namespace plovan::py {
namespace {

// The methods Request accepts (in any ASCII case); Attach and Detach are not among them.
constexpr std::pair<std::string_view, talk::Type> kMethods[] = {
    {"leave", talk::Type::Leave},
    {"subscribe", talk::Type::Subscribe},
    {"unsubscribe", talk::Type::Unsubscribe},
    {"join", talk::Type::Join},
    {"virtualsubscribe", talk::Type::VirtualSubscribe},
    {"listsubscriptions", talk::Type::ListSubscriptions},
    {"listdevices", talk::Type::ListDevices},
    {"metadatasubscribe", talk::Type::MetadataSubscribe},
    {"listmetadata", talk::Type::ListMetadata},
};

// The name Request.method reports (and its repr shows): the wire method's name.
std::string_view method_name(talk::Type t) { return talk::wire::name_of(t); }

constexpr const char* kInvalidUrn = "Invalid URN: ";
constexpr const char* kBadModuleUrn = "subscription urn {} not a valid module urn";
constexpr const char* kBadFieldUrn = "subscription field urn {} not a valid field urn";
constexpr const char* kBadMetadataUrn = "metadata subscription urn {} not a valid module urn";

// Raises ValueError with `format`, its {} replaced by `urn` as given.
[[noreturn]] void bad_urn(std::string_view format, std::string_view urn) {
  // Only the first {} is replaced, and each format here has exactly one. For example,
  // kBadModuleUrn with "abc" gives "subscription urn abc not a valid module urn".
  std::string text(format);
  text.replace(text.find("{}"), 2, urn);
  raise(PyExc_ValueError, text);
}

talk::ModuleUrn module_urn_or_raise(const std::string& text, const char* format) {
  // On a parse failure it raises with the caller's format, so the message tells whether a
  // subscription or a metadata subscription was bad.
  auto urn = talk::ModuleUrn::from_string(text);
  if (!urn) bad_urn(format, text);
  return std::move(*urn);
}

talk::Body body_of(const RequestValue& v) {
  // urn wins over sub, and sub over meta; the ones not used are neither checked nor sent.
  if (v.urn) {
    auto urn = talk::PlovanUrn::create(*v.urn);
    // The parse error's rendering follows the "Invalid URN: " prefix in the message.
    if (!urn) raise(PyExc_ValueError, kInvalidUrn + debug::to_string(urn.error()));
    return talk::Body{talk::Body::Urn{std::move(urn.value())}};
  }
  if (v.sub) {
    talk::Subscription sub;
    sub.urn = module_urn_or_raise(v.sub->urn, kBadModuleUrn);
    sub.rate_us = v.sub->rate_us;
    // Field URNs are checked in order and the first bad one raises, so later ones are never looked
    // at.
    for (const std::string& f : v.sub->field_urns) {
      auto field = talk::FieldUrn::from_string(f);
      if (!field) bad_urn(kBadFieldUrn, f);
      sub.field_urns.push_back(std::move(*field));
    }
    sub.pre_subscribe = v.sub->pre_subscribe;
    return talk::Body{talk::Body::Sub{std::move(sub)}};
  }
  // Reached only when meta is set, because to_client_message calls body_of only when at least one
  // of the three is present.
  return talk::Body{talk::Body::Meta{talk::MetadataSubscription{module_urn_or_raise(v.meta->urn, kBadMetadataUrn)}}};
}

talk::Type parse_method(const std::string& text) {
  for (const auto& [accepted, method] : kMethods) {
    // Uses an ASCII case-insensitive compare, so "Subscribe" and "SUBSCRIBE" both give
    // talk::Type::Subscribe.
    if (ascii::iequals(text, accepted)) return method;
  }
  // The message shows the rejected text in its debug rendering.
  raise(PyExc_ValueError, "Unknown method: " + debug::to_string(text));
}

}  // namespace

talk::ClientMessage to_client_message(const RequestValue& v) {
  talk::Request request;
  request.method = v.method;
  // With none of urn, sub and meta set, the body is left at its default.
  if (v.urn || v.sub || v.meta) request.body = body_of(v);
  request.request_id = v.request_id;
  return talk::ClientMessage{talk::ClientMessage::Request{std::move(request)}};
}

SubscriptionValue subscription_value(const talk::Subscription& s) {
  // field_urns starts empty and is filled below in the hub's order.
  SubscriptionValue out{std::string(s.urn.text()), s.rate_us, {}, s.pre_subscribe};
  out.field_urns.reserve(s.field_urns.size());
  for (const talk::FieldUrn& f : s.field_urns) out.field_urns.emplace_back(f.text());
  return out;
}

template <>
struct ClassDef<SubscriptionValue> {
  static constexpr const char* name = "Subscription";
  static constexpr std::array params{"urn", "rate_us", "field_urns", "pre_subscribe"};
  static SubscriptionValue construct(std::string urn, uint32_t rate_us, std::vector<std::string> field_urns,
                                     bool pre_subscribe) {
    return {std::move(urn), rate_us, std::move(field_urns), pre_subscribe};
  }
  static constexpr std::array members{
      member<&SubscriptionValue::urn>("urn"), member<&SubscriptionValue::rate_us>("rate_us"),
      member<&SubscriptionValue::field_urns>("field_urns"), shown<&SubscriptionValue::pre_subscribe>("pre_subscribe")};
  static constexpr bool debug_repr = true;
};

template <>
struct ClassDef<MetadataSubscriptionValue> {
  static constexpr const char* name = "MetadataSubscription";
  static constexpr std::array params{"urn"};
  static MetadataSubscriptionValue construct(std::string urn) { return {std::move(urn)}; }
  static constexpr std::array members{member<&MetadataSubscriptionValue::urn>("urn")};
  static constexpr bool debug_repr = true;
};

template <>
struct ClassDef<RequestValue> {
  static constexpr const char* name = "Request";
  static constexpr std::array params{"request_id", "method", "urn", "sub", "meta"};
  static RequestValue construct(std::vector<uint8_t> request_id, std::string method, std::optional<std::string> urn,
                                std::optional<SubscriptionValue> sub, std::optional<MetadataSubscriptionValue> meta) {
    // The method string is parsed here, so an unknown method fails when the Request is built,
    // while URNs wait for request_message.
    return {std::move(request_id), parse_method(method), std::move(urn), std::move(sub), std::move(meta)};
  }
  // method is reported as the wire method's name, not the text Python passed: "SUBSCRIBE" comes
  // back as the wire name of Subscribe.
  static constexpr std::array members{
      member<&RequestValue::request_id>("request_id"),
      Member<RequestValue>{"method", [](const RequestValue& v) { return to_py(method_name(v.method)); },
                           [](std::string& out, const RequestValue& v) { out.append(method_name(v.method)); }},
      member<&RequestValue::urn>("urn"), member<&RequestValue::sub>("sub"), shown<&RequestValue::meta>("meta")};
  static constexpr bool debug_repr = true;
};

void debug_render(std::string& out, const SubscriptionValue& v) { render_members(out, v); }
void debug_render(std::string& out, const MetadataSubscriptionValue& v) { render_members(out, v); }
void debug_render(std::string& out, const RequestValue& v) { render_members(out, v); }

}  // namespace plovan::py

PLOVAN_DEFINE_CLASS(plovan::py::SubscriptionValue)
PLOVAN_DEFINE_CLASS(plovan::py::MetadataSubscriptionValue)
PLOVAN_DEFINE_CLASS(plovan::py::RequestValue)
