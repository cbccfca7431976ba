#pragma once
// The opening handshake's arithmetic without I/O: the client key, the accept value the hub must
// answer with, and the check of the hub's upgrade response (RFC 6455, section 4.1).
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace plovan::net {

// Standard base64 (RFC 4648) with padding.
std::string base64_encode(std::span<const std::uint8_t> bytes);

// The Sec-WebSocket-Key for a 16-byte nonce.
std::string make_key(const std::array<std::uint8_t, 16>& nonce);
// A fresh Sec-WebSocket-Key from the kernel's entropy source.
std::string generate_key();

// The Sec-WebSocket-Accept value that proves the hub read `key`.
std::string accept_for(std::string_view key);

// True when the comma-separated header value `list` holds `token`, compared case-insensitively
// (Connection: keep-alive, Upgrade).
bool has_token(std::string_view list, std::string_view token);

// The parts of the hub's upgrade response that decide whether the connection is open.
struct UpgradeReply {
  unsigned version = 0;  // 11 for HTTP/1.1
  unsigned status = 0;
  std::string_view upgrade;
  std::string_view connection;
  std::string_view accept;
};

// True for a 101 Switching Protocols over HTTP/1.1 that upgrades to websocket and carries the
// accept value for `key`.
bool upgrade_accepted(const UpgradeReply& reply, std::string_view key);

}  // namespace plovan::net
