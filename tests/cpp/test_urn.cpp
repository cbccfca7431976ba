/*
 * Tests URN handling. It checks the namespace constants, the validity and module or field split of
 * a table of texts, and the 127-byte limit on device URNs. It also checks the device URN that a
 * module URN derives, how splitting behaves on megabyte texts, and the text and debug forms.
 */
#include "talk/urn.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/debug.hpp"

namespace plovan::talk {
namespace {

// Building the prefixes from the constants lets each case cover both the current and the v1
// namespace.
const std::string kCurrent = "urn:" + std::string(URN_NAMESPACE);
const std::string kLegacy = "urn:" + std::string(URN_NAMESPACE_V1);

TEST(UrnConstants, DeriveFromTheNamespace) {
  EXPECT_EQ(URN_NAMESPACE, "plovan.dev");
  EXPECT_EQ(URN_NAMESPACE_V1, "plovan.dev/v1");
  EXPECT_EQ(TIMESTAMP_FIELD_URN, "urn:plovan.dev/field/timestamp");
  EXPECT_EQ(MAX_URN, 127u);
}

// valid is the expected result of PlovanUrn::create. module and field are the expected splits; an
// empty optional means the text must not split that way.
struct SplitCase {
  std::string text;
  bool valid;
  std::optional<ModuleParts> module;
  std::optional<FieldParts> field;
};

class UrnSplit : public testing::TestWithParam<SplitCase> {};

TEST_P(UrnSplit, ValidatesAndSplits) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(PlovanUrn::create(c.text).ok(), c.valid);
  EXPECT_EQ(module_split(c.text), c.module);
  EXPECT_EQ(field_split(c.text), c.field);
  // A typed URN parses only when the text is valid and also splits into the matching parts.
  EXPECT_EQ(ModuleUrn::from_string(c.text).has_value(), c.valid && c.module.has_value());
  EXPECT_EQ(FieldUrn::from_string(c.text).has_value(), c.valid && c.field.has_value());
}

const std::string kUuid = "3f2a9c1e-0b4d-4e8f-9a6b-1c2d3e4f5a6b";
const std::string kUpperUuid = "3F2A9C1E-0B4D-4E8F-9A6B-1C2D3E4F5A6B";

// Any text after kCurrent + "/" is valid, but a split needs exact segments. A hyphen, a non-ASCII
// byte, a trailing newline or slash, or an extra segment prevents a split, while "." is accepted
// as a module name. The prefix is case-sensitive, and the timestamp field URN is valid yet splits
// as neither.
INSTANTIATE_TEST_SUITE_P(
    Table, UrnSplit,
    testing::Values(
        SplitCase{kCurrent + "/module/dev01/amp.raw", true, ModuleParts{"dev01", "amp.raw"}, {}},
        SplitCase{kLegacy + "/module/dev01/amp.raw", true, ModuleParts{"dev01", "amp.raw"}, {}},
        SplitCase{kCurrent + "/module/" + kUuid + "/mod_a", true, ModuleParts{kUuid, "mod_a"}, {}},
        SplitCase{kCurrent + "/module/" + kUpperUuid + "/mod_a", true, ModuleParts{kUpperUuid, "mod_a"}, {}},
        SplitCase{kCurrent + "/field/dev01/amp.raw/ch_1", true, {}, FieldParts{"dev01", "amp.raw", "ch_1"}},
        SplitCase{kLegacy + "/field/dev01/amp.raw/ch_1", true, {}, FieldParts{"dev01", "amp.raw", "ch_1"}},
        SplitCase{kCurrent + "/module/dev-01/mod_a", true, {}, {}},
        SplitCase{kCurrent + "/module/dev01/mod_a/extra", true, {}, {}},
        SplitCase{kCurrent + "/anything at all", true, {}, {}},
        SplitCase{kCurrent + "/", true, {}, {}},
        SplitCase{kCurrent + "/module/dev01/mod_a\n", true, {}, {}},
        SplitCase{kCurrent + "/module/dev01/mod_a/", true, {}, {}},
        SplitCase{kCurrent + "/module/dev01/", true, {}, {}},
        SplitCase{kCurrent + "/module/dev01/.", true, ModuleParts{"dev01", "."}, {}},
        SplitCase{kCurrent + "/module/dev\xc3\xa9/mod", true, {}, {}},
        SplitCase{"urn:plovanXdev/module/dev01/mod_a", false, {}, {}},
        SplitCase{"urn:plovan.dev/v1Xmodule/dev01/mod_a", true, {}, {}},
        SplitCase{"urn:plovan.dev", false, {}, {}},
        SplitCase{"URN:plovan.dev/module/dev01/mod_a", false, {}, {}},
        SplitCase{" urn:plovan.dev/module/dev01/mod_a", false, {}, {}},
        SplitCase{"", false, {}, {}},
        SplitCase{std::string(TIMESTAMP_FIELD_URN), true, {}, {}}));

TEST(DeviceUrn, LengthLimitIs127Bytes) {
  std::size_t head = DEVICE_URN_HEAD.size();
  // The head plus MAX_URN minus its size in 'a's is exactly 127 bytes; one more byte must fail.
  auto at_limit = DeviceUrn::create(std::string(MAX_URN - head, 'a'));
  ASSERT_TRUE(at_limit.ok());
  EXPECT_EQ(at_limit->text().size(), 127u);
  auto over = DeviceUrn::create(std::string(MAX_URN - head + 1, 'a'));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "assertion failed: urn.len() <= MAX_URN");
}

// A module URN in the legacy namespace still yields a device URN in the current namespace.
TEST(ModuleUrn, DeviceUrnUsesTheCurrentNamespace) {
  for (const std::string& ns : {kCurrent, kLegacy}) {
    ModuleUrn m{PlovanUrn{ns + "/module/dev01/amp"}};
    auto d = m.device_urn();
    ASSERT_TRUE(d.ok()) << ns;
    EXPECT_EQ(d->text(), "urn:plovan.dev/device/dev01");
  }
}

// Both failures come back as error values: a URN that does not split, and a device id long enough
// to push the device URN past MAX_URN.
TEST(ModuleUrn, DeviceUrnFailuresAreValues) {
  ModuleUrn unsplittable{PlovanUrn{"urn:other/x"}};
  auto bad = unsplittable.device_urn();
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Invalid module urn urn:other/x!");

  ModuleUrn long_device{PlovanUrn{kCurrent + "/module/" + std::string(200, 'd') + "/m"}};
  auto too_long = long_device.device_urn();
  ASSERT_FALSE(too_long.ok());
  EXPECT_EQ(too_long.error().message, "assertion failed: urn.len() <= MAX_URN");
}

// Length alone never decides a split; only content does. The 1 MiB module name still splits and
// gives a short device URN. A 1 MiB device id fails device_urn because of the 127-byte limit.
TEST(Urn, MegabyteTextsSplitByTheirContent) {
  const std::string mb(1 << 20, 'a');
  const std::string cases[] = {
      kCurrent + "/module/dev/" + mb,        // valid, however long
      kCurrent + "/module/dev/" + mb + "-",  // bad final character
      kCurrent + "/module/" + mb + "-x/mod", // hyphen in a long device id
      kCurrent + "/field/dev/" + mb + "/" + mb,
      mb,
  };
  // Only case 0 splits as a module, and the test below expects only case 3 to split as a field.
  const bool module_ok[] = {true, false, false, false, false};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(module_split(cases[i]).has_value(), module_ok[i]) << i;
    EXPECT_EQ(field_split(cases[i]).has_value(), i == 3) << i;
  }
  ModuleUrn huge{PlovanUrn{cases[0]}};
  EXPECT_TRUE(huge.device_urn().ok());
  ModuleUrn huge_device{PlovanUrn{kCurrent + "/module/" + mb + "/m"}};
  EXPECT_FALSE(huge_device.device_urn().ok());
}

// text() returns the raw characters, while the debug rendering escapes the quotes.
TEST(Urn, TextFormAndDebugRendering) {
  ModuleUrn m{PlovanUrn{"urn:plovan.dev/module/d/\"q\""}};
  EXPECT_EQ(m.text(), "urn:plovan.dev/module/d/\"q\"");
  EXPECT_EQ(debug::to_string(m), R"(ModuleUrn(PlovanUrn("urn:plovan.dev/module/d/\"q\"")))");
  EXPECT_EQ(debug::to_string(PlovanUrn{"u"}), R"(PlovanUrn("u"))");
  EXPECT_EQ(debug::to_string(DeviceUrn{PlovanUrn{"u"}}), R"(DeviceUrn(PlovanUrn("u")))");
  EXPECT_EQ(debug::to_string(FieldUrn{PlovanUrn{"u"}}), R"(FieldUrn(PlovanUrn("u")))");
  EXPECT_EQ(debug::to_string(InvalidUrn{}), "InvalidUrn");
}

}  // namespace
}  // namespace plovan::talk
