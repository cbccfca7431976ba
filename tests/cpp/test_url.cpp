/*
 * Table test of parse_url, where each text either yields the expected Url or nullopt. In the
 * cases, a Url holds the host with IPv6 brackets removed, the port as text without leading zeros,
 * and a host-and-port text that omits port 80 and keeps the brackets. The last part is the path
 * and query, which defaults to "/".
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

namespace {

using plovan::net::parse_url;
using plovan::net::Url;

struct UrlCase {
  const char* text;
  std::optional<Url> url;
};

class UrlParse : public testing::TestWithParam<UrlCase> {};

// The text is streamed on failure so a failing row names its input.
TEST_P(UrlParse, Parses) { EXPECT_EQ(parse_url(GetParam().text), GetParam().url) << GetParam().text; }

// Only ws and http are accepted, in any letter case, and an empty port falls back to 80. Port 0,
// ports above 65535, user info, fragments, spaces, CR or LF, and unbracketed or empty IPv6 hosts
// are all rejected.
INSTANTIATE_TEST_SUITE_P(
    Url, UrlParse,
    testing::Values(
        UrlCase{"ws://hub", Url{"hub", "80", "hub", "/"}},
        UrlCase{"ws://hub:8080/ws", Url{"hub", "8080", "hub:8080", "/ws"}},
        UrlCase{"WS://Hub.local:80/a/b?x=1&y=2", Url{"Hub.local", "80", "Hub.local", "/a/b?x=1&y=2"}},
        UrlCase{"http://10.0.0.1:9000", Url{"10.0.0.1", "9000", "10.0.0.1:9000", "/"}},
        UrlCase{"ws://hub?q", Url{"hub", "80", "hub", "/?q"}},
        UrlCase{"ws://hub:", Url{"hub", "80", "hub", "/"}},
        UrlCase{"ws://hub:00081/", Url{"hub", "81", "hub:81", "/"}},
        UrlCase{"ws://[::1]:9001/x", Url{"::1", "9001", "[::1]:9001", "/x"}},
        UrlCase{"ws://[fe80::1:2]", Url{"fe80::1:2", "80", "[fe80::1:2]", "/"}},
        UrlCase{"ws://[::ffff:10.0.0.1]:81", Url{"::ffff:10.0.0.1", "81", "[::ffff:10.0.0.1]:81", "/"}},
        UrlCase{"wss://hub", std::nullopt}, UrlCase{"https://hub/ws", std::nullopt},
        UrlCase{"ftp://hub", std::nullopt}, UrlCase{"hub:80", std::nullopt}, UrlCase{"", std::nullopt},
        UrlCase{"ws://", std::nullopt}, UrlCase{"ws:///path", std::nullopt}, UrlCase{"ws://:80", std::nullopt},
        UrlCase{"ws://hub:0", std::nullopt}, UrlCase{"ws://hub:65536", std::nullopt},
        UrlCase{"ws://hub:123456", std::nullopt}, UrlCase{"ws://hub:8a", std::nullopt},
        UrlCase{"ws://user@hub", std::nullopt}, UrlCase{"ws://hub/#frag", std::nullopt},
        UrlCase{"ws://hub/a b", std::nullopt}, UrlCase{"ws://hub/\r\nX-Evil: 1", std::nullopt},
        UrlCase{"ws://[::1", std::nullopt}, UrlCase{"ws://[]:80", std::nullopt}, UrlCase{"ws://[::1]x", std::nullopt},
        UrlCase{"ws://[hub]", std::nullopt}, UrlCase{"ws://::1/", std::nullopt}));

}  // namespace
