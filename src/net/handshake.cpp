/*
 * Builds the opening handshake's values: the Sec-WebSocket-Key is a 16-byte nonce in base64, and
 * the accept value is the base64 of the SHA-1 of the key followed by the fixed GUID.
 * upgrade_accepted ties them together: it checks the reply's version, status, Upgrade and
 * Connection headers, then recomputes accept_for(key) and compares it with the hub's header.
 */
#include "net/handshake.hpp"

#include "base/ascii.hpp"
#include "net/random.hpp"
#include "net/sha1.hpp"

namespace plovan::net {
namespace {

// Fixed by RFC 6455: appended to the client key before hashing.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Strips only spaces and tabs, the whitespace HTTP allows around header values; an all-blank value
// becomes empty.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each full or partial group of 3 bytes gives 4 characters: a 16-byte nonce gives 6 groups, 24
  // characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest != 0) {
    // A leftover of 1 byte gives two characters and "=="; 2 bytes give three characters and "=" (a
    // 16-byte nonce ends with "==").
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (rest == 2 ? std::uint32_t{bytes[i + 1]} << 8 : 0);
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string make_key(const std::array<std::uint8_t, 16>& nonce) { return base64_encode(nonce); }

std::string generate_key() {
  std::array<std::uint8_t, 16> nonce;
  os_random(nonce);
  return make_key(nonce);
}

std::string accept_for(std::string_view key) {
  Sha1 h;
  h.update({reinterpret_cast<const std::uint8_t*>(key.data()), key.size()});
  h.update({reinterpret_cast<const std::uint8_t*>(kAcceptGuid.data()), kAcceptGuid.size()});
  return base64_encode(h.finish());
}

bool has_token(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    const std::size_t comma = list.find(',');
    // With no comma left, substr(0, npos) takes the whole remaining item; items are trimmed, so
    // "keep-alive, Upgrade" matches "upgrade".
    if (ascii::iequals(trim(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

bool upgrade_accepted(const UpgradeReply& reply, std::string_view key) {
  // The accept value is compared exactly after trimming, because base64 is case-sensitive.
  return reply.version == 11 && reply.status == 101 && ascii::iequals(trim(reply.upgrade), "websocket") &&
         has_token(reply.connection, "upgrade") && trim(reply.accept) == accept_for(key);
}

}  // namespace plovan::net
