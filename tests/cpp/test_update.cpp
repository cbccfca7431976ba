/*
 * Tests the binary encoding of updates. Every kind of update and every response body is encoded,
 * decoded and compared, and the malformed frames must each yield one exact error text. The helpers
 * media, field and update shorten how values are built. samples feeds one value per variant to the
 * round-trip test. The test_bytes helpers le, text and cat build little-endian frames by hand,
 * which fixes the byte layout independently of the encoder.
 */
#include "talk/update.hpp"

#include <gtest/gtest.h>

#include "wire_bytes.hpp"

#include "base/debug.hpp"

namespace plovan::talk {
namespace {

using namespace test_bytes;


// value() assumes the text parses; it is only given fixed media types that are known to be well
// formed.
MediaType media(std::string_view text) { return MediaType::parse(text).value(); }

// The fixed texts "name" and "V" are the ones TensorFieldLayout expects right after the URN text.
Field field(std::string urn, TransportType t) { return Field{FieldUrn{PlovanUrn{std::move(urn)}}, "name", "V", t}; }

Update update(UpdateBody::Variant body) { return Update{UpdateBody{std::move(body)}}; }

const ModuleUrn kModule{PlovanUrn{"urn:plovan.dev/module/dev01/amp"}};
// kMeta is reused by the module sample, the metadata sample and the debug test, so the expected
// renderings there depend on these exact values.
const MetadataUpdate kMeta{kModule, media("application/json; charset=utf-8"), {0, 255}};

// One update of every kind and every response body, to round-trip.
std::vector<std::pair<const char*, Update>> samples() {
  // This subscription appears twice in one list, so duplicate entries must survive a round trip
  // unchanged.
  Subscription sub{kModule, 1000, {FieldUrn{PlovanUrn{"urn:plovan.dev/field/dev01/amp/x"}}}, true};
  // The samples include an empty request id, a failed status, and a module whose metadata is
  // either absent or an empty vector; these two must stay distinct on the wire.
  std::vector<std::pair<const char*, Update>> out = {
      {"response_urn", update(UpdateBody::Response{{{49}, true, {ResponseBody::Urn{PlovanUrn{"urn:x"}}}}})},
      {"response_subs",
       update(UpdateBody::Response{{{}, true, {ResponseBody::ListSubscriptions{{{"a", {sub, sub}}, {"b", {}}}}}}})},
      {"response_devices", update(UpdateBody::Response{{{1}, true, {ResponseBody::ListDevices{{"d1", "d2"}}}}})},
      {"response_metadata",
       update(UpdateBody::Response{{{1}, true, {ResponseBody::ListMetadata{{MetadataSubscription{kModule}}}}}})},
      {"response_reason", update(UpdateBody::Response{{{1}, false, {ResponseBody::Reason{"no"}}}})},
      {"response_empty", update(UpdateBody::Response{{{1}, true, {ResponseBody::Empty{}}}})},
      {"module",
       update(UpdateBody::Module{
           {DeviceUrn{PlovanUrn{"urn:plovan.dev/device/dev01"}},
            {Module{kModule, 500,
                    {field("f1", {TransportType::Bytes{}}), field("f2", {TransportType::Number{Dtype::Double}}),
                     field("f3", {TransportType::Tensor{Dtype::Float, {2, 3}}})}}},
            std::vector<MetadataUpdate>{kMeta}}})},
      {"module_no_metadata", update(UpdateBody::Module{{DeviceUrn{PlovanUrn{"d"}}, {}, std::nullopt}})},
      {"module_empty_metadata", update(UpdateBody::Module{{DeviceUrn{PlovanUrn{"d"}}, {}, std::vector<MetadataUpdate>{}}})},
      {"metadata", update(UpdateBody::Metadata{kMeta})},
      {"data", update(UpdateBody::Data{{kModule, {1, 2, 3}}})},
      {"plugin", update(UpdateBody::Plugin{{kModule, "{\"k\": 1}", {field("p", {TransportType::Bytes{}})}}})},
  };
  return out;
}

TEST(Update, EveryKindRoundTrips) {
  for (const auto& [name, u] : samples()) {
    SCOPED_TRACE(name);
    Bytes b = encode_update(u);
    // wire::size_of must agree byte for byte with the encoder's output for every variant.
    EXPECT_EQ(b.size(), wire::size_of(u));
    auto d = decode_update(b);
    ASSERT_TRUE(d.ok()) << debug::to_string(d.error());
    EXPECT_EQ(*d, u);
    // Comparing the renderings as well as the values also exercises the debug output of every
    // variant.
    EXPECT_EQ(debug::to_string(*d), debug::to_string(u));
    Bytes longer = b;
    // Bytes after a complete update are ignored; the decoder stops once it has read one update.
    longer.insert(longer.end(), {9, 9, 9});
    auto with_tail = decode_update(longer);
    ASSERT_TRUE(with_tail.ok());
    EXPECT_EQ(*with_tail, u);
    // Every strict prefix is incomplete.
    for (std::size_t n = 0; n < b.size(); ++n) {
      // n starts at 0, so an empty input must also report UnexpectedEnd rather than some other
      // error.
      auto cut = decode_update(std::span(b.data(), n));
      ASSERT_FALSE(cut.ok()) << n;
      EXPECT_EQ(debug::to_string(cut.error()), "UnexpectedEnd") << n;
    }
  }
}

TEST(Update, DataWithEmptyPayload) {
  // The frame is update index 3 (Data), the URN "urn:m", then a payload whose u64 length is 0.
  Bytes b = cat({{3, 0, 0, 0}, text("urn:m"), le(0, 8)});
  auto d = decode_update(b);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(*d, update(UpdateBody::Data{{ModuleUrn{PlovanUrn{"urn:m"}}, {}}}));
}

TEST(Update, EmptyResponseEndsAfterItsIndex) {
  // The frame is index 0 (Response), an id of u64 length 1 holding 0x31, status byte 1, and body
  // index 5 (Empty), 18 bytes in all with nothing after the index.
  Bytes b = cat({{0, 0, 0, 0}, le(1, 8), {0x31}, {1}, {5, 0, 0, 0}});
  EXPECT_EQ(encode_update(update(UpdateBody::Response{{{0x31}, true, {ResponseBody::Empty{}}}})), b);
}

TEST(Update, TensorFieldLayout) {
  Field f = field("u", {TransportType::Tensor{Dtype::Double, {2, 3}}});
  // The transport is u32 variant 2 (Tensor), then dtype 8, which is Double in the order
  // DebugRendering checks. After that come the shape length 2 and the dimensions 2 and 3, each as
  // a u64.
  Bytes expected = cat({text("u"), text("name"), text("V"), {2, 0, 0, 0}, {8, 0, 0, 0}, le(2, 8), le(2, 8), le(3, 8)});
  EXPECT_EQ(wire::encode(f), expected);
}

TEST(Update, MetadataTagDistinguishesAbsentFromEmpty) {
  // Both frames are Module, device "d" and zero modules. The option tag 0 means no metadata, and
  // tag 1 must be followed by a vector, here of length 0.
  Bytes absent = cat({{1, 0, 0, 0}, text("d"), le(0, 8), {0}});
  Bytes empty = cat({{1, 0, 0, 0}, text("d"), le(0, 8), {1}, le(0, 8)});
  auto a = decode_update(absent);
  auto e = decode_update(empty);
  ASSERT_TRUE(a.ok() && e.ok());
  EXPECT_FALSE(std::get<UpdateBody::Module>(a->body.value).update.metadata.has_value());
  EXPECT_EQ(std::get<UpdateBody::Module>(e->body.value).update.metadata, std::vector<MetadataUpdate>{});
}

struct BadFrame {
  const char* name;
  Bytes frame;
  std::string error;
};

class UpdateErrors : public testing::TestWithParam<BadFrame> {};

// Each bad frame must make the whole decode fail with exactly the expected rendered error.
TEST_P(UpdateErrors, FailAsAWhole) {
  auto d = decode_update(GetParam().frame);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(debug::to_string(d.error()), GetParam().error);
}

// count is the number of variants, so variant_error(5, 5) renders a message saying only indexes 0
// to 4 are valid.
std::string variant_error(int index, int count) {
  return "InvalidValue(\"invalid value: integer `" + std::to_string(index) + "`, expected variant index 0 <= i < " +
         std::to_string(count) + "\")";
}

Bytes field_with(Bytes transport) { return cat({text("f"), text("n"), text("u"), transport}); }
// The module's field vector has length 1, so decoding reaches the transport bytes from field_with.
// The frame ends there, so every case built this way must fail on the transport itself.
Bytes module_with(Bytes field) { return cat({{1, 0, 0, 0}, text("d"), le(1, 8), text("m"), le(1, 4), le(1, 8), field}); }

// The counts here show there are 5 update kinds, 6 response bodies, 3 transports and 9 dtypes, and
// that the status byte must be 0 or 1. The media type is parsed during decoding. In urn_bad_utf8,
// 'a' is valid and 0xc3 is cut off by the end, so the error gives 1 valid byte and no error
// length.
INSTANTIATE_TEST_SUITE_P(
    Table, UpdateErrors,
    testing::Values(
        BadFrame{"update_index_5", {5, 0, 0, 0}, variant_error(5, 5)},
        BadFrame{"update_index_7", {7, 0, 0, 0}, variant_error(7, 5)},
        BadFrame{"response_index_6", cat({{0, 0, 0, 0}, le(0, 8), {1}, {6, 0, 0, 0}}), variant_error(6, 6)},
        BadFrame{"status_2", cat({{0, 0, 0, 0}, le(0, 8), {2}, {5, 0, 0, 0}}), "InvalidBool(2)"},
        BadFrame{"transport_3", module_with(field_with({3, 0, 0, 0})), variant_error(3, 3)},
        BadFrame{"dtype_9", module_with(field_with({1, 0, 0, 0, 9, 0, 0, 0})), variant_error(9, 9)},
        BadFrame{"metadata_tag_2", cat({{1, 0, 0, 0}, text("d"), le(0, 8), {2}}), "InvalidOptionTag(2)"},
        BadFrame{"mime_without_slash", cat({{2, 0, 0, 0}, text("m"), text("textplain"), le(0, 8)}),
                 "InvalidValue(\"mime parse error: missing '/' between type and subtype\")"},
        BadFrame{"mime_bad_utf8", cat({{2, 0, 0, 0}, text("m"), le(1, 8), {0xff}, le(0, 8)}), "InvalidUtf8(0, Some(1))"},
        BadFrame{"urn_bad_utf8", cat({{3, 0, 0, 0}, le(2, 8), {'a', 0xc3}, le(0, 8)}), "InvalidUtf8(1, None)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Update, DebugRendering) {
  EXPECT_EQ(debug::to_string(TransportType{TransportType::Bytes{}}), "Bytes");
  EXPECT_EQ(debug::to_string(TransportType{TransportType::Number{Dtype::Double}}), "Number(Double)");
  EXPECT_EQ(debug::to_string(TransportType{TransportType::Tensor{Dtype::Float, {2, 3}}}), "Tensor(Float, [2, 3])");
  EXPECT_EQ(debug::to_string(TransportType{TransportType::Tensor{Dtype::Float, {}}}), "Tensor(Float, [])");
  const char* dtypes[] = {"Int64", "Uint64", "Int32", "Uint32", "Int16", "Uint16", "Uint8", "Float", "Double"};
  // The loop ties each integer 0 to 8 to its Dtype name, which is the same numbering the wire
  // uses.
  for (std::uint32_t i = 0; i < 9; ++i) EXPECT_EQ(debug::to_string(static_cast<Dtype>(i)), dtypes[i]);
  EXPECT_EQ(debug::to_string(update(UpdateBody::Response{{{49}, true, {ResponseBody::Empty{}}}})),
            "Update { body: Response(Response { request_id: [49], status: true, body: Empty }) }");
  EXPECT_EQ(debug::to_string(update(UpdateBody::Data{{ModuleUrn{PlovanUrn{"m"}}, {1, 2}}})),
            "Update { body: Data(DataUpdate { urn: ModuleUrn(PlovanUrn(\"m\")), msg: [1, 2] }) }");
  EXPECT_EQ(debug::to_string(kMeta),
            "MetadataUpdate { urn: ModuleUrn(PlovanUrn(\"urn:plovan.dev/module/dev01/amp\")), mime_type: "
            "\"application/json; charset=utf-8\", msg: [0, 255] }");
  EXPECT_EQ(debug::to_string(ResponseBody{ResponseBody::ListDevices{{"a"}}}), "ListDevices([\"a\"])");
}

}  // namespace
}  // namespace plovan::talk
