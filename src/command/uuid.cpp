/*
 * Parses UUID text into 16 bytes and writes it back in hyphenated lower-case form. parse_uuid
 * picks the format from the length and framing, then read_digits walks the digits, filling each
 * byte high nibble first and checking the hyphen positions.
 */
#include "command/uuid.hpp"

namespace plovan::command {
namespace {

constexpr std::string_view kUrnPrefix = "urn:uuid:";
constexpr std::size_t kHyphenatedSize = 36;
constexpr std::size_t kBareSize = 32;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Offsets 8, 13, 18 and 23 are where the 8-4-4-4-12 groups end in the 36-character form.
bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Reads 32 hex digits; with `hyphens` the text is 36 characters with "-" at the four group edges.
std::optional<Uuid> read_digits(std::string_view text, bool hyphens) {
  Uuid id;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphens && is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    auto& byte = id.bytes[nibble / 2];
    // An even nibble sets the byte to v << 4, dropping whatever was there, and an odd one ORs in
    // the low half. For "a7", the byte becomes 0xa0 and then 0xa7.
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
    ++nibble;
  }
  return id;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() == kBareSize) return read_digits(text, false);
  if (text.size() == kHyphenatedSize) return read_digits(text, true);
  if (text.size() == kHyphenatedSize + 2 && text.front() == '{' && text.back() == '}') {
    return read_digits(text.substr(1, kHyphenatedSize), true);
  }
  if (text.size() == kUrnPrefix.size() + kHyphenatedSize && text.starts_with(kUrnPrefix)) {
    return read_digits(text.substr(kUrnPrefix.size()), true);
  }
  return std::nullopt;
}

std::string to_string(const Uuid& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(kHyphenatedSize);
  for (std::size_t i = 0; i < id.bytes.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 digit grouping.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[id.bytes[i] >> 4]);
    out.push_back(kDigits[id.bytes[i] & 0xf]);
  }
  return out;
}

void debug_render(std::string& out, const Uuid& id) { out.append(to_string(id)); }

}  // namespace plovan::command
