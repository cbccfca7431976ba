/*
 * Tests parse_uuid and to_string for UUIDs. Every accepted spelling must parse to the same sixteen
 * bytes, and every malformed spelling must be rejected. Printing always uses the hyphenated
 * lower-case form, and a default Uuid prints as all zeros.
 */
#include "command/uuid.hpp"

#include <gtest/gtest.h>

namespace {

using plovan::command::parse_uuid;
using plovan::command::Uuid;

// These are the sixteen bytes that every accepted spelling below writes in hex, in order.
const Uuid kId{{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8}};

class UuidAccepted : public testing::TestWithParam<const char*> {};

TEST_P(UuidAccepted, ReadsTheSameSixteenBytes) {
  auto id = parse_uuid(GetParam());
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(*id, kId);
}

// Accepted forms are 36-character hyphenated text in any mix of letter case, 32 bare hex digits,
// the hyphenated form in braces, and the hyphenated form after a lower-case "urn:uuid:" prefix.
INSTANTIATE_TEST_SUITE_P(EveryForm, UuidAccepted,
                         testing::Values("67e55044-10b1-426f-9247-bb680e5fe0c8",
                                         "67E55044-10B1-426F-9247-BB680E5FE0C8",
                                         "67e55044-10B1-426f-9247-Bb680e5fE0c8",
                                         "67e5504410b1426f9247bb680e5fe0c8",
                                         "67E5504410B1426F9247BB680E5FE0C8",
                                         "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                                         "urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",
                                         "urn:uuid:67E55044-10B1-426F-9247-BB680E5FE0C8"));

class UuidRejected : public testing::TestWithParam<const char*> {};

TEST_P(UuidRejected, IsNotAUuid) { EXPECT_FALSE(parse_uuid(GetParam()).has_value()); }

// Braces and the URN prefix are each accepted only around the hyphenated form and never combined.
// A wrong length, a misplaced hyphen, any other separator, bracket or blank, and a leading sign
// are all rejected.
INSTANTIATE_TEST_SUITE_P(
    Malformed, UuidRejected,
    testing::Values("",                                               // empty
                    "67e55044-10b1-426f-9247-bb680e5fe0c",            // 35 characters
                    "67e55044-10b1-426f-9247-bb680e5fe0c80",          // 37 characters
                    "67e5504410b1426f9247bb680e5fe0c",                // 31 digits
                    "67e5504410b1426f9247bb680e5fe0c80",              // 33 digits
                    "67e55044-10b1-426f-9247-bb680e5fe0cg",           // not a hex digit
                    "67e5504-410b1-426f-9247-bb680e5fe0c8",           // hyphen out of place
                    "67e55044-10b1-426f-9247_bb680e5fe0c8",           // another separator
                    "67e55044-10b1-426f-9247-bb680e5fe0-8",           // hyphen in place of a digit
                    "-67e5504410b1426f9247bb680e5fe0c8-",             // 32 digits with hyphens around
                    "{67e5504410b1426f9247bb680e5fe0c8}",             // braces around 32 digits
                    "{67e55044-10b1-426f-9247-bb680e5fe0c8",          // open brace only
                    "(67e55044-10b1-426f-9247-bb680e5fe0c8)",         // other brackets
                    "urn:uuid:67e5504410b1426f9247bb680e5fe0c8",      // URN with 32 digits
                    "URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8",  // prefix in upper case
                    "uuid:67e55044-10b1-426f-9247-bb680e5fe0c8",      // partial prefix
                    "urn:uuid:{67e55044-10b1-426f-9247-bb680e5fe0c8}",
                    " 67e55044-10b1-426f-9247-bb680e5fe0c8",          // blank before
                    "67e55044-10b1-426f-9247-bb680e5fe0c8 ",          // blank after
                    "+7e55044-10b1-426f-9247-bb680e5fe0c8"));         // sign, which some number parsers take

TEST(Uuid, PrintsTheHyphenatedLowerCaseForm) {
  EXPECT_EQ(plovan::command::to_string(kId), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  // A default-constructed Uuid prints as all zeros.
  EXPECT_EQ(plovan::command::to_string(Uuid{}), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
