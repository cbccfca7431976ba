/*
 * Checks MediaType::parse against a table of accepted and refused texts, then checks the parts
 * kept from one accepted text. Each accepted text must come back unchanged from text(), with its
 * case, spacing and quoting as given. Each refused text must fail with exactly the expected
 * description, whose positions are 0-based byte offsets into the input. The table thus fixes both
 * the grammar and the wording and offsets of every error message.
 */
#include "talk/media_type.hpp"

#include <gtest/gtest.h>

namespace plovan::talk {
namespace {

struct MediaCase {
  std::string text;
  // Compared verbatim with error().description, so any change to an error message's wording or
  // position must be made here too.
  std::string fault;  // empty when the text is a media type
};

class MediaTypes : public testing::TestWithParam<MediaCase> {};

TEST_P(MediaTypes, ParseOrDescribeTheFault) {
  const MediaCase& c = GetParam();
  // The result is tested with ok() before either -> or error() is used on it.
  auto r = MediaType::parse(c.text);
  if (c.fault.empty()) {
    ASSERT_TRUE(r.ok()) << r.error().description;
    // A round trip, not a normalization: "Text/Plain" must come back with its capitals and the
    // spaces around ';' must stay.
    EXPECT_EQ(r->text(), c.text);
  } else {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().description, c.fault);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, MediaTypes,
    testing::Values(MediaCase{"text/plain", ""}, MediaCase{"application/json", ""},
                    MediaCase{"application/vnd.plovan+json", ""}, MediaCase{"Text/Plain", ""},
                    MediaCase{"text/plain;charset=utf-8", ""}, MediaCase{"text/plain; charset=utf-8", ""},
                    MediaCase{"text/plain ;\tcharset=utf-8 ; format=flowed", ""},
                    MediaCase{"multipart/mixed; boundary=\"a b;c=d\\\"e\"", ""},
                    MediaCase{"text/plain; name=\"\"", ""}, MediaCase{"x-custom/x-sub", ""},
                    MediaCase{"", "expected a token at position 0"},
                    MediaCase{"textplain", "missing '/' between type and subtype"},
                    MediaCase{"text", "missing '/' between type and subtype"},
                    MediaCase{"/plain", "expected a token at position 0"},
                    MediaCase{"text/", "expected a token at position 5"},
                    MediaCase{"text /plain", "missing '/' between type and subtype"},
                    MediaCase{"text/plain/x", "unexpected byte 0x2f at position 10"},
                    MediaCase{"text/plain ", "unexpected byte 0x20 at position 10"},
                    MediaCase{"text/plain;", "expected a token at position 11"},
                    MediaCase{"text/plain; charset", "missing '=' after parameter name at position 19"},
                    MediaCase{"text/plain; charset=", "expected a token at position 20"},
                    MediaCase{"text/plain; charset = utf-8", "missing '=' after parameter name at position 19"},
                    MediaCase{"text/plain; a=\"open", "unterminated quoted string starting at position 14"},
                    MediaCase{"text/plain; a=\"x\\", "unterminated quoted string starting at position 14"},
                    MediaCase{"text/plain; a=\"\r\"", "unexpected byte 0x0d at position 15"},
                    MediaCase{"text/pl\xc3\xa4in", "unexpected byte 0xc3 at position 7"},
                    MediaCase{"text/plain; a=\"\xc3\xa4\"", "unexpected byte 0xc3 at position 15"},
                    MediaCase{"te(x)t/plain", "missing '/' between type and subtype"}));

TEST(MediaType, KeepsTypeAndSubtype) {
  auto r = MediaType::parse("application/json; charset=utf-8");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->type(), "application");
  EXPECT_EQ(r->subtype(), "json");
}

}  // namespace
}  // namespace plovan::talk
