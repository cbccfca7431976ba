/*
 * Checks the client side of the WebSocket opening handshake: the key a client sends, the accept
 * value it expects back, the Base64 and header-token helpers under them, and the check of a
 * server's upgrade reply. One fixed key and its accept value feed both the direct test and every
 * reply case.
 */
#include "net/handshake.hpp"

#include <gtest/gtest.h>

#include <set>

namespace {

using namespace plovan::net;

TEST(Handshake, AcceptForTheExampleKey) {
  EXPECT_EQ(accept_for("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(Handshake, KeyIsTheBase64OfTheNonce) {
  const std::array<std::uint8_t, 16> nonce{'t', 'h', 'e', ' ', 's', 'a', 'm', 'p',
                                           'l', 'e', ' ', 'n', 'o', 'n', 'c', 'e'};
  EXPECT_EQ(make_key(nonce), "dGhlIHNhbXBsZSBub25jZQ==");
}

// Sixteen bytes are five full 3-byte groups (20 characters) plus one byte, which gives two
// characters and two padding signs, 24 in all. The set catches any repeat among the 64 draws.
TEST(Handshake, GeneratedKeysAreFreshAndWellFormed) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string key = generate_key();
    EXPECT_EQ(key.size(), 24u);
    EXPECT_EQ(key.substr(22), "==");
    seen.insert(key);
  }
  EXPECT_EQ(seen.size(), 64u);
}

// Padding follows the input length modulo 3: one spare byte gives "==", two give "=", none gives
// none. The last case uses bytes above 0x7f, which reach the encoder as unsigned through the cast.
TEST(Handshake, Base64) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  for (const auto& [in, out] : cases) {
    const std::string_view s(in);
    EXPECT_EQ(base64_encode({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}), out) << in;
  }
}

// Tokens are comma-separated, matched whole and without regard to case, with the spaces around
// them ignored.
TEST(Handshake, TokenLists) {
  EXPECT_TRUE(has_token("Upgrade", "upgrade"));
  EXPECT_TRUE(has_token("keep-alive, UPGRADE", "upgrade"));
  EXPECT_TRUE(has_token(" upgrade ,x", "upgrade"));
  EXPECT_FALSE(has_token("upgrades", "upgrade"));
  EXPECT_FALSE(has_token("", "upgrade"));
  EXPECT_FALSE(has_token("keep-alive", "upgrade"));
}

struct ReplyCase {
  const char* name;
  UpgradeReply reply;
  bool accepted;
};

const std::string kKey = "dGhlIHNhbXBsZSBub25jZQ==";
const std::string kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

class HandshakeReply : public testing::TestWithParam<ReplyCase> {};

TEST_P(HandshakeReply, IsCheckedAsTheRfcAsks) { EXPECT_EQ(upgrade_accepted(GetParam().reply, kKey), GetParam().accepted); }

// Each failing case breaks one part of the Good reply. WrongAccept changes only the last
// character, so the accept value must match exactly.
INSTANTIATE_TEST_SUITE_P(
    Handshake, HandshakeReply,
    testing::Values(ReplyCase{"Good", {11, 101, "websocket", "Upgrade", kAccept}, true},
                    ReplyCase{"CaseInsensitive", {11, 101, "WebSocket", "keep-alive, upgrade", kAccept}, true},
                    ReplyCase{"Http10", {10, 101, "websocket", "Upgrade", kAccept}, false},
                    ReplyCase{"NotSwitching", {11, 200, "websocket", "Upgrade", kAccept}, false},
                    ReplyCase{"NoUpgradeHeader", {11, 101, "", "Upgrade", kAccept}, false},
                    ReplyCase{"OtherUpgrade", {11, 101, "h2c", "Upgrade", kAccept}, false},
                    ReplyCase{"NoConnectionUpgrade", {11, 101, "websocket", "keep-alive", kAccept}, false},
                    ReplyCase{"WrongAccept", {11, 101, "websocket", "Upgrade", "s3pPLMBiTxaQ9kYGzzhZRbK+xOp="}, false},
                    ReplyCase{"NoAccept", {11, 101, "websocket", "Upgrade", ""}, false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
