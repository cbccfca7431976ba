#pragma once
// The generic JSON value that command answers carry where the device sends free-form data
// ("Configuration", the config of EEG source metadata). Python turns it into plain objects.
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace plovan::command {

// JSON null.
struct JsonNull {
  bool operator==(const JsonNull&) const = default;
};

// An integer literal outside both 64-bit ranges, kept as its decimal text so that Python can
// build the exact int instead of a rounded float.
struct BigInteger {
  std::string digits;
  bool operator==(const BigInteger&) const = default;
};

struct JsonMember;

// A JSON value. Integer literals that fit are `std::uint64_t` (non-negative) or `std::int64_t`
// (negative); literals with fraction or exponent, and "-0", are `double`; objects hold their
// members sorted by key in byte order with unique keys.
struct JsonValue {
  using Array = std::vector<JsonValue>;
  using Object = std::vector<JsonMember>;
  std::variant<JsonNull, bool, std::uint64_t, std::int64_t, double, BigInteger, std::string, Array, Object> value;

  bool operator==(const JsonValue&) const;
};

// One member of a JSON object.
struct JsonMember {
  std::string key;
  JsonValue value;
  bool operator==(const JsonMember&) const = default;
};

// Renders Null, Bool(true), Number(5), String("x"), Array([..]) or Object({"k": ..}).
void debug_render(std::string& out, const JsonValue& v);

}  // namespace plovan::command
