/*
 * Checks the generic debug renderer, which writes values the way the Python result classes show
 * them. Strings are checked as a table of input and expected text, covering escapes and the
 * replacement of ill-formed UTF-8. Vectors, optionals, maps, booleans and Bare names are checked
 * directly. Record and tuple append into a caller's string: Record gathers fields through chained
 * field calls and closes only at finish.
 */
#include "base/debug.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using plovan::debug::to_string;

struct QuoteCase {
  std::string text;
  std::string shown;
};

class Quoted : public testing::TestWithParam<QuoteCase> {};

TEST_P(Quoted, EscapesAndReplaces) { EXPECT_EQ(to_string(GetParam().text), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Texts, Quoted,
    testing::Values(QuoteCase{"", R"("")"}, QuoteCase{"plain é ✓", R"("plain é ✓")"},
                    QuoteCase{"a\"b\\c", R"("a\"b\\c")"}, QuoteCase{"\n\r\t", R"("\n\r\t")"},
                    QuoteCase{std::string("a\0b", 3), R"("a\0b")"}, QuoteCase{"\x01\x7f", R"("\u{1}\u{7f}")"},
                    QuoteCase{"\xc2\x85\xe2\x80\x8b\xef\xbb\xbf", R"("\u{85}\u{200b}\u{feff}")"},
                    QuoteCase{"it's", R"("it's")"},
                    // Ill-formed UTF-8: one U+FFFD per maximal subpart.
                    QuoteCase{"\xe2\x82", "\"\xef\xbf\xbd\""}, QuoteCase{"\xe0\x80\x41", "\"\xef\xbf\xbd\xef\xbf\xbd" "A\""},
                    QuoteCase{"\xf0\x9f\x98", "\"\xef\xbf\xbd\""}, QuoteCase{"\xff\xfe", "\"\xef\xbf\xbd\xef\xbf\xbd\""},
                    QuoteCase{"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
                    QuoteCase{"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""}));

TEST(Debug, RendersContainersOptionalsAndRecords) {
  EXPECT_EQ(to_string(std::vector<std::uint8_t>{0, 255}), "[0, 255]");
  EXPECT_EQ(to_string(std::vector<std::string>{}), "[]");
  EXPECT_EQ(to_string(std::optional<int>{}), "None");
  EXPECT_EQ(to_string(std::optional<std::string>{"x"}), R"(Some("x"))");
  // Map keys go through the same renderer as values, so string keys are quoted and entries come in
  // the map's own order.
  EXPECT_EQ(to_string(std::map<std::string, std::vector<int>>{{"k", {1, 2}}, {"l", {}}}), R"({"k": [1, 2], "l": []})");
  EXPECT_EQ(to_string(std::map<int, int>{}), "{}");
  EXPECT_EQ(to_string(true), "true");
  EXPECT_EQ(to_string(plovan::debug::Bare{"ListDevices"}), "ListDevices");

  std::string out;
  // Each field is written as name: value, separated by commas inside braces; a Record with no
  // fields writes only its name at finish.
  plovan::debug::Record(out, "Field").field("urn", std::string("a")).field("rate_us", 0u).finish();
  EXPECT_EQ(out, R"(Field { urn: "a", rate_us: 0 })");
  out.clear();
  plovan::debug::Record(out, "Unit").finish();
  EXPECT_EQ(out, "Unit");
  out.clear();
  // Bare puts its text in unquoted, so a unit name can be one argument among rendered values.
  plovan::debug::tuple(out, "Tensor", plovan::debug::Bare{"Float"}, std::vector<int>{2, 3});
  EXPECT_EQ(out, "Tensor(Float, [2, 3])");
}

}  // namespace
