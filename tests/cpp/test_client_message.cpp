/*
 * Checks the byte layout of client messages against hand-built bytes, then decodes each message
 * back and compares it with the original. A message starts with a 4-byte little-endian variant
 * index: 0 for a request, 1 for an update. A request then holds its id as an 8-byte length plus
 * bytes, its method as a 4-byte index, and its body as an optional led by a tag byte.
 */
#include "talk/client_message.hpp"

#include <gtest/gtest.h>

#include "wire_bytes.hpp"

#include "base/debug.hpp"

namespace plovan::talk {
namespace {

using namespace test_bytes;


// Wraps a request in the request variant of ClientMessage, so each case need only give the id,
// method and body.
ClientMessage request(Bytes id, Type method, std::optional<Body> body) {
  return ClientMessage{ClientMessage::Request{Request{std::move(id), method, std::move(body)}}};
}

TEST(ClientMessage, ListDevicesIsEighteenBytes) {
  // 4 bytes of message variant, 8 of id length, the one id byte, 4 for method index 8 and the 0
  // tag of the absent body: 4+8+1+4+1 = 18.
  Bytes expected = {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0x31, 8, 0, 0, 0, 0};
  EXPECT_EQ(encode_client_message(request({0x31}, Type::ListDevices, std::nullopt)), expected);
}

TEST(ClientMessage, SubscribeLayout) {
  std::string module = "urn:plovan.dev/module/dev01/" + std::string(40 - 28, 'm');
  std::string field = "urn:plovan.dev/field/dev01/" + std::string(50 - 27, 'f');
  ASSERT_EQ(module.size(), 40u);
  ASSERT_EQ(field.size(), 50u);
  Subscription sub{ModuleUrn{PlovanUrn{module}}, 1000, {FieldUrn{PlovanUrn{field}}}, false};
  // After method index 3 and body tag 1 come the body variant 1 for Sub, the module text, the rate
  // 1000 as e8 03 00 00, a field count of 1, the field text and a false flag byte.
  Bytes expected = cat({{0, 0, 0, 0}, le(1, 8), {0x31}, {3, 0, 0, 0}, {1}, {1, 0, 0, 0}, text(module),
                        {0xe8, 3, 0, 0}, le(1, 8), text(field), {0}});
  EXPECT_EQ(encode_client_message(request({0x31}, Type::Subscribe, Body{Body::Sub{sub}})), expected);
}

TEST(ClientMessage, BodiesAndEdgeLayouts) {
  struct Case {
    const char* name;
    ClientMessage message;
    Bytes expected;
  };
  ModuleUrn m{PlovanUrn{"urn:plovan.dev/module/d/m"}};
  // Body variants take indexes 0 to 3 in the order Urn, Sub, Meta, Addendum; the update case
  // starts with message index 1 and ends with response body index 5 for an empty body.
  const Case cases[] = {
      {"empty_id", request({}, Type::Leave, std::nullopt), cat({{0, 0, 0, 0}, le(0, 8), {0, 0, 0, 0}, {0}})},
      {"urn_body", request({7}, Type::Join, Body{Body::Urn{PlovanUrn{"u"}}}),
       cat({{0, 0, 0, 0}, le(1, 8), {7}, {5, 0, 0, 0}, {1}, {0, 0, 0, 0}, text("u")})},
      {"meta_body", request({7}, Type::MetadataSubscribe, Body{Body::Meta{MetadataSubscription{m}}}),
       cat({{0, 0, 0, 0}, le(1, 8), {7}, {9, 0, 0, 0}, {1}, {2, 0, 0, 0}, text(std::string(m.text()))})},
      {"addendum_body", request({7}, Type::ListMetadata, Body{Body::Addendum{"x"}}),
       cat({{0, 0, 0, 0}, le(1, 8), {7}, {10, 0, 0, 0}, {1}, {3, 0, 0, 0}, text("x")})},
      {"sub_no_fields_max_rate", request({}, Type::Unsubscribe, Body{Body::Sub{Subscription{m, 0xffffffff, {}, true}}}),
       cat({{0, 0, 0, 0}, le(0, 8), {4, 0, 0, 0}, {1}, {1, 0, 0, 0}, text(std::string(m.text())),
            {0xff, 0xff, 0xff, 0xff}, le(0, 8), {1}})},
      {"update_variant",
       ClientMessage{ClientMessage::Update{Update{UpdateBody{UpdateBody::Response{Response{{1}, true, {ResponseBody::Empty{}}}}}}}},
       cat({{1, 0, 0, 0}, {0, 0, 0, 0}, le(1, 8), {1}, {1}, {5, 0, 0, 0}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes encoded = encode_client_message(c.message);
    EXPECT_EQ(encoded, c.expected);
    // size_of is checked against the real encoded length of each case, not against the expected
    // table.
    EXPECT_EQ(wire::size_of(c.message), encoded.size());
    auto decoded = decode_client_message(encoded);
    ASSERT_TRUE(decoded.ok()) << debug::to_string(decoded.error());
    EXPECT_EQ(*decoded, c.message);
  }
}

TEST(ClientMessage, EveryMethodRoundTripsByIndex) {
  for (std::uint32_t i = 0; i <= 10; ++i) {
    ClientMessage m = request({1, 2}, static_cast<Type>(i), std::nullopt);
    Bytes b = encode_client_message(m);
    // With a two-byte id the method index starts at offset 4 + 8 + 2 = 14; its first byte is i
    // because every index here fits in one byte.
    EXPECT_EQ(b[14], i);
    auto d = decode_client_message(b);
    ASSERT_TRUE(d.ok());
    EXPECT_EQ(*d, m);
  }
  Bytes bad = encode_client_message(request({}, Type::Leave, std::nullopt));
  // With an empty id the method index sits at offset 12; 11 is one past the last method, so
  // decoding must fail and name the bound 11.
  bad[12] = 11;
  auto d = decode_client_message(bad);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(debug::to_string(d.error()),
            "InvalidValue(\"invalid value: integer `11`, expected variant index 0 <= i < 11\")");
}

TEST(ClientMessage, DebugRendering) {
  EXPECT_EQ(debug::to_string(request({49}, Type::ListDevices, std::nullopt)),
            "Request(Request { request_id: [49], method: ListDevices, body: None })");
  Subscription sub{ModuleUrn{PlovanUrn{"m"}}, 1000, {FieldUrn{PlovanUrn{"f"}}}, false};
  EXPECT_EQ(debug::to_string(request({}, Type::Subscribe, Body{Body::Sub{sub}})),
            "Request(Request { request_id: [], method: Subscribe, body: Some(Sub(Subscription { urn: "
            "ModuleUrn(PlovanUrn(\"m\")), rate_us: 1000, field_urns: [FieldUrn(PlovanUrn(\"f\"))], pre_subscribe: "
            "false })) })");
  EXPECT_EQ(debug::to_string(Body{Body::Meta{MetadataSubscription{ModuleUrn{PlovanUrn{"m"}}}}}),
            "Meta(MetadataSubscription { urn: ModuleUrn(PlovanUrn(\"m\")) })");
  EXPECT_EQ(debug::to_string(Body{Body::Addendum{"a"}}), "Addendum(\"a\")");
}

}  // namespace
}  // namespace plovan::talk
