// Debug renderings of command results, as the Python result classes show them, and the commit
// hash text of version information.
#include <array>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "command/packet.hpp"

namespace {

using namespace plovan::command;
using plovan::debug::to_string;

// A record renders as its type name with each field and its value inside braces; integers are
// written bare.
TEST(CommandRender, DigitalState) {
  EXPECT_EQ(to_string(DigitalState{5, 255}), "DigitalState { digital_data: 5, digital_mask: 255 }");
}

TEST(CommandRender, Version) {
  // Strings are quoted and escaped: the inner quote of ab"c becomes \" and the newline after S
  // becomes a backslash and n.
  EXPECT_EQ(to_string(Version{1, "1.2", "ab\"c", "S\n"}),
            "Version { id: 1, version: \"1.2\", commit_hash: \"ab\\\"c\", serial_number: \"S\\n\" }");
}

TEST(CommandRender, VersionsWithEmptyAndFilledMaps) {
  // An empty map renders as {}. The module map is given key 2 first, yet the expected text lists
  // key 1 first, so the rendering follows key order and not the order of the initializer. Each
  // ModuleVersion renders under the name Version.
  Versions v{Version{0, "h", "c", "s"}, {}, {{2, ModuleVersion{2, "m", "d", "t"}}, {1, ModuleVersion{1, "n", "e", "u"}}}};
  EXPECT_EQ(to_string(v),
            "Versions { hub_version: Version { id: 0, version: \"h\", commit_hash: \"c\", serial_number: \"s\" }, "
            "follower_versions: {}, "
            "module_versions: {1: Version { id: 1, version: \"n\", commit_hash: \"e\", serial_number: \"u\" }, "
            "2: Version { id: 2, version: \"m\", commit_hash: \"d\", serial_number: \"t\" }} }");
}

TEST(CommandRender, TovaskSerialNumbers) {
  // Vectors render in square brackets; nested vectors of numbers stay unquoted, and empty ones are
  // [].
  TovaskSerialNumbers s{"H", {"a", "b"}, {}, {{1, 2}, {3}, {}}};
  EXPECT_EQ(to_string(s),
            "TovaskSerialNumbers { hub_serial_number: \"H\", follower_serial_numbers: [\"a\", \"b\"], "
            "module_serial_numbers: [], asic_serial_numbers: [[1, 2], [3], []] }");
}

TEST(CommandRender, VersionInformationAsTovaskVersion) {
  // VersionInformation renders under the name TovaskVersion. Its nine commit-hash bytes are shown
  // as a quoted string, with NUL bytes as \0 escapes (backslashes are literal inside the raw
  // string).
  VersionInformation v{1, 2, 3, {'a', 'b', 'c', 0, 0, 0, 0, 0, 0}, 1, 1};
  EXPECT_EQ(to_string(v), R"(TovaskVersion { major: 1, minor: 2, patch: 3, commit_hash: "abc\0\0\0\0\0\0" })");
  // The byte 0xff is never valid in UTF-8, so the last byte renders as U+FFFD, written raw as its
  // three UTF-8 bytes rather than escaped; the earlier zero bytes stay \0.
  v.commit_hash[8] = 0xff;
  EXPECT_EQ(to_string(v), "TovaskVersion { major: 1, minor: 2, patch: 3, commit_hash: \"abc\\0\\0\\0\\0\\0\xEF\xBF\xBD\" }");
}

TEST(CommandRender, Results) {
  // A variant renders as its alternative's name, with the payload in parentheses when there is
  // one; a payload-less alternative gives the bare name.
  EXPECT_EQ(to_string(ResponseData{data::TestConnection{}}), "TestConnection");
  EXPECT_EQ(to_string(ResponseData{data::Float{1.5f}}), "Float(1.5)");
  // The float 0.1f renders as 0.1 because the shortest text is taken at float width, not after
  // widening to double.
  EXPECT_EQ(to_string(ResponseData{data::Float{0.1f}}), "Float(0.1)");
  // A whole double still gets ".0", so 2.0 is not shown as 2.
  EXPECT_EQ(to_string(ResponseData{data::AvailableDiskSpace{2.0}}), "AvailableDiskSpace(2.0)");
  EXPECT_EQ(to_string(ResponseData{data::Bytes{{1, 2}}}), "Bytes([1, 2])");
  EXPECT_EQ(to_string(ResponseData{data::Integer{-7}}), "Integer(-7)");
  EXPECT_EQ(to_string(ResponseData{data::EegMetadata{}}), "EegMetadata(EegSourceMetadata { fw_version: None, config: None })");
  EXPECT_EQ(to_string(ResponseData{data::TovaskEmptyResponse{}}), "TovaskEmptyResponse(EmptyCommandResponse)");
}

TEST(CommandRender, Answers) {
  // The id renders as lowercase hex in 8-4-4-4-12 groups, with no quotes.
  Uuid id{{0x67, 0xe5, 0x50, 0x44, 0x10, 0xb1, 0x42, 0x6f, 0x92, 0x47, 0xbb, 0x68, 0x0e, 0x5f, 0xe0, 0xc8}};
  EXPECT_EQ(to_string(ServerMessage{answer::Error{{id, -3, "bad"}}}),
            "Error(CommandError { id: 67e55044-10b1-426f-9247-bb680e5fe0c8, error_code: -3, msg: \"bad\" })");
  // response_data is optional, so a present value is wrapped in Some(...).
  EXPECT_EQ(to_string(ServerMessage{answer::Response{{id, data::Short{9}}}}),
            "Response(ResponseMessage { id: 67e55044-10b1-426f-9247-bb680e5fe0c8, response_data: Some(Short(9)) })");
}

// bytes has nine entries to match the commit hash, and name becomes the test's name.
struct HashCase {
  const char* name;
  std::array<std::uint8_t, 9> bytes;
  std::string expected;
};

// Without this, gtest failure output would print the raw struct; with it, a failing case shows
// only its name.
void PrintTo(const HashCase& c, std::ostream* os) { *os << c.name; }

class CommitHashText : public testing::TestWithParam<HashCase> {};

// Unlike the debug rendering, commit_hash_text returns raw text: zero bytes are kept as bytes, and
// only ill-formed UTF-8 is replaced, one U+FFFD per maximal subpart.
TEST_P(CommitHashText, ReplacesEachMaximalSubpart) {
  VersionInformation v;
  v.commit_hash = GetParam().bytes;
  EXPECT_EQ(commit_hash_text(v), GetParam().expected);
}

// The three UTF-8 bytes of U+FFFD. In the OverlongThreeBytes case, a 0xe0 lead needs a second byte
// in 0xa0..0xbf. So 0xe0 ends as a subpart on its own and 0x80 forms another, giving two
// replacements before 'A'.
const std::string kFffd = "\xEF\xBF\xBD";

// 0xe2 0x82 is a valid but unfinished three-byte prefix, so it gives one replacement whether it
// ends the input or is followed by ASCII. 0xed allows only 0x80..0x9f next, so the surrogate bytes
// 0xed 0xa0 0x80 are three separate subparts. 0xf4 allows only 0x80..0x8f, so 0xf4 0x90 0x80 0x80
// gives four. The lambda names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Utf8, CommitHashText,
    testing::Values(
        HashCase{"Ascii", {'0', '1', '2', '3', '4', '5', '6', '7', '8'}, "012345678"},
        HashCase{"ZerosKept", {'a', 'b', 'c', 0, 0, 0, 0, 0, 0}, "abc" + std::string(6, '\0')},
        HashCase{"InvalidByte", {'a', 'b', 'c', 0, 0, 0, 0, 0, 0xff}, "abc" + std::string(5, '\0') + kFffd},
        HashCase{"FourByteSequence", {0xf0, 0x9f, 0x98, 0x80, 'a', 'b', 'c', 'd', 'e'}, "\xf0\x9f\x98\x80" "abcde"},
        HashCase{"TwoByteSequence", {0xc3, 0xa9, 'a', 'b', 'c', 'd', 'e', 'f', 'g'}, "\xc3\xa9" "abcdefg"},
        HashCase{"TruncatedAtEnd", {'a', 'b', 'c', 'd', 'e', 'f', 'g', 0xe2, 0x82}, "abcdefg" + kFffd},
        HashCase{"TruncatedBeforeAscii", {0xe2, 0x82, 'A', 0, 0, 0, 0, 0, 0}, kFffd + "A" + std::string(6, '\0')},
        HashCase{"FourByteTruncated", {0xf1, 0x80, 0x80, 'A', 0, 0, 0, 0, 0}, kFffd + "A" + std::string(5, '\0')},
        HashCase{"OverlongThreeBytes", {0xe0, 0x80, 'A', 0, 0, 0, 0, 0, 0}, kFffd + kFffd + "A" + std::string(6, '\0')},
        HashCase{"OverlongTwoBytes", {0xc0, 0xaf, 0, 0, 0, 0, 0, 0, 0}, kFffd + kFffd + std::string(7, '\0')},
        HashCase{"Surrogate", {0xed, 0xa0, 0x80, 0, 0, 0, 0, 0, 0}, kFffd + kFffd + kFffd + std::string(6, '\0')},
        HashCase{"BeyondUnicode", {0xf4, 0x90, 0x80, 0x80, 0, 0, 0, 0, 0}, kFffd + kFffd + kFffd + kFffd + std::string(5, '\0')},
        HashCase{"LoneContinuations", {0x80, 0xbf, 0, 0, 0, 0, 0, 0, 0}, kFffd + kFffd + std::string(7, '\0')}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
