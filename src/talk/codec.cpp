/*
 * Builds the hub-worded message for an out-of-range variant index and defines the Reader's failure
 * helpers. Each helper stores one DecodeError alternative in the reader and returns false, so a
 * decoding step can return it directly. get_text_view reads a u64 length, checks that the bytes
 * remain and are UTF-8, and points into the input without copying.
 */
#include "talk/codec.hpp"

namespace plovan::talk {
namespace {

// The parts of the variant-index message, worded as the hub words the same failure.
constexpr std::string_view kInvalidValueHead = "invalid value: ";
constexpr std::string_view kIntegerHead = "integer `";
constexpr std::string_view kExpectedHead = "`, expected ";
constexpr std::string_view kVariantRange = "variant index 0 <= i < ";

}  // namespace

std::string variant_index_message(std::uint64_t index, std::size_t count) {
  std::string m;
  m.append(kInvalidValueHead).append(kIntegerHead).append(std::to_string(index));
  m.append(kExpectedHead).append(kVariantRange).append(std::to_string(count));
  return m;
}

namespace wire {

bool Reader::fail_end() {
  error_.value = DecodeError::UnexpectedEnd{};
  return false;
}

bool Reader::fail_utf8(const utf8::Check& check) {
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

// A bad variant index is reported as InvalidValue, the same kind used for values that do not
// parse.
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
  // Compared as u64 before take, so a huge length cannot be truncated and a null pointer never
  // reaches utf8::check.
  if (size > r.remaining()) return r.fail_end();
  const std::uint8_t* p = r.take(size);
  const utf8::Check check = utf8::check(p, size);
  if (!check.ok) return r.fail_utf8(check);
  // The view borrows the reader's input and is valid only while that input lives.
  out = std::string_view(reinterpret_cast<const char*>(p), size);
  return true;
}

}  // namespace wire
}  // namespace plovan::talk
