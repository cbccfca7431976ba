#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/ascii.hpp"

namespace plovan::utf8 {
namespace {

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// One table for the three views of a text: the wire decoder's check, the repaired text shown
// where a text must be shown anyway, and the first sequence as next() reads it.
struct Case {
  std::string bytes;
  std::size_t valid_up_to;  // == bytes.size() when valid
  std::optional<std::uint8_t> error_len;
  std::string repaired;
};

class Utf8 : public testing::TestWithParam<Case> {};

TEST_P(Utf8, CheckAndRepairAgree) {
  const Case& c = GetParam();
  const Check got = check(bytes_of(c.bytes).data(), c.bytes.size());
  EXPECT_EQ(got.ok, c.valid_up_to == c.bytes.size());
  EXPECT_EQ(got.valid_up_to, c.valid_up_to);
  EXPECT_EQ(got.error_len, c.error_len);
  EXPECT_EQ(repaired(bytes_of(c.bytes)), c.repaired);
}

const std::string R(kReplacementText);

INSTANTIATE_TEST_SUITE_P(
    Texts, Utf8,
    testing::Values(Case{"", 0, std::nullopt, ""}, Case{"plain ascii text", 16, std::nullopt, "plain ascii text"},
                    Case{"é✓𝄞", 9, std::nullopt, "é✓𝄞"},
                    Case{"ab\x80", 2, 1, "ab" + R},              // lone continuation byte
                    Case{"\xc0\xaf", 0, 1, R + R},               // overlong lead
                    Case{"\xe0\x80\x80", 0, 1, R + R + R},       // overlong three-byte form
                    Case{"\xed\xa0\x80", 0, 1, R + R + R},       // surrogate
                    Case{"\xf4\x90\x80\x80", 0, 1, R + R + R + R},  // above U+10FFFF
                    Case{"\xe2\x9c", 0, std::nullopt, R},        // text ends inside a sequence
                    Case{"\xe2\x9cx", 0, 2, R + "x"},            // maximal subpart, then ASCII
                    Case{"0123456789\xf0\x9f\x98", 10, std::nullopt, "0123456789" + R}));

TEST(Utf8, NextDecodesAndAppendEncodes) {
  for (char32_t c : {U'a', U'é', U'✓', U'𝄞', char32_t{0x10ffff}}) {
    std::string text;
    append(text, c);
    const Sequence seq = next(bytes_of(text).data(), text.size());
    EXPECT_EQ(seq.status, Sequence::Ok);
    EXPECT_EQ(seq.code, c);
    EXPECT_EQ(seq.length, text.size());
  }
}

TEST(Ascii, FoldsOnlyAsciiLetters) {
  EXPECT_TRUE(ascii::iequals("WebSocket", "websocket"));
  EXPECT_TRUE(ascii::iequals("ListDevices", "LISTDEVICES"));
  EXPECT_FALSE(ascii::iequals("ws", "wss"));
  EXPECT_FALSE(ascii::iequals("\xc3\x89", "\xc3\xa9"));  // É and é: not ASCII, not folded
  EXPECT_FALSE(ascii::iequals("[", "{"));                // '[' is 'Z' + 1, '{' is 'z' + 1
}

}  // namespace
}  // namespace plovan::utf8
