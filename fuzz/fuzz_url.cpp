// The URL parser on arbitrary text: whatever it accepts must be dialable and must not smuggle
// anything into the upgrade request's header lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "net/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto url = plovan::net::parse_url(text);
  if (!url) return 0;
  auto clean = [](std::string_view s) {
    for (char c : s) {
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
    }
    return true;
  };
  if (url->host.empty() || url->port.empty() || url->target.empty() || url->target[0] != '/') std::abort();
  if (!clean(url->host) || !clean(url->host_header) || !clean(url->target)) std::abort();
  return 0;
}
