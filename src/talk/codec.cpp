#include "talk/codec.hpp"

namespace plovan::talk {
namespace {

// The parts of the variant-index message, as the hub's own decoder words it.
constexpr std::string_view kInvalidValueHead = "invalid value: ";
constexpr std::string_view kIntegerHead = "integer `";
constexpr std::string_view kExpectedHead = "`, expected ";
constexpr std::string_view kVariantRange = "variant index 0 <= i < ";

bool continuation(std::uint8_t b) { return (b & 0xc0) == 0x80; }

}  // namespace

std::string variant_index_message(std::uint64_t index, std::size_t count) {
  std::string m;
  m.append(kInvalidValueHead).append(kIntegerHead).append(std::to_string(index));
  m.append(kExpectedHead).append(kVariantRange).append(std::to_string(count));
  return m;
}

namespace wire {

Utf8Check check_utf8(const std::uint8_t* s, std::size_t size) {
  std::size_t i = 0;
  while (i < size) {
    // Plain ASCII eight bytes at a time: texts on the wire are mostly URNs and names.
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= size) break;
    std::uint8_t b0 = s[i];
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t width = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;  // the allowed range of the second byte
    if (b0 >= 0xc2 && b0 <= 0xdf) {
      width = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
      width = 3;
      if (b0 == 0xe0) lo = 0xa0;  // overlong
      if (b0 == 0xed) hi = 0x9f;  // surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
      width = 4;
      if (b0 == 0xf0) lo = 0x90;  // overlong
      if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
    } else {
      return {false, i, 1};
    }
    for (std::size_t k = 1; k < width; ++k) {
      if (i + k >= size) return {false, i, std::nullopt};
      std::uint8_t b = s[i + k];
      bool good = k == 1 ? (b >= lo && b <= hi) : continuation(b);
      if (!good) return {false, i, static_cast<std::uint8_t>(k)};
    }
    i += width;
  }
  return {true, size, std::nullopt};
}

bool Reader::fail_end() {
  error_.value = DecodeError::UnexpectedEnd{};
  return false;
}

bool Reader::fail_utf8(const Utf8Check& check) {
  error_.value = DecodeError::InvalidUtf8{check.valid_up_to, check.error_len};
  return false;
}

bool Reader::fail_bool(std::uint8_t byte) {
  error_.value = DecodeError::InvalidBool{byte};
  return false;
}

bool Reader::fail_option_tag(std::uint8_t tag) {
  error_.value = DecodeError::InvalidOptionTag{tag};
  return false;
}

bool Reader::fail_variant(std::uint32_t index, std::size_t count) {
  return fail_value(variant_index_message(index, count));
}

bool Reader::fail_value(std::string message) {
  error_.value = DecodeError::InvalidValue{std::move(message)};
  return false;
}

bool get_text_view(Reader& r, std::string_view& out) {
  std::uint64_t size;
  if (!r.fixed(size)) return false;
  if (size > r.remaining()) return r.fail_end();
  const std::uint8_t* p = r.take(size);
  Utf8Check check = check_utf8(p, size);
  if (!check.ok) return r.fail_utf8(check);
  out = std::string_view(reinterpret_cast<const char*>(p), size);
  return true;
}

}  // namespace wire
}  // namespace plovan::talk
