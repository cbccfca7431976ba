// Decoding of whole command answers: every result kind, both record forms and each decoding
// rule, from the documents the hub sends.
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "command/decode.hpp"

namespace {

using namespace plovan::command;

// The canonical lowercase, hyphenated spelling of the command id that every document built below
// carries.
constexpr const char* kIdText = "67e55044-10b1-426f-9247-bb680e5fe0c8";
// The same id as kIdText, as its sixteen bytes in text order. Every decoded answer is compared
// against these bytes, so the Id* cases that spell the id differently must still decode to them.
const Uuid kId{{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8}};
// The id as a JSON string literal, quotes included, ready to splice after "id":.
const std::string kIdJson = std::string("\"") + kIdText + "\"";

// A "Response" answer whose response_data member holds `data`.
std::string response(std::string_view data) {
  // For example, response("null") gives {"Response":{"id":"<kIdText>","response_data":null}},
  // which decodes to ok(std::nullopt).
  return "{\"Response\":{\"id\":" + kIdJson + ",\"response_data\":" + std::string(data) + "}}";
}

// A "Response" answer whose ResponseMessage object holds `members` after the id.
std::string response_members(std::string_view members) {
  // `members` is spliced straight after the id value, so each member must start with a comma. An
  // empty string leaves an answer that holds the id alone.
  return "{\"Response\":{\"id\":" + kIdJson + std::string(members) + "}}";
}

// An "Error" answer whose CommandError object holds `members` after the id.
std::string error_members(std::string_view members) {
  // As with response_members, `members` must begin with a comma. The cases below show that
  // error_code and msg are both required, so this helper alone does not make a decodable Error.
  return "{\"Error\":{\"id\":" + kIdJson + std::string(members) + "}}";
}

// The expected message for a Response carrying kId; nullopt stands for a response_data that is
// absent or null.
ServerMessage ok(std::optional<ResponseData> data) { return answer::Response{ResponseMessage{kId, std::move(data)}}; }

// A JSON array of `n` copies of `element`.
std::string repeated(std::string_view element, std::size_t n) {
  // Builds the text directly, so tests can make arrays of thousands of elements without writing
  // them out.
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) {
    // A comma goes before every element but the first: n = 3 with "7" gives [7,7,7], and n = 0
    // gives [].
    if (i) out.push_back(',');
    out.append(element);
  }
  out.push_back(']');
  return out;
}

// Every element is 255, and `length` is spliced raw into pattern_length. By the cases, the decoder
// requires exactly 27648 elements (27647 and 27649 give WrongLength), while pattern_length is kept
// as given, as the LengthIgnored case shows with 5.
std::string laser_pattern(std::size_t n, std::string_view length = "27648") {
  return response("{\"TovaskLaserPattern\":{\"pattern_configuration\":2,\"pattern_length\":" + std::string(length) +
                  ",\"laser_pattern\":" + repeated("255", n) + "}}");
}

// Each of the n items is the array form [100,50,1]; the cases show that 288 items decode while 287
// or 289 fail with WrongLength.
std::string auto_laser_power(std::size_t n) {
  return response("{\"TovaskAutoLaserPower\":{\"items_flat\":" + repeated("[100,50,1]", n) + "}}");
}

// `levels` nested arrays as the "Configuration" payload; the envelope adds three levels.
std::string nested_configuration(std::size_t levels) {
  // The envelope object, the Response object and the response_data object each add one level. So
  // levels = 124 yields depth 127, which decodes, and levels = 125 yields 128, which fails with
  // TooDeep.
  return response("{\"Configuration\":" + std::string(levels, '[') + std::string(levels, ']') + "}");
}

// A version record in object form with id 1; version(1) and module_version(1) are the values it
// decodes to.
const std::string kVersionObject =
    R"({"id":1,"version":"1.2.3","commit_hash":"abc","serial_number":"S-1"})";

// Builds expected values whose strings match kVersionObject, so only the id varies between
// entries; the array forms in the cases spell out id 2 with the same strings.
Version version(std::uint8_t id) { return Version{id, "1.2.3", "abc", "S-1"}; }
ModuleVersion module_version(std::uint8_t id) { return ModuleVersion{id, "1.2.3", "abc", "S-1"}; }

// ---- Documents that decode -------------------------------------------------------------------

struct Decodes {
  // The gtest case name, also what PrintTo prints.
  const char* name;
  // The whole answer document, handed to the decoder as it stands.
  std::string doc;
  // What the document must decode to, compared with operator==.
  ServerMessage expected;
};

// gtest looks up PrintTo to print a parameter; without it a failing case would print the struct's
// bytes instead of its name.
void PrintTo(const Decodes& c, std::ostream* os) { *os << c.name; }

class AnswerDecodes : public testing::TestWithParam<Decodes> {};

// Each case decodes twice, once with a DecodeFailure to report and once without, and the two
// results must agree.
TEST_P(AnswerDecodes, ToTheExpectedMessage) {
  DecodeFailure failure;
  auto message = decode_server_message(GetParam().doc, failure);
  // On failure, describe() says which rule the document broke, so the test output points at it.
  ASSERT_TRUE(message.has_value()) << failure.describe();
  EXPECT_EQ(*message, GetParam().expected) << plovan::debug::to_string(*message);
  // The overload without a DecodeFailure must reach the same message, so neither path may depend
  // on recording a failure.
  EXPECT_EQ(decode_server_message(GetParam().doc), message);
}

// The decoded counterpart of laser_pattern: configuration 2, the given pattern_length, and every
// element of laser_pattern set to 255 by the loop. The document supplies 27648 such elements, and
// the two must compare equal.
LaserPattern full_pattern(std::uint16_t length) {
  LaserPattern p{2, length, {}};
  for (auto& b : p.laser_pattern) b = 255;
  return p;
}

// The decoded counterpart of auto_laser_power(288): each item holds 100, 50 and 1 in member order.
// This matches both the [100,50,1] array form and the object form, which sets total_counts,
// current_percent and done by name.
AutoLaserPowerRaw full_power() {
  AutoLaserPowerRaw raw;
  for (auto& item : raw.items_flat) item = AutoLaserPowerRawItem{100, 50, 1};
  return raw;
}

// Shorthands for expected JsonValue trees. In EegMetadataNested, the expected object lists "a"
// before "b" although the document has them the other way round.
JsonValue json_object(std::vector<JsonMember> members) { return JsonValue{std::move(members)}; }
JsonValue json_array(std::vector<JsonValue> items) { return JsonValue{std::move(items)}; }

// One document per kind, with the forms each kind may take.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, AnswerDecodes,
    testing::Values(
        Decodes{"TestConnectionBare", response(R"("TestConnection")"), ok(data::TestConnection{})},
        Decodes{"TestConnectionNull", response(R"({"TestConnection":null})"), ok(data::TestConnection{})},
        Decodes{"Bytes", response(R"({"Bytes":[0,1,255]})"), ok(data::Bytes{{0, 1, 255}})},
        Decodes{"BytesEmpty", response(R"({"Bytes":[]})"), ok(data::Bytes{})},
        Decodes{"Float", response(R"({"Float":1.5})"), ok(data::Float{1.5f})},
        Decodes{"FloatFromInteger", response(R"({"Float":7})"), ok(data::Float{7.0f})},
        Decodes{"Integer", response(R"({"Integer":-2147483648})"), ok(data::Integer{-2147483647 - 1})},
        Decodes{"IntegerMax", response(R"({"Integer":2147483647})"), ok(data::Integer{2147483647})},
        Decodes{"Short", response(R"({"Short":65535})"), ok(data::Short{65535})},
        Decodes{"ShortZero", response(R"({"Short":0})"), ok(data::Short{0})},
        Decodes{"ShortMinusZero", response(R"({"Short":-0})"), ok(data::Short{0})},
        Decodes{"TovaskSerialNumbers",
                response(R"({"TovaskSerialNumbers":{"hub_serial_number":"H","follower_serial_numbers":["a","b"],)"
                         R"("module_serial_numbers":[],"asic_serial_numbers":[[],[7]]}})"),
                ok(data::TovaskSerialNumbers{{"H", {"a", "b"}, {}, {{}, {7}}}})},
        Decodes{"TovaskSerialNumbersArray",
                response(R"({"TovaskSerialNumbers":["H",[],["m"],[[0,4294967295]]]})"),
                ok(data::TovaskSerialNumbers{{"H", {}, {"m"}, {{0, 4294967295u}}}})},
        Decodes{"VexalVersion",
                response(R"({"VexalVersion":{"hub_version":)" + kVersionObject +
                         R"(,"follower_versions":{"1":)" + kVersionObject + R"(,"+2":[2,"1.2.3","abc","S-1"]},)"
                         R"("module_versions":{"255":)" + kVersionObject + "}}}"),
                ok(data::VexalVersion{{version(1), {{1, version(1)}, {2, version(2)}}, {{255, module_version(1)}}}})},
        Decodes{"VexalVersionEmptyMaps",
                response(R"({"VexalVersion":[)" + kVersionObject + ",{},{}]}"),
                ok(data::VexalVersion{{version(1), {}, {}}})},
        Decodes{"VexalVersionRepeatedKey",
                response(R"({"VexalVersion":[)" + kVersionObject + R"(,{"7":)" + kVersionObject +
                         R"(,"07":[2,"1.2.3","abc","S-1"]},{}]})"),
                ok(data::VexalVersion{{version(1), {{7, version(2)}}, {}}})},
        Decodes{"TovaskVersion",
                response(R"({"TovaskVersion":{"major":1,"minor":2,"patch":3,"commit_hash":[97,98,99,0,0,0,0,0,255],)"
                         R"("is_manufacturing":0,"is_modified":1}})"),
                ok(data::TovaskVersion{{1, 2, 3, {97, 98, 99, 0, 0, 0, 0, 0, 255}, 0, 1}})},
        Decodes{"ZandrelVersion", response(R"({"ZandrelVersion":[7,"v","c","s"]})"),
                ok(data::ZandrelVersion{{7, "v", "c", "s"}})},
        Decodes{"DisconnectedBare", response(R"("Disconnected")"), ok(data::Disconnected{})},
        Decodes{"DisconnectedNull", response(R"({"Disconnected":null})"), ok(data::Disconnected{})},
        Decodes{"DigitalState", response(R"({"DigitalState":{"digital_data":5,"digital_mask":255}})"),
                ok(data::DigitalState{{5, 255}})},
        Decodes{"SendCommandSuccess", response(R"("SendCommandSuccess")"), ok(data::SendCommandSuccess{})},
        Decodes{"SendCommandFailure", response(R"({"SendCommandFailure":null})"), ok(data::SendCommandFailure{})},
        Decodes{"SetStateResponse", response(R"({"SetStateResponse":{"state_response":"idle"}})"),
                ok(data::SetStateResponse{{"idle"}})},
        Decodes{"TovaskAutoLaserPower", auto_laser_power(288), ok(data::TovaskAutoLaserPower{full_power()})},
        Decodes{"TovaskAutoLaserPowerItemObjects",
                response(R"({"TovaskAutoLaserPower":[)" +
                         repeated(R"({"done":1,"current_percent":50,"total_counts":100})", 288) + "]}"),
                ok(data::TovaskAutoLaserPower{full_power()})},
        Decodes{"TovaskGetLogs", response(R"({"TovaskGetLogs":{"logs":"a\nb"}})"), ok(data::TovaskGetLogs{{"a\nb"}})},
        Decodes{"TovaskEmptyResponseObject", response(R"({"TovaskEmptyResponse":{}})"), ok(data::TovaskEmptyResponse{})},
        Decodes{"TovaskEmptyResponseMembers", response(R"({"TovaskEmptyResponse":{"a":1,"a":[{}],"b":null}})"),
                ok(data::TovaskEmptyResponse{})},
        Decodes{"TovaskEmptyResponseArray", response(R"({"TovaskEmptyResponse":[]})"), ok(data::TovaskEmptyResponse{})},
        Decodes{"TovaskClientHello", response(R"({"TovaskClientHello":{"client_hello":[1,2,255]}})"),
                ok(data::TovaskClientHello{{{1, 2, 255}}})},
        Decodes{"TovaskClientFinish", response(R"({"TovaskClientFinish":[[]]})"), ok(data::TovaskClientFinish{})},
        Decodes{"TovaskLaserPattern", laser_pattern(27648), ok(data::TovaskLaserPattern{full_pattern(27648)})},
        Decodes{"TovaskLaserPatternLengthIgnored", laser_pattern(27648, "5"), ok(data::TovaskLaserPattern{full_pattern(5)})},
        Decodes{"EegVersion", response(R"({"EegVersion":"1.0"})"), ok(data::EegVersion{"1.0"})},
        Decodes{"EegMetadataEmpty", response(R"({"EegMetadata":{}})"), ok(data::EegMetadata{})},
        Decodes{"EegMetadataNulls", response(R"({"EegMetadata":{"fw_version":null,"config":null}})"),
                ok(data::EegMetadata{})},
        Decodes{"EegMetadataArray", response(R"({"EegMetadata":[null,5]})"),
                ok(data::EegMetadata{{std::nullopt, JsonValue{std::uint64_t{5}}}})},
        Decodes{"EegMetadataNested",
                response(R"({"EegMetadata":{"fw_version":"2.1","config":{"b":[1,{"c":null}],"a":true}}})"),
                ok(data::EegMetadata{
                    {"2.1", json_object({{"a", JsonValue{true}},
                                         {"b", json_array({JsonValue{std::uint64_t{1}},
                                                           json_object({{"c", JsonValue{}}})})}})}})},
        Decodes{"DongleVersion", response(R"({"DongleVersion":""})"), ok(data::DongleVersion{""})},
        Decodes{"Patch", response(R"({"Patch":"p\u00e9"})"), ok(data::Patch{"p\xc3\xa9"})},
        Decodes{"AvailableDiskSpace", response(R"({"AvailableDiskSpace":1e10})"), ok(data::AvailableDiskSpace{1e10})},
        Decodes{"AvailableDiskSpaceInteger", response(R"({"AvailableDiskSpace":3})"), ok(data::AvailableDiskSpace{3.0})},
        Decodes{"ConfigurationNull", response(R"({"Configuration":null})"), ok(data::Configuration{})},
        Decodes{"ConfigurationString", response(R"({"Configuration":"x"})"), ok(data::Configuration{{"x"}})}),
    [](const auto& info) { return std::string(info.param.name); });

// The envelope and the record rules around the result.
INSTANTIATE_TEST_SUITE_P(
    Envelope, AnswerDecodes,
    testing::Values(
        Decodes{"NoResponseData", response_members(""), ok(std::nullopt)},
        Decodes{"NullResponseData", response(R"(null)"), ok(std::nullopt)},
        Decodes{"MembersInAnyOrder",
                R"({"Response":{"response_data":{"Short":1},"id":)" + kIdJson + "}}", ok(data::Short{1})},
        Decodes{"UnknownMembersSkipped",
                response_members(R"(,"x":{"y":[1,2,{"z":null}]},"x":1e999,"response_data":{"Short":1},"y":"\u0000")"),
                ok(data::Short{1})},
        Decodes{"UnknownMembersInNestedRecord",
                response(R"({"DigitalState":{"extra":[[]],"digital_data":5,"digital_mask":6,"more":{}}})"),
                ok(data::DigitalState{{5, 6}})},
        Decodes{"ResponseAsArray", R"({"Response":[)" + kIdJson + R"(,"TestConnection"]})", ok(data::TestConnection{})},
        Decodes{"ResponseAsArrayWithNull", R"({"Response":[)" + kIdJson + ",null]}", ok(std::nullopt)},
        Decodes{"Error", error_members(R"(,"error_code":-3,"msg":"bad state")"),
                answer::Error{{kId, -3, "bad state"}}},
        Decodes{"ErrorLimits", error_members(R"(,"error_code":-128,"msg":"")"), answer::Error{{kId, -128, ""}}},
        Decodes{"ErrorAsArray", R"({"Error":[)" + kIdJson + R"(,127,"m"]})", answer::Error{{kId, 127, "m"}}},
        Decodes{"Whitespace", " \t\r\n" + response(R"( { "Short" : 1 } )") + " \t\r\n", ok(data::Short{1})},
        Decodes{"EscapesDecoded", error_members(R"(,"error_code":0,"msg":"a\"b\\c\/\b\f\n\r\t\u00e9\ud83d\ude00")"),
                answer::Error{{kId, 0, "a\"b\\c/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80"}}},
        Decodes{"RawUtf8", error_members(",\"error_code\":0,\"msg\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""),
                answer::Error{{kId, 0, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"}}},
        Decodes{"EmbeddedNul", error_members(R"(,"error_code":0,"msg":"a\u0000b")"),
                answer::Error{{kId, 0, std::string("a\0b", 3)}}},
        Decodes{"IdUpperCase", R"({"Response":{"id":"67E55044-10B1-426F-9247-BB680E5FE0C8"}})", ok(std::nullopt)},
        Decodes{"IdBare", R"({"Response":{"id":"67e5504410b1426f9247bb680e5fe0c8"}})", ok(std::nullopt)},
        Decodes{"IdBraced", R"({"Response":{"id":"{67e55044-10b1-426f-9247-bb680e5fe0c8}"}})", ok(std::nullopt)},
        Decodes{"IdUrn", R"({"Response":{"id":"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8"}})", ok(std::nullopt)},
        Decodes{"IdEscaped", R"({"Response":{"id":"\u0036\u0037e55044-10b1-426f-9247-bb680e5fe0c8"}})", ok(std::nullopt)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Documents that fail ---------------------------------------------------------------------

struct Fails {
  const char* name;
  std::string doc;
  // The Fault kind the decoder must report; the wording of describe() is not compared here.
  Fault fault;
};

// As for Decodes, prints the case name rather than the document.
void PrintTo(const Fails& c, std::ostream* os) { *os << c.name; }

class AnswerFails : public testing::TestWithParam<Fails> {};

// Checks that a document is rejected, with the expected Fault, by both overloads.
TEST_P(AnswerFails, AsAWhole) {
  DecodeFailure failure;
  auto message = decode_server_message(GetParam().doc, failure);
  // gtest evaluates the streamed text only when the assertion fails, that is when a message did
  // decode, so *message is read only when it holds a value.
  ASSERT_FALSE(message.has_value()) << plovan::debug::to_string(*message);
  EXPECT_EQ(failure.fault, GetParam().fault) << failure.describe();
  // The overload without a DecodeFailure must reject the document too.
  EXPECT_FALSE(decode_server_message(GetParam().doc).has_value());
}

// The Short kind accepts only integer literals in 0..65535, per the cases and the failure text
// checked in FailureDescriptionNamesTheMember.
std::string short_payload(std::string_view value) { return response("{\"Short\":" + std::string(value) + "}"); }

// error_code accepts -128..127: ErrorLimits decodes -128 and ErrorAsArray decodes 127, while 128
// and -129 fail. msg is fixed, so only the code varies.
std::string error_code(std::string_view value) {
  return error_members(",\"error_code\":" + std::string(value) + ",\"msg\":\"m\"");
}

// `key` goes between the quotes without escaping. Keys that decode are decimal digits with at most
// one leading plus, leading zeros allowed, up to 255; "+2" and "07" decode in the cases above, and
// when "7" and "07" both appear the later entry is the one kept.
std::string follower_key(std::string_view key) {
  return response(R"({"VexalVersion":{"hub_version":)" + kVersionObject + R"(,"follower_versions":{")" +
                  std::string(key) + R"(":)" + kVersionObject + R"(},"module_versions":{}}})");
}

// `raw` is placed inside the quotes without escaping, so a case can put invalid UTF-8 bytes, raw
// control characters or JSON escape sequences straight into the msg text.
std::string message_text(std::string_view raw) {
  return error_members(",\"error_code\":0,\"msg\":\"" + std::string(raw) + "\"");
}

// commit_hash is spliced raw and must be an array of exactly nine values in 0..255. is_modified
// defaults to 1, so only the hash varies unless a case overrides it.
std::string version_information(std::string_view commit_hash, std::string_view is_modified = "1") {
  return response(R"({"TovaskVersion":{"major":1,"minor":2,"patch":3,"commit_hash":)" + std::string(commit_hash) +
                  R"(,"is_manufacturing":0,"is_modified":)" + std::string(is_modified) + "}}");
}

// Failures of the envelope. The top level must be an object with exactly one member, named
// Response or Error in that exact case, whose value is an object or a fixed-length array. It must
// hold a UUID id and, for Error, an integer error_code and a string msg.
INSTANTIATE_TEST_SUITE_P(
    Envelope, AnswerFails,
    testing::Values(
        Fails{"BareResponse", R"("Response")", Fault::MissingPayload},
        Fails{"BareError", R"("Error")", Fault::MissingPayload},
        Fails{"SecondMemberBesideResponse", response_members("").insert(1, R"("Error":{},)"), Fault::NotOneMember},
        Fails{"ExtraMemberAfterResponse", response_members("").insert(response_members("").size() - 1, R"(,"x":1)"),
              Fault::NotOneMember},
        Fails{"EmptyEnvelope", "{}", Fault::NotOneMember},
        Fails{"UnknownEnvelopeKind", R"({"Reply":{}})", Fault::UnknownKind},
        Fails{"EnvelopeKindCase", R"({"response":{}})", Fault::UnknownKind},
        Fails{"EnvelopeArray", R"(["Response",{}])", Fault::WrongType},
        Fails{"EnvelopeNumber", "5", Fault::WrongType},
        Fails{"EnvelopeNull", "null", Fault::WrongType},
        Fails{"MissingId", R"({"Response":{"response_data":null}})", Fault::MissingMember},
        Fails{"DuplicateId", response_members("," + std::string("\"id\":") + kIdJson), Fault::DuplicateMember},
        Fails{"DuplicateNullResponseData", response_members(R"(,"response_data":null,"response_data":null)"),
              Fault::DuplicateMember},
        Fails{"ErrorMissingMsg", error_members(R"(,"error_code":1)"), Fault::MissingMember},
        Fails{"ErrorMissingCode", error_members(R"(,"msg":"m")"), Fault::MissingMember},
        Fails{"ResponseArrayOneElement", R"({"Response":[)" + kIdJson + "]}", Fault::WrongLength},
        Fails{"ResponseArrayThreeElements", R"({"Response":[)" + kIdJson + ",null,null]}", Fault::WrongLength},
        Fails{"ResponseArrayEmpty", R"({"Response":[]})", Fault::WrongLength},
        Fails{"ErrorArrayShort", R"({"Error":[)" + kIdJson + ",1]}", Fault::WrongLength},
        Fails{"IdNotUuid", R"({"Response":{"id":"not-a-uuid"}})", Fault::BadUuid},
        Fails{"IdBracedBare", R"({"Response":{"id":"{67e5504410b1426f9247bb680e5fe0c8}"}})", Fault::BadUuid},
        Fails{"IdNumber", R"({"Response":{"id":5}})", Fault::WrongType},
        Fails{"ErrorCode128", error_code("128"), Fault::OutOfRange},
        Fails{"ErrorCodeMinus129", error_code("-129"), Fault::OutOfRange},
        Fails{"ErrorCodeFloat", error_code("1.5"), Fault::NotInteger},
        Fails{"ErrorMsgNumber", error_members(R"(,"error_code":1,"msg":1)"), Fault::WrongType}),
    [](const auto& info) { return std::string(info.param.name); });

// Failures inside response_data. A union is either a bare kind name, allowed only for kinds
// without a payload, or an object with exactly one member. Integers must be integer literals in
// range, floats may be any number, and records, fixed arrays and maps keep their own length and
// key rules.
INSTANTIATE_TEST_SUITE_P(
    Results, AnswerFails,
    testing::Values(
        // Unions: one member, a known kind, a payload where the kind has one.
        Fails{"BareKindWithPayload", response(R"("Float")"), Fault::MissingPayload},
        Fails{"BareRecordKind", response(R"("TovaskEmptyResponse")"), Fault::MissingPayload},
        Fails{"BareUnknownKind", response(R"("Nope")"), Fault::UnknownKind},
        Fails{"UnknownKind", response(R"({"Nope":1})"), Fault::UnknownKind},
        Fails{"KindNameCase", response(R"("testConnection")"), Fault::UnknownKind},
        Fails{"TwoKinds", response(R"({"Float":1,"Short":2})"), Fault::NotOneMember},
        Fails{"SameKindTwice", response(R"({"Float":1,"Float":2})"), Fault::NotOneMember},
        Fails{"NoKind", response("{}"), Fault::NotOneMember},
        Fails{"PayloadlessKindWithValue", response(R"({"TestConnection":1})"), Fault::WrongType},
        Fails{"PayloadlessKindWithObject", response(R"({"Disconnected":{}})"), Fault::WrongType},
        Fails{"UnionAsArray", response(R"(["Float",1])"), Fault::WrongType},
        Fails{"UnionAsNumber", response("1"), Fault::WrongType},
        // Integers: only integer literals within range.
        Fails{"Short70000", short_payload("70000"), Fault::OutOfRange},
        Fails{"ShortNegative", short_payload("-1"), Fault::OutOfRange},
        Fails{"ShortBeyond64Bits", short_payload("18446744073709551616"), Fault::OutOfRange},
        Fails{"ShortFraction", short_payload("7.0"), Fault::NotInteger},
        Fails{"ShortExponent", short_payload("7e0"), Fault::NotInteger},
        Fails{"ShortUpperExponent", short_payload("7E+0"), Fault::NotInteger},
        Fails{"ShortString", short_payload(R"("7")"), Fault::WrongType},
        Fails{"ShortBool", short_payload("true"), Fault::WrongType},
        Fails{"ShortNull", short_payload("null"), Fault::WrongType},
        Fails{"IntegerAboveRange", response(R"({"Integer":2147483648})"), Fault::OutOfRange},
        Fails{"IntegerBelowRange", response(R"({"Integer":-2147483649})"), Fault::OutOfRange},
        Fails{"IntegerBelow64Bits", response(R"({"Integer":-9223372036854775809})"), Fault::OutOfRange},
        Fails{"DigitalData256", response(R"({"DigitalState":{"digital_data":256,"digital_mask":0}})"),
              Fault::OutOfRange},
        Fails{"VersionId256", response(R"({"ZandrelVersion":[256,"v","c","s"]})"), Fault::OutOfRange},
        Fails{"AsicSerialAbove32Bits",
              response(R"({"TovaskSerialNumbers":["H",[],[],[[4294967296]]]})"), Fault::OutOfRange},
        Fails{"IsModifiedTrue", version_information("[0,0,0,0,0,0,0,0,0]", "true"), Fault::WrongType},
        // Floats: any number, nothing else.
        Fails{"FloatString", response(R"({"Float":"1.5"})"), Fault::WrongType},
        Fails{"FloatNull", response(R"({"Float":null})"), Fault::WrongType},
        Fails{"DiskSpaceArray", response(R"({"AvailableDiskSpace":[]})"), Fault::WrongType},
        // Strings.
        Fails{"TextNumber", response(R"({"EegVersion":5})"), Fault::WrongType},
        Fails{"TextNull", response(R"({"Patch":null})"), Fault::WrongType},
        // Byte sequences and fixed-length arrays.
        Fails{"Byte256", response(R"({"Bytes":[1,256]})"), Fault::OutOfRange},
        Fails{"ByteNegative", response(R"({"Bytes":[-1]})"), Fault::OutOfRange},
        Fails{"ByteFloat", response(R"({"Bytes":[1.0]})"), Fault::NotInteger},
        Fails{"ByteNested", response(R"({"Bytes":[1,[2]]})"), Fault::WrongType},
        Fails{"BytesString", response(R"({"Bytes":"ab"})"), Fault::WrongType},
        Fails{"ClientHello256", response(R"({"TovaskClientHello":[[256]]})"), Fault::OutOfRange},
        Fails{"LaserPattern27647", laser_pattern(27647), Fault::WrongLength},
        Fails{"LaserPattern27649", laser_pattern(27649), Fault::WrongLength},
        Fails{"AutoLaserPower287", auto_laser_power(287), Fault::WrongLength},
        Fails{"AutoLaserPower289", auto_laser_power(289), Fault::WrongLength},
        Fails{"AutoLaserPowerItemShort", response(R"({"TovaskAutoLaserPower":[)" + repeated("[100,50]", 288) + "]}"),
              Fault::WrongLength},
        Fails{"CommitHash8", version_information("[0,0,0,0,0,0,0,0]"), Fault::WrongLength},
        Fails{"CommitHash10", version_information("[0,0,0,0,0,0,0,0,0,0]"), Fault::WrongLength},
        Fails{"CommitHash256", version_information("[0,0,0,0,0,0,0,0,256]"), Fault::OutOfRange},
        // Records.
        Fails{"GetLogsWithoutLogs", response(R"({"TovaskGetLogs":{}})"), Fault::MissingMember},
        Fails{"DuplicateInNestedRecord",
              response(R"({"DigitalState":{"digital_data":1,"digital_mask":2,"digital_data":1}})"),
              Fault::DuplicateMember},
        Fails{"DuplicateOptionalMember", response(R"({"EegMetadata":{"config":1,"config":1}})"), Fault::DuplicateMember},
        Fails{"RecordArrayTooLong", response(R"({"DigitalState":[1,2,3]})"), Fault::WrongLength},
        Fails{"RecordArrayTooShort", response(R"({"DigitalState":[1]})"), Fault::WrongLength},
        Fails{"OptionalMembersNeedElements", response(R"({"EegMetadata":[null]})"), Fault::WrongLength},
        Fails{"EmptyRecordNonEmptyArray", response(R"({"TovaskEmptyResponse":[null]})"), Fault::WrongLength},
        Fails{"RecordAsString", response(R"({"SetStateResponse":"idle"})"), Fault::WrongType},
        Fails{"RecordAsNull", response(R"({"TovaskEmptyResponse":null})"), Fault::WrongType},
        // Maps keyed by 0..255.
        Fails{"MapKey256", follower_key("256"), Fault::BadMapKey},
        Fails{"MapKeyLetters", follower_key("a"), Fault::BadMapKey},
        Fails{"MapKeyNegative", follower_key("-1"), Fault::BadMapKey},
        Fails{"MapKeyMinusZero", follower_key("-0"), Fault::BadMapKey},
        Fails{"MapKeyEmpty", follower_key(""), Fault::BadMapKey},
        Fails{"MapKeyPlusOnly", follower_key("+"), Fault::BadMapKey},
        Fails{"MapKeyTwoPlus", follower_key("++1"), Fault::BadMapKey},
        Fails{"MapKeyFraction", follower_key("1.0"), Fault::BadMapKey},
        Fails{"MapKeyBlank", follower_key(" 1"), Fault::BadMapKey},
        Fails{"MapKeyHex", follower_key("0x1"), Fault::BadMapKey},
        Fails{"MapKeyHuge", follower_key("99999999999999999999999"), Fault::BadMapKey},
        Fails{"MapAsArray",
              response(R"({"VexalVersion":{"hub_version":)" + kVersionObject +
                       R"(,"follower_versions":[],"module_versions":{}}})"),
              Fault::WrongType},
        Fails{"MapValueMalformed",
              response(R"({"VexalVersion":{"hub_version":)" + kVersionObject +
                       R"(,"follower_versions":{"1":[1]},"module_versions":{}}})"),
              Fault::WrongLength}),
    [](const auto& info) { return std::string(info.param.name); });

// Failures of the JSON text itself. Nesting of 128 levels is rejected even inside a skipped
// member, and 100000 unclosed brackets give TooDeep rather than Syntax, so the depth limit is met
// before the end of input. A trailing form feed, vertical tab or NUL is not JSON whitespace and
// counts as trailing data.
INSTANTIATE_TEST_SUITE_P(
    Document, AnswerFails,
    testing::Values(
        Fails{"Empty", "", Fault::Syntax},
        Fails{"OnlyWhitespace", " \n", Fault::Syntax},
        Fails{"Truncated", response(R"({"Short":1})").substr(0, 40), Fault::Syntax},
        Fails{"TrailingText", response(R"({"Short":1})") + "x", Fault::TrailingData},
        Fails{"SecondDocument", response(R"({"Short":1})") + response(R"({"Short":1})"), Fault::TrailingData},
        Fails{"SecondDocumentAfterNewline", response(R"({"Short":1})") + "\n{}", Fault::TrailingData},
        Fails{"TrailingFormFeed", response(R"({"Short":1})") + "\f", Fault::TrailingData},
        Fails{"TrailingVerticalTab", response(R"({"Short":1})") + "\v", Fault::TrailingData},
        Fails{"TrailingNul", response(R"({"Short":1})") + std::string(1, '\0'), Fault::TrailingData},
        Fails{"Depth128", nested_configuration(125), Fault::TooDeep},
        Fails{"Depth128InSkippedMember",
              response_members(",\"x\":" + std::string(126, '[') + std::string(126, ']')), Fault::TooDeep},
        Fails{"DeepUnclosed", std::string(100000, '['), Fault::TooDeep},
        Fails{"Comment", response(R"(/**/null)"), Fault::Syntax},
        Fails{"TrailingComma", response(R"({"Bytes":[1,]})"), Fault::Syntax},
        Fails{"SingleQuotes", response(R"({'Short':1})"), Fault::Syntax},
        Fails{"NaN", response(R"({"Float":NaN})"), Fault::Syntax},
        Fails{"Infinity", response(R"({"Float":Infinity})"), Fault::Syntax},
        Fails{"PlusSign", short_payload("+1"), Fault::Syntax},
        Fails{"LeadingZero", short_payload("01"), Fault::Syntax},
        Fails{"BareFraction", short_payload(".5"), Fault::Syntax},
        Fails{"ByteOrderMark", "\xef\xbb\xbf" + response("null"), Fault::Syntax},
        Fails{"RawControlCharacter", message_text("a\nb"), Fault::Syntax},
        // Text must be well-formed UTF-8, wherever it is.
        Fails{"InvalidByte", message_text("\xff"), Fault::Syntax},
        Fails{"LoneContinuation", message_text("\x80"), Fault::Syntax},
        Fails{"Overlong", message_text("\xc0\xaf"), Fault::Syntax},
        Fails{"OverlongThreeBytes", message_text("\xe0\x80\xaf"), Fault::Syntax},
        Fails{"EncodedSurrogate", message_text("\xed\xa0\x80"), Fault::Syntax},
        Fails{"BeyondUnicode", message_text("\xf4\x90\x80\x80"), Fault::Syntax},
        Fails{"TruncatedSequence", message_text("\xe2\x82"), Fault::Syntax},
        Fails{"LoneHighSurrogateEscape", message_text("\\ud800"), Fault::Syntax},
        Fails{"LoneLowSurrogateEscape", message_text("\\udc00"), Fault::Syntax},
        Fails{"ReversedSurrogateEscapes", message_text("\\ude00\\ud83d"), Fault::Syntax},
        Fails{"InvalidInSkippedMember", response_members(",\"x\":\"\xff\""), Fault::Syntax},
        Fails{"InvalidInKey", response_members(",\"\xff\":1"), Fault::Syntax}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Numbers read into float members ---------------------------------------------------------

struct FloatCase {
  const char* name;
  // The JSON number exactly as it appears in the document.
  const char* literal;
  // The float the literal must round to, compared bit for bit.
  float expected;
};

// Prints the literal, which is what a reader of a rounding case needs to see.
void PrintTo(const FloatCase& c, std::ostream* os) { *os << c.literal; }

class FloatMember : public testing::TestWithParam<FloatCase> {};

// Compared bit for bit, so that -0.0 and the last place of rounding count.
TEST_P(FloatMember, TakesTheNearest32BitFloat) {
  // Puts the literal unchanged in as the Float payload, so the decoder's own number reading is
  // what gets tested.
  auto message = decode_server_message(response(std::string("{\"Float\":") + GetParam().literal + "}"));
  ASSERT_TRUE(message.has_value());
  // std::get throws if the answer holds another kind, and gtest reports that as a failure of this
  // case.
  float got = std::get<data::Float>(*std::get<answer::Response>(*message).value.response_data).value;
  EXPECT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(GetParam().expected))
      << got << " != " << GetParam().expected;
}

// The expected value for literals beyond the largest finite float.
constexpr float kInfinity = std::numeric_limits<float>::infinity();

// 16777217 is 2^24 + 1, halfway between the floats 2^24 and 2^24 + 2, and the tie goes to the even
// significand, 2^24; likewise -16777219 goes to -16777220. A zero with exponent 2147483647 stays
// 0, while 0.0001 with that exponent still overflows to infinity, and 10^30 times 10^-80
// underflows to 0, so digits and exponent are weighed together.
INSTANTIATE_TEST_SUITE_P(
    Rounding, FloatMember,
    testing::Values(FloatCase{"Tenth", "0.1", 0.1f},
                    FloatCase{"Integer", "7", 7.0f},
                    FloatCase{"IntegerNeedsRounding", "16777217", 16777216.0f},
                    FloatCase{"NegativeInteger", "-16777219", -16777220.0f},
                    FloatCase{"U64Max", "18446744073709551615", 18446744073709551616.0f},
                    FloatCase{"I64Min", "-9223372036854775808", -9223372036854775808.0f},
                    FloatCase{"BigInteger", "340282346638528859811704183484516925440", 3.4028234663852886e38f},
                    FloatCase{"MinusZero", "-0", -0.0f},
                    FloatCase{"MinusZeroFraction", "-0.0", -0.0f},
                    // Just above halfway between 1 and the next float: rounding through a double
                    // first would land on 1 exactly.
                    FloatCase{"NoDoubleRounding", "1.00000005960464477539062500001", 1.00000011920928955078125f},
                    FloatCase{"Largest", "3.4028235e38", 3.4028234663852886e38f},
                    FloatCase{"Overflow", "3.5e38", kInfinity},
                    FloatCase{"NegativeOverflow", "-1e39", -kInfinity},
                    FloatCase{"HugeIntegerOverflow", "100000000000000000000000000000000000000000000000000", kInfinity},
                    FloatCase{"Denormal", "1e-45", 1.40129846e-45f},
                    FloatCase{"Underflow", "1e-50", 0.0f},
                    FloatCase{"NegativeUnderflow", "-1e-50", -0.0f},
                    FloatCase{"ZeroHugeExponent", "0e2147483647", 0.0f},
                    FloatCase{"SmallFractionHugeExponent", "0.0001e2147483647", kInfinity},
                    FloatCase{"LongIntegerNegativeExponent", "1000000000000000000000000000000e-80", 0.0f}),
    [](const auto& info) { return std::string(info.param.name); });

struct DoubleCase {
  const char* name;
  const char* literal;
  // The double the literal must round to, compared bit for bit.
  double expected;
};

// Prints the literal, as for FloatCase.
void PrintTo(const DoubleCase& c, std::ostream* os) { *os << c.literal; }

class DoubleMember : public testing::TestWithParam<DoubleCase> {};

// The same check as FloatMember, for the 64-bit AvailableDiskSpace payload.
TEST_P(DoubleMember, TakesTheNearest64BitFloat) {
  auto message = decode_server_message(response(std::string("{\"AvailableDiskSpace\":") + GetParam().literal + "}"));
  ASSERT_TRUE(message.has_value());
  double got = std::get<data::AvailableDiskSpace>(*std::get<answer::Response>(*message).value.response_data).value;
  EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(GetParam().expected))
      << got << " != " << GetParam().expected;
}

// 9007199254740993 is 2^53 + 1, a tie between 2^53 and 2^53 + 2 that goes to the even 2^53.
// Integers beyond 64 bits, such as 18446744073709551617, are read here as numbers rather than
// failing as they do for integer members. 2e-324 lies below half the smallest denormal (about
// 2.47e-324) and rounds to 0, while 1.7976931348623159e308 is past the halfway point above the
// largest double and rounds to infinity.
INSTANTIATE_TEST_SUITE_P(
    Rounding, DoubleMember,
    testing::Values(DoubleCase{"Tenth", "0.1", 0.1},
                    DoubleCase{"IntegerNeedsRounding", "9007199254740993", 9007199254740992.0},
                    DoubleCase{"U64Max", "18446744073709551615", 18446744073709551616.0},
                    DoubleCase{"BeyondU64", "18446744073709551617", 18446744073709551616.0},
                    DoubleCase{"HardRounding", "2.2250738585072011e-308", 2.225073858507201e-308},
                    DoubleCase{"Largest", "1.7976931348623157e308", 1.7976931348623157e308},
                    DoubleCase{"Overflow", "1.7976931348623159e308", std::numeric_limits<double>::infinity()},
                    DoubleCase{"SmallestDenormal", "4.9e-324", 4.9406564584124654e-324},
                    DoubleCase{"Underflow", "2e-324", 0.0},
                    DoubleCase{"MinusZero", "-0", -0.0}),
    [](const auto& info) { return std::string(info.param.name); });

// 124 levels inside the three of the envelope reach depth 127, one below the limit, and the
// decoded value must keep every one of them.
TEST(AnswerDecode, Depth127KeepsTheWholeNesting) {
  auto message = decode_server_message(nested_configuration(124));
  ASSERT_TRUE(message.has_value());
  const JsonValue* v = &std::get<data::Configuration>(*std::get<answer::Response>(*message).value.response_data).value;
  int levels = 0;
  // Follows the first element of each array down; get_if gives null once the value is no longer an
  // array, which ends the walk.
  while (const auto* a = std::get_if<JsonValue::Array>(&v->value)) {
    ++levels;
    // The innermost array is empty, so the walk stops there, having counted it.
    if (a->empty()) break;
    v = &a->front();
  }
  EXPECT_EQ(levels, 124);
}

// kind_name must give, for each ResponseData alternative in index order, the member name the
// documents use.
TEST(AnswerDecode, KindNamesFollowTheTable) {
  constexpr std::string_view kNames[] = {
      "TestConnection", "Bytes", "Float", "Integer", "Short", "TovaskSerialNumbers", "VexalVersion",
      "TovaskVersion", "ZandrelVersion", "Disconnected", "DigitalState", "SendCommandSuccess",
      "SendCommandFailure", "SetStateResponse", "TovaskAutoLaserPower", "TovaskGetLogs", "TovaskEmptyResponse",
      "TovaskClientHello", "TovaskClientFinish", "TovaskLaserPattern", "EegVersion", "EegMetadata",
      "DongleVersion", "Patch", "AvailableDiskSpace", "Configuration"};
  // Adding or removing a kind without updating the list stops the build here, rather than leaving
  // a kind unchecked.
  static_assert(std::variant_size_v<ResponseData> == std::size(kNames));
  auto names = []<std::size_t... I>(std::index_sequence<I...>) {
    return std::array{kind_name(ResponseData(std::in_place_index<I>))...};
  }(std::make_index_sequence<std::size(kNames)>{});
  // The index is printed with a mismatch, so the alternative can be found.
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], kNames[i]) << i;
}

// The same DecodeFailure is reused across three decodes, and each describe() must reflect only the
// latest failure.
TEST(AnswerDecode, FailureDescriptionNamesTheMember) {
  DecodeFailure failure;
  EXPECT_FALSE(decode_server_message(response_members("," + std::string("\"id\":") + kIdJson), failure));
  // A duplicate member names the member, quotes included.
  EXPECT_EQ(failure.describe(), "duplicate member: \"id\"");
  EXPECT_FALSE(decode_server_message(short_payload("70000"), failure));
  // An out-of-range integer states the range of the target type.
  EXPECT_EQ(failure.describe(), "integer out of range: 0..65535");
  EXPECT_FALSE(decode_server_message(laser_pattern(3), failure));
  // A wrong length states the required count, here for a 3-element laser pattern.
  EXPECT_EQ(failure.describe(), "wrong array length, expected array of 27648");
}

TEST(AnswerDecode, ATapeLeftBySomeFailureDoesNotLeakIntoTheNext) {
  // The reader keeps its buffers between frames; a broken frame must leave nothing behind.
  EXPECT_FALSE(decode_server_message(std::string(200, '[')).has_value());
  // A well-formed document that fails only later, on array length.
  EXPECT_FALSE(decode_server_message(laser_pattern(27647)).has_value());
  // A good document straight after must decode as if it came first.
  auto message = decode_server_message(response(R"({"Bytes":[9]})"));
  ASSERT_TRUE(message.has_value());
  EXPECT_EQ(*message, ok(data::Bytes{{9}}));
}

}  // namespace

namespace {

// An answer that does not decode, and what the Client's connection makes of it: an Error answer
// to the command it names, saying why, or nothing when it names none.
struct FailedCase {
  const char* name;
  std::string doc;
  // The text is searched for inside the message, not matched whole.
  std::optional<std::string> why;  // what the Error's message says after kUnreadableAnswer; nullopt: no answer
};

class FailedAnswer : public ::testing::TestWithParam<FailedCase> {};

// failed_answer takes a document that does not decode and, when it can still read a UUID id from
// it, builds an Error answer for that id whose msg starts with kUnreadableAnswer and says why.
TEST_P(FailedAnswer, NamesTheCommandAndSaysWhy) {
  auto failed = failed_answer(GetParam().doc);
  // A case whose why is nullopt expects no answer at all.
  ASSERT_EQ(failed.has_value(), GetParam().why.has_value());
  if (!failed) return;
  const auto* error = std::get_if<answer::Error>(&*failed);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->value.id, kId);
  // rfind from position 0 can match only at the start, so this asserts that msg begins with
  // kUnreadableAnswer.
  EXPECT_EQ(error->value.msg.rfind(kUnreadableAnswer, 0), 0u) << error->value.msg;
  EXPECT_NE(error->value.msg.find(*GetParam().why), std::string::npos) << error->value.msg;
}

// The id is found in an Error, in a Response, and even at the top level beside Response, where the
// envelope itself is rejected. With no id, with an id that is not a UUID, with text that is not
// complete JSON, or with a document that decodes, there is no answer.
INSTANTIATE_TEST_SUITE_P(
    Table, FailedAnswer,
    ::testing::Values(
        FailedCase{"ErrorWithoutCode", "{\"Error\":{\"id\":" + kIdJson + ",\"msg\":\"no\"}}",
                   "missing member: \"error_code\""},
        FailedCase{"UnknownResultKind", response(R"({"Teleport":1})"),
                   "unknown kind"},
        FailedCase{"IdAtTheTop", "{\"id\":" + kIdJson + ",\"Response\":{}}",
                   "exactly one member"},
        FailedCase{"NoId", R"({"Error":{"error_code":1,"msg":"no"}})", std::nullopt},
        FailedCase{"IdNotAUuid", R"({"Error":{"id":"seven","error_code":1,"msg":"no"}})", std::nullopt},
        FailedCase{"NotJson", "{\"Error\":{\"id\":" + kIdJson, std::nullopt},
        FailedCase{"Decodes", error_members(R"(,"error_code":3,"msg":"no")"), std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
