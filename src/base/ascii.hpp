#pragma once
// ASCII case folding for protocol tokens (URL schemes, HTTP header values, request method names).
// Only A-Z fold; other bytes compare as they are, whatever the process locale.
#include <string_view>

namespace plovan::ascii {

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// True when `a` and `b` are equal but for the case of ASCII letters.
constexpr bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace plovan::ascii
