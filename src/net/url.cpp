/*
 * Turns a ws or http URL into what a plain connection needs: the host and port to resolve, the
 * Host header and the request target. parse_url first rejects whitespace and control bytes, then
 * splits scheme, authority and tail, and reads either a bracketed IPv6 literal or a name with an
 * optional port. Only after that does it derive the header and target; any rejection returns
 * nullopt and never a partial Url.
 */
#include "net/url.hpp"

#include <cstdint>

#include "base/ascii.hpp"

namespace plovan::net {
namespace {

// Compared against the normalized port text, so a port written as 0080 also counts as the default.
constexpr std::string_view kDefaultPort = "80";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex_or_colon_or_dot(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
}

// A name or IPv4 address: anything but the delimiters of the authority.
bool is_name_char(char c) { return c != '[' && c != ']' && c != '@' && c != ':'; }

// 1 to 65535 in decimal, without sign; leading zeros allowed as in RFC 3986.
std::optional<std::string> parse_port(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  std::uint32_t v = 0;
  for (char c : s) {
    if (!is_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (v == 0 || v > 65535) return std::nullopt;
  // Rebuilt from the value, so leading zeros drop: "0443" becomes "443".
  return std::to_string(v);
}

}  // namespace

std::optional<Url> parse_url(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return std::nullopt;
  }
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = text.substr(0, colon);
  if (!ascii::iequals(scheme, "ws") && !ascii::iequals(scheme, "http")) return std::nullopt;
  std::string_view rest = text.substr(colon + 3);

  // A fragment anywhere after the scheme rejects the whole URL, even one inside the path or query.
  if (rest.find('#') != std::string_view::npos) return std::nullopt;
  const std::size_t authority_end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, authority_end);
  const std::string_view tail = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);

  Url url;
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1) return std::nullopt;
    const std::string_view v6 = authority.substr(1, close - 1);
    for (char c : v6) {
      if (!is_hex_or_colon_or_dot(c)) return std::nullopt;
    }
    url.host = std::string(v6);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      // Only ":port" may follow the closing bracket, so "[::1]x" is rejected.
      if (after.front() != ':') return std::nullopt;
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    const std::size_t c = authority.find(':');
    const std::string_view name = authority.substr(0, c);
    if (name.empty()) return std::nullopt;
    for (char ch : name) {
      if (!is_name_char(ch)) return std::nullopt;
    }
    url.host = std::string(name);
    if (c != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(c + 1);
    }
  }

  if (has_port && !port_text.empty()) {
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    url.port = std::move(*port);
  } else {
    url.port = std::string(kDefaultPort);
  }

  // After the checks above a name or IPv4 host cannot hold a colon, so a colon marks IPv6: host
  // ::1 with port 8080 gives the header "[::1]:8080".
  const bool v6 = url.host.find(':') != std::string::npos;
  url.host_header = v6 ? "[" + url.host + "]" : url.host;
  if (url.port != kDefaultPort) url.host_header += ":" + url.port;
  // "?a=1" becomes "/?a=1" and an empty tail becomes "/"; a tail that starts with / is kept as is.
  url.target = tail.empty() || tail.front() == '?' ? "/" + std::string(tail) : std::string(tail);
  return url;
}

}  // namespace plovan::net
