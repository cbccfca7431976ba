#pragma once
// The hub's URL as the session dials it: scheme://host[:port][/path][?query], plain schemes only.
#include <optional>
#include <string>
#include <string_view>

namespace plovan::net {

// Where to connect and what to ask for in the upgrade request.
struct Url {
  std::string host;         // for name resolution: a name, an IPv4 address or a bare IPv6 address
  std::string port;         // decimal, 80 when the URL names none
  std::string host_header;  // the Host header: host (in brackets for IPv6), ":port" unless 80
  std::string target;       // path and query; "/" when the URL has no path

  friend bool operator==(const Url&, const Url&) = default;
};

// Parses a ws or http URL (scheme case-insensitive). Returns nullopt for anything the session
// cannot dial: the encrypted schemes wss and https, other schemes, user information, a
// fragment, a missing host, a bad port, or spaces and control characters anywhere.
std::optional<Url> parse_url(std::string_view text);

}  // namespace plovan::net
