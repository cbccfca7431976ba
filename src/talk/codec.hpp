#pragma once
// The hub's binary encoding, sans-I/O: fixed-width little-endian integers, u64 length and count
// prefixes, u32 variant indices, one-byte option tags, members in declaration order, trailing
// bytes ignored. Encoding takes two passes (exact size, one allocation, write); decoding walks a
// cursor and returns the first failure as a value. Nothing here reads past its input or reserves
// memory that the input does not back.
#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "base/utf8.hpp"
#include "talk/wire.hpp"

namespace plovan::talk {

static_assert(std::endian::native == std::endian::little,
              "the wire is little-endian and numeric columns are copied as they are");

// Why a frame or payload could not be decoded. Only the data store path shows it (as its
// debug rendering); the session and the USB metadata decoder print fixed lines instead.
struct DecodeError {
  // The input ended inside a value, or a length claims more bytes than remain.
  struct UnexpectedEnd {
    static constexpr auto wire_layout() { return wire::unit<UnexpectedEnd>("UnexpectedEnd"); }
  };
  // A text is not UTF-8: the length of its valid prefix, and the length of the bad sequence
  // (none when the text ends inside a multi-byte sequence).
  struct InvalidUtf8 {
    std::uint64_t valid_up_to;
    std::optional<std::uint8_t> error_len;
    static constexpr auto wire_layout() {
      return wire::tuple("InvalidUtf8", &InvalidUtf8::valid_up_to, &InvalidUtf8::error_len);
    }
  };
  // A boolean byte other than 0 or 1.
  struct InvalidBool {
    std::uint8_t byte;
    static constexpr auto wire_layout() { return wire::tuple("InvalidBool", &InvalidBool::byte); }
  };
  // An option tag other than 0 or 1.
  struct InvalidOptionTag {
    std::uint8_t tag;
    static constexpr auto wire_layout() { return wire::tuple("InvalidOptionTag", &InvalidOptionTag::tag); }
  };
  // A variant index out of range, or a value that does not parse (the media type).
  struct InvalidValue {
    std::string message;
    static constexpr auto wire_layout() { return wire::tuple("InvalidValue", &InvalidValue::message); }
  };
  using Variant = std::variant<UnexpectedEnd, InvalidUtf8, InvalidBool, InvalidOptionTag, InvalidValue>;
  Variant value;
};

// The result of decoding one value.
template <class T>
using Decoded = Result<T, DecodeError>;

// The message of a variant index that its union does not have:
// invalid value: integer `7`, expected variant index 0 <= i < 5
std::string variant_index_message(std::uint64_t index, std::size_t count);

namespace wire {

// The most storage reserved up front for a sequence or map, whatever its count claims.
inline constexpr std::size_t MAX_RESERVE = std::size_t{1} << 20;

// The write pass: appends into a buffer that the size pass made exactly large enough.
class Writer {
 public:
  explicit Writer(std::uint8_t* out) : pos_(out) {}
  void bytes(const void* data, std::size_t size) {
    if (size != 0) std::memcpy(pos_, data, size);
    pos_ += size;
  }
  template <class T>
  void fixed(T v) {
    std::memcpy(pos_, &v, sizeof v);
    pos_ += sizeof v;
  }
  std::uint8_t* position() const { return pos_; }

 private:
  std::uint8_t* pos_;
};

// The decoding cursor. Each failure kind is recorded through one helper; every helper returns
// false so that decoding steps can `return r.fail_...()`.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> in) : pos_(in.data()), end_(in.data() + in.size()) {}

  std::size_t remaining() const { return static_cast<std::size_t>(end_ - pos_); }

  // The next `size` bytes, or null (UnexpectedEnd recorded) when fewer remain.
  const std::uint8_t* take(std::size_t size) {
    if (size > remaining()) {
      fail_end();
      return nullptr;
    }
    const std::uint8_t* p = pos_;
    pos_ += size;
    return p;
  }
  template <class T>
  bool fixed(T& v) {
    const std::uint8_t* p = take(sizeof v);
    if (p == nullptr) return false;
    std::memcpy(&v, p, sizeof v);
    return true;
  }

  bool fail_end();
  bool fail_utf8(const utf8::Check& check);
  bool fail_bool(std::uint8_t byte);
  bool fail_option_tag(std::uint8_t tag);
  bool fail_variant(std::uint32_t index, std::size_t count);
  bool fail_value(std::string message);

  DecodeError take_error() { return std::move(error_); }

 private:
  const std::uint8_t* pos_;
  const std::uint8_t* end_;
  DecodeError error_;
};

// Fixed-width numbers, which sequences copy in bulk.
template <class T>
concept Number = std::is_arithmetic_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

template <class T>
std::size_t size_of(const T& v);
template <class T>
void put(Writer& w, const T& v);
template <class T>
bool get(Reader& r, T& v);

// Size pass: the exact number of bytes `v` takes on the wire.
template <class T>
std::size_t size_of(const T& v) {
  if constexpr (std::is_same_v<T, bool> || Number<T>) {
    return sizeof(T);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return 8 + v.size();
  } else if constexpr (is_vector_v<T>) {
    using E = typename T::value_type;
    if constexpr (Number<E>) {
      return 8 + v.size() * sizeof(E);
    } else {
      std::size_t n = 8;
      for (const auto& e : v) n += size_of(e);
      return n;
    }
  } else if constexpr (is_optional_v<T>) {
    return v ? 1 + size_of(*v) : 1;
  } else if constexpr (is_map_v<T>) {
    std::size_t n = 8;
    for (const auto& [k, e] : v) n += size_of(k) + size_of(e);
    return n;
  } else if constexpr (Enum<T>) {
    return 4;
  } else if constexpr (Union<T>) {
    return 4 + std::visit([](const auto& alt) { return size_of(alt); }, v.value);
  } else if constexpr (Custom<T>) {
    return v.wire_size();
  } else {
    static_assert(Described<T>, "no wire form for this type");
    std::size_t n = 0;
    for_each_member(v, [&](const auto& m) { n += size_of(m); });
    return n;
  }
}

// Write pass: appends `v` by the rules above.
template <class T>
void put(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.fixed<std::uint8_t>(v ? 1 : 0);
  } else if constexpr (Number<T>) {
    w.fixed(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.fixed<std::uint64_t>(v.size());
    w.bytes(v.data(), v.size());
  } else if constexpr (is_vector_v<T>) {
    w.fixed<std::uint64_t>(v.size());
    if constexpr (Number<typename T::value_type>) {
      w.bytes(v.data(), v.size() * sizeof(typename T::value_type));
    } else {
      for (const auto& e : v) put(w, e);
    }
  } else if constexpr (is_optional_v<T>) {
    w.fixed<std::uint8_t>(v ? 1 : 0);
    if (v) put(w, *v);
  } else if constexpr (is_map_v<T>) {
    w.fixed<std::uint64_t>(v.size());
    for (const auto& [k, e] : v) {
      put(w, k);
      put(w, e);
    }
  } else if constexpr (Enum<T>) {
    w.fixed(static_cast<std::uint32_t>(v));
  } else if constexpr (Union<T>) {
    w.fixed(static_cast<std::uint32_t>(v.value.index()));
    std::visit([&](const auto& alt) { put(w, alt); }, v.value);
  } else if constexpr (Custom<T>) {
    v.wire_put(w);
  } else {
    for_each_member(v, [&](const auto& m) { put(w, m); });
  }
}

// Reads a text's bytes after its length prefix, checked as UTF-8 but not copied.
bool get_text_view(Reader& r, std::string_view& out);

template <class V, std::size_t... I>
bool get_alternative(Reader& r, V& v, std::size_t index, std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I && (ok = get(r, v.template emplace<I>()), true)) || ...);
  return ok;
}

// One decoding step: reads a `T` into `v`; false when the reader has recorded a failure.
template <class T>
bool get(Reader& r, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    std::uint8_t b;
    if (!r.fixed(b)) return false;
    if (b > 1) return r.fail_bool(b);
    v = b == 1;
    return true;
  } else if constexpr (Number<T>) {
    return r.fixed(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string_view text;
    if (!get_text_view(r, text)) return false;
    v.assign(text);
    return true;
  } else if constexpr (is_vector_v<T>) {
    using E = typename T::value_type;
    std::uint64_t count;
    if (!r.fixed(count)) return false;
    if constexpr (Number<E>) {
      // Bulk: the whole count must be backed by the input, then one allocation and one copy.
      if (count > r.remaining() / sizeof(E)) return r.fail_end();
      const std::uint8_t* p = r.take(count * sizeof(E));
      if constexpr (std::is_same_v<E, std::uint8_t>) {
        v.assign(p, p + count);  // no zero fill before the copy
      } else {
        v.resize(count);
        if (count != 0) std::memcpy(v.data(), p, count * sizeof(E));
      }
      return true;
    } else {
      v.clear();
      v.reserve(std::min<std::uint64_t>(count, MAX_RESERVE / sizeof(E)));
      for (std::uint64_t i = 0; i < count; ++i) {
        if (!get(r, v.emplace_back())) return false;
      }
      return true;
    }
  } else if constexpr (is_optional_v<T>) {
    std::uint8_t tag;
    if (!r.fixed(tag)) return false;
    if (tag > 1) return r.fail_option_tag(tag);
    if (tag == 0) {
      v.reset();
      return true;
    }
    return get(r, v.emplace());
  } else if constexpr (is_map_v<T>) {
    std::uint64_t count;
    if (!r.fixed(count)) return false;
    v.clear();
    for (std::uint64_t i = 0; i < count; ++i) {
      typename T::key_type key;
      typename T::mapped_type value;
      if (!get(r, key) || !get(r, value)) return false;
      v.insert_or_assign(std::move(key), std::move(value));
    }
    return true;
  } else if constexpr (Enum<T>) {
    std::uint32_t index;
    if (!r.fixed(index)) return false;
    if (index >= variant_count<T>()) return r.fail_variant(index, variant_count<T>());
    v = static_cast<T>(index);
    return true;
  } else if constexpr (Union<T>) {
    std::uint32_t index;
    if (!r.fixed(index)) return false;
    constexpr std::size_t count = variant_count<T>();
    if (index >= count) return r.fail_variant(index, count);
    return get_alternative(r, v.value, index, std::make_index_sequence<count>{});
  } else if constexpr (Custom<T>) {
    return T::wire_get(r, v);
  } else {
    bool ok = true;
    for_each_member(v, [&](auto& m) { ok = ok && get(r, m); });
    return ok;
  }
}

// Encodes `v` into a buffer of exactly its size, allocated once.
template <class T>
std::vector<std::uint8_t> encode(const T& v) {
  std::vector<std::uint8_t> out(size_of(v));
  Writer w(out.data());
  put(w, v);
  return out;
}

// Decodes a `T` from the front of `bytes`; bytes after it are ignored.
template <class T>
Decoded<T> decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  T v{};
  if (!get(r, v)) return r.take_error();
  return v;
}

}  // namespace wire

// Views text bytes as the byte span the codecs take.
inline std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace plovan::talk
