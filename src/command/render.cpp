#include <string>

#include "command/packet.hpp"
#include "talk/debug.hpp"

namespace plovan::command {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The allowed range of the second byte of a sequence that starts with `lead` (Unicode's table of
// well-formed UTF-8 byte sequences); the later bytes are always 80..BF.
struct SecondByte {
  unsigned char low;
  unsigned char high;
};
SecondByte second_byte(unsigned char lead) {
  if (lead == 0xE0) return {0xA0, 0xBF};
  if (lead == 0xED) return {0x80, 0x9F};
  if (lead == 0xF0) return {0x90, 0xBF};
  if (lead == 0xF4) return {0x80, 0x8F};
  return {0x80, 0xBF};
}

std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

}  // namespace

std::string commit_hash_text(const VersionInformation& v) {
  const auto& b = v.commit_hash;
  std::string out;
  std::size_t i = 0;
  while (i < b.size()) {
    std::size_t len = sequence_length(b[i]);
    if (len == 0) {
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t good = 1;
    while (good < len && i + good < b.size()) {
      auto [low, high] = good == 1 ? second_byte(b[i]) : SecondByte{0x80, 0xBF};
      if (b[i + good] < low || b[i + good] > high) break;
      ++good;
    }
    if (good == len) {
      out.append(reinterpret_cast<const char*>(&b[i]), len);
    } else {
      out.append(kReplacement);
    }
    i += good;
  }
  return out;
}

void debug_render(std::string& out, const VersionInformation& v) {
  debug::Record(out, "TovaskVersion")
      .field("major", v.major)
      .field("minor", v.minor)
      .field("patch", v.patch)
      .field("commit_hash", commit_hash_text(v))
      .finish();
}

std::string_view kind_name(const ResponseData& d) {
  return std::visit([](const auto& k) { return k.name; }, d);
}

void debug_render(std::string& out, const ResponseData& d) {
  std::visit([&](const auto& k) { debug_render(out, k); }, d);
}

void debug_render(std::string& out, const ServerMessage& m) {
  std::visit([&](const auto& k) { debug_render(out, k); }, m);
}

}  // namespace plovan::command
