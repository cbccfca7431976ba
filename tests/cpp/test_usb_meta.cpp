/*
 * Tests decoding and encoding of USB metadata messages. Each message is a state text followed by
 * optional additional information in one of three variants. Table cases check the decoded state
 * and the entries given by to_map, and then re-encode and decode again. Separate cases pin the
 * error each truncated or invalid frame gives.
 */
#include "talk/usb_meta.hpp"

#include <gtest/gtest.h>

#include "wire_bytes.hpp"

#include <limits>

#include "base/debug.hpp"

namespace plovan::talk {
namespace {

using namespace test_bytes;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Returns the double's eight in-memory bytes, as the value cases place them after the variant
// index.
Bytes f64(double v) {
  Bytes b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}

struct MetaCase {
  const char* name;
  Bytes input;
  std::string state;
  std::optional<Entries> additional;
};

class UsbMeta : public testing::TestWithParam<MetaCase> {};

TEST_P(UsbMeta, DecodesToStateAndEntries) {
  const MetaCase& c = GetParam();
  auto r = decode_usb_meta(c.input);
  ASSERT_TRUE(r.ok()) << debug::to_string(r.error());
  EXPECT_EQ(r->state, c.state);
  ASSERT_EQ(r->additional.has_value(), c.additional.has_value());
  if (c.additional) {
    EXPECT_EQ(r->additional->to_map(), *c.additional);
  }
  // Encoding a decoded message and decoding it again must give back an equal message.
  EXPECT_EQ(decode_usb_meta(encode_usb_meta(*r)).value(), *r);
}

// After the state text and the option tag come a u32 variant index and its payload. Index 2 is a
// reason text, index 0 is an f64 value, and index 1 is a u64 source id plus a command text. to_map
// prints 3.0 as "3" and the u64 maximum in full, and bytes past the message are ignored.
INSTANTIATE_TEST_SUITE_P(
    Table, UsbMeta,
    testing::Values(
        MetaCase{"state_only", cat({text("connected"), {0}}), "connected", std::nullopt},
        MetaCase{"reason", cat({text("connected"), {1}, {2, 0, 0, 0}, text("cable")}), "connected",
                 Entries{{"reason", "cable"}}},
        MetaCase{"value", cat({text("s"), {1}, {0, 0, 0, 0}, f64(1.5)}), "s", Entries{{"value", "1.5"}}},
        MetaCase{"whole_value", cat({text("s"), {1}, {0, 0, 0, 0}, f64(3.0)}), "s", Entries{{"value", "3"}}},
        MetaCase{"command", cat({text("s"), {1}, {1, 0, 0, 0}, le(~0ull, 8), text("go")}), "s",
                 Entries{{"source_id", "18446744073709551615"}, {"cmd", "go"}}},
        MetaCase{"trailing_bytes", cat({text("s"), {0}, {7, 7, 7}}), "s", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(UsbMeta, Failures) {
  // A missing option tag, tag 2, variant 3 of 3, a value cut to two bytes, and a state that is not
  // UTF-8 must each fail with these exact texts.
  const std::pair<Bytes, std::string> cases[] = {
      {text("connected"), "UnexpectedEnd"},
      {cat({text("s"), {2}}), "InvalidOptionTag(2)"},
      {cat({text("s"), {1}, {3, 0, 0, 0}}),
       "InvalidValue(\"invalid value: integer `3`, expected variant index 0 <= i < 3\")"},
      {cat({text("s"), {1}, {0, 0, 0, 0}, {0, 0}}), "UnexpectedEnd"},
      {cat({le(1, 8), {0xff}, {0}}), "InvalidUtf8(0, Some(1))"},
  };
  for (const auto& [input, error] : cases) {
    auto r = decode_usb_meta(input);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(debug::to_string(r.error()), error);
  }
}

TEST(UsbMeta, DebugRendering) {
  UsbMetaMsg m{"s", AdditionalInfo{AdditionalInfo::CommandInfo{7, "go"}}};
  EXPECT_EQ(debug::to_string(m),
            "UsbMetaMsg { state: \"s\", additional: Some(CommandInfo { source_id: 7, cmd: \"go\" }) }");
  // The debug form keeps ".0" on a whole number, unlike the "3" that to_map gives.
  EXPECT_EQ(debug::to_string(AdditionalInfo{AdditionalInfo::ValueInfo{2.0}}), "ValueInfo { value: 2.0 }");
}

}  // namespace
}  // namespace plovan::talk
