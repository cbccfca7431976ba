/*
 * Renders firmware versions with the commit hash as repaired UTF-8 text, and gives the wire name
 * of a result's kind.
 */
#include <string>

#include "base/debug.hpp"
#include "base/utf8.hpp"
#include "command/packet.hpp"

namespace plovan::command {

std::string commit_hash_text(const VersionInformation& v) { return utf8::repaired(v.commit_hash); }

void debug_render(std::string& out, const VersionInformation& v) {
  debug::Record(out, "TovaskVersion")
      .field("major", v.major)
      .field("minor", v.minor)
      .field("patch", v.patch)
      .field("commit_hash", commit_hash_text(v))
      .finish();
}

// Each kind has a static name, so one generic visitor serves all 26 alternatives.
std::string_view kind_name(const ResponseData& d) {
  return std::visit([](const auto& k) { return k.name; }, d);
}

}  // namespace plovan::command
