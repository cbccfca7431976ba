// The generic JSON value of "Configuration" answers and EEG metadata: the form each number
// takes, the order and uniqueness of object members, and its debug rendering.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "command/decode.hpp"

namespace {

using namespace plovan::command;

// The JSON value of a "Configuration" answer whose payload is `json`.
std::optional<JsonValue> configuration(std::string_view json) {
  // Wraps the payload in a full Response envelope so the value goes through the same decoder a
  // server answer takes.
  auto message = decode_server_message(R"({"Response":{"id":"67e5504410b1426f9247bb680e5fe0c8",)"
                                       R"("response_data":{"Configuration":)" +
                                       std::string(json) + "}}}");
  // A payload that does not parse gives no value. The test then fails on has_value rather than
  // here.
  if (!message) return std::nullopt;
  // Assumes the message is a Response carrying Configuration data; any other alternative makes
  // std::get throw bad_variant_access, which also fails the test.
  return std::get<data::Configuration>(*std::get<answer::Response>(*message).value.response_data).value;
}

// The helpers pick the JsonValue constructor by argument type, so u64(5), i64(5) and f64(5.0)
// build three different number forms.
JsonValue u64(std::uint64_t v) { return JsonValue{v}; }
JsonValue i64(std::int64_t v) { return JsonValue{v}; }
JsonValue f64(double v) { return JsonValue{v}; }
JsonValue big(const char* digits) { return JsonValue{BigInteger{digits}}; }
JsonValue text(const char* s) { return JsonValue{std::string(s)}; }
JsonValue array(std::vector<JsonValue> items) { return JsonValue{std::move(items)}; }
JsonValue object(std::vector<JsonMember> members) { return JsonValue{std::move(members)}; }

struct ValueCase {
  const char* name;
  std::string json;
  JsonValue expected;
};

// Lets gtest print the input JSON for a failing case instead of the struct's raw bytes.
void PrintTo(const ValueCase& c, std::ostream* os) { *os << c.json; }

class JsonValueForm : public testing::TestWithParam<ValueCase> {};

// The rendering is compared too: it tells -0.0 from 0.0, which == does not.
TEST_P(JsonValueForm, IsAsExpected) {
  auto value = configuration(GetParam().json);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, GetParam().expected);
  EXPECT_EQ(plovan::debug::to_string(*value), plovan::debug::to_string(GetParam().expected));
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// A plain non-negative integer stays unsigned up to 18446744073709551615, and a negative one is
// signed down to the int64 minimum. "-0" becomes the double -0.0, since no integer form keeps the
// sign. Any fraction or exponent gives a double even when the value is whole, as "1e0" shows.
// Integers past both ends keep their digits as BigInteger, and exponents beyond double range go to
// signed infinity or signed zero.
INSTANTIATE_TEST_SUITE_P(
    Numbers, JsonValueForm,
    testing::Values(ValueCase{"Zero", "0", u64(0)},
                    ValueCase{"Small", "5", u64(5)},
                    ValueCase{"AboveI64Max", "9223372036854775808", u64(9223372036854775808u)},
                    ValueCase{"U64Max", "18446744073709551615", u64(18446744073709551615u)},
                    ValueCase{"Negative", "-5", i64(-5)},
                    ValueCase{"I64Min", "-9223372036854775808", i64(std::numeric_limits<std::int64_t>::min())},
                    ValueCase{"MinusZero", "-0", f64(-0.0)},
                    ValueCase{"MinusZeroFraction", "-0.0", f64(-0.0)},
                    ValueCase{"ZeroFraction", "0.0", f64(0.0)},
                    ValueCase{"OneFraction", "1.0", f64(1.0)},
                    ValueCase{"OneExponent", "1e0", f64(1.0)},
                    ValueCase{"UpperExponent", "1E2", f64(100.0)},
                    ValueCase{"NegativeFraction", "-1.5e-3", f64(-0.0015)},
                    ValueCase{"Tenth", "0.1", f64(0.1)},
                    ValueCase{"HardRounding", "2.2250738585072011e-308", f64(2.225073858507201e-308)},
                    ValueCase{"BeyondU64", "18446744073709551616", big("18446744073709551616")},
                    ValueCase{"BelowI64", "-9223372036854775809", big("-9223372036854775809")},
                    ValueCase{"HundredDigits", std::string(100, '9'), big(std::string(100, '9').c_str())},
                    ValueCase{"Overflow", "1e400", f64(kInf)},
                    ValueCase{"NegativeOverflow", "-1e400", f64(-kInf)},
                    ValueCase{"Underflow", "1e-400", f64(0.0)},
                    ValueCase{"NegativeUnderflow", "-1e-400", f64(-0.0)}),
    [](const auto& info) { return std::string(info.param.name); });

// Object members come out sorted by key, and a repeated key keeps only its last value, placed at
// the key's sorted position.
INSTANTIATE_TEST_SUITE_P(
    Values, JsonValueForm,
    testing::Values(ValueCase{"Null", "null", JsonValue{}},
                    ValueCase{"True", "true", JsonValue{true}},
                    ValueCase{"False", "false", JsonValue{false}},
                    ValueCase{"String", R"("a\u00e9")", text("a\xc3\xa9")},
                    ValueCase{"EmptyArray", "[]", array({})},
                    ValueCase{"EmptyObject", "{}", object({})},
                    ValueCase{"ArrayKeepsOrder", R"([3,"b",null,[1]])", array({u64(3), text("b"), JsonValue{}, array({u64(1)})})},
                    ValueCase{"ObjectSorted", R"({"b":1,"a":2})", object({{"a", u64(2)}, {"b", u64(1)}})},
                    ValueCase{"LaterKeyWins", R"({"a":1,"a":2})", object({{"a", u64(2)}})},
                    ValueCase{"LaterKeyWinsAmongOthers", R"({"a":1,"b":0,"a":3,"a":[]})",
                              object({{"a", array({})}, {"b", u64(0)}})},
                    ValueCase{"ByteOrder", "{\"\xc3\xa9\":1,\"z\":2,\"Z\":3,\"\":4}",
                              object({{"", u64(4)}, {"Z", u64(3)}, {"z", u64(2)}, {"\xc3\xa9", u64(1)}})},
                    ValueCase{"KeyWithNul", R"({"a\u0000b":1,"a":2})",
                              object({{"a", u64(2)}, {std::string("a\0b", 3), u64(1)}})},
                    ValueCase{"NestedObjectsSorted", R"([{"y":1,"x":{"d":1,"c":2}}])",
                              array({object({{"x", object({{"c", u64(2)}, {"d", u64(1)}})}, {"y", u64(1)}})})}),
    [](const auto& info) { return std::string(info.param.name); });

struct RenderCase {
  const char* name;
  JsonValue value;
  const char* expected;
};

void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.expected; }

class JsonValueRendering : public testing::TestWithParam<RenderCase> {};

// The rendering is Kind(value). A whole double keeps ".0" so it reads apart from an integer, large
// doubles use exponent form, and strings are quoted with their escapes restored.
TEST_P(JsonValueRendering, ShowsKindAndValue) {
  EXPECT_EQ(plovan::debug::to_string(GetParam().value), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, JsonValueRendering,
    testing::Values(RenderCase{"Null", JsonValue{}, "Null"},
                    RenderCase{"Bool", JsonValue{true}, "Bool(true)"},
                    RenderCase{"Unsigned", u64(18446744073709551615u), "Number(18446744073709551615)"},
                    RenderCase{"Negative", i64(-5), "Number(-5)"},
                    RenderCase{"WholeFloat", f64(1.0), "Number(1.0)"},
                    RenderCase{"MinusZero", f64(-0.0), "Number(-0.0)"},
                    RenderCase{"Fraction", f64(0.1), "Number(0.1)"},
                    RenderCase{"Large", f64(1e300), "Number(1e+300)"},
                    RenderCase{"Infinity", f64(-kInf), "Number(-inf)"},
                    RenderCase{"Big", big("-9223372036854775809"), "Number(-9223372036854775809)"},
                    RenderCase{"String", text("a\"\n"), "String(\"a\\\"\\n\")"},
                    RenderCase{"Array", array({u64(1), JsonValue{}}), "Array([Number(1), Null])"},
                    RenderCase{"Object", object({{"a", array({})}, {"b", object({})}}),
                               "Object({\"a\": Array([]), \"b\": Object({})})"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
