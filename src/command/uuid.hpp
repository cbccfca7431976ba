#pragma once
// UUIDs of command answers: the hub echoes the UUID of the command it answers, and Python gets
// its 16 bytes as the request id of the Response.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace plovan::command {

// The 16 bytes of a UUID in the order in which its text lists the hex digits.
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};
  bool operator==(const Uuid&) const = default;
};

// Reads a UUID written as 8-4-4-4-12 hex digits, as 32 bare hex digits, as the hyphenated form in
// braces, or as the hyphenated form after "urn:uuid:"; hex digits in either case. Nothing else.
std::optional<Uuid> parse_uuid(std::string_view text);

// The hyphenated lower-case form, e.g. 67e55044-10b1-426f-9247-bb680e5fe0c8.
std::string to_string(const Uuid& id);

// Renders the hyphenated form, unquoted, like other identifiers in debug output.
void debug_render(std::string& out, const Uuid& id);

}  // namespace plovan::command
