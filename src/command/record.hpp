#pragma once
// The building blocks of the command answer records. Each record lists its members once, in
// wire order, through `static constexpr auto members()`; the decoder and the debug rendering
// both walk that list.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/debug.hpp"

namespace plovan::command {

// One member of a record: its JSON name and where it lives in the record.
template <class Record, class Type>
struct Member {
  std::string_view name;
  Type Record::*field;
};
template <class Record, class Type>
Member(std::string_view, Type Record::*) -> Member<Record, Type>;

// A record: a type that lists its members.
template <class T>
concept IsRecord = requires { T::members(); };

// An array whose length is part of its type, held on the heap so that records with thousands of
// elements stay cheap to move through the channels.
template <class T, std::size_t N>
class FixedArray {
 public:
  static constexpr std::size_t extent = N;

  FixedArray() : items_(N) {}

  std::size_t size() const { return items_.size(); }
  T* data() { return items_.data(); }
  const T* data() const { return items_.data(); }
  T& operator[](std::size_t i) { return items_[i]; }
  const T& operator[](std::size_t i) const { return items_[i]; }
  auto begin() { return items_.begin(); }
  auto end() { return items_.end(); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }
  bool operator==(const FixedArray&) const = default;

 private:
  std::vector<T> items_;
};

// Renders the elements as a sequence, like any other array.
template <class T, std::size_t N>
void debug_render(std::string& out, const FixedArray<T, N>& v) {
  debug::write_sequence(out, v.begin(), v.end());
}

// The name of a union kind as a template argument: Kind<"Float", float>.
template <std::size_t N>
struct KindName {
  char text[N]{};
  constexpr KindName(const char (&s)[N]) { std::copy_n(s, N, text); }
  constexpr std::string_view view() const { return {text, N - 1}; }
};

// One kind of a union on the wire: a JSON object whose single member is named `name` and holds
// the payload.
template <KindName Name, class Payload = void>
struct Kind {
  static constexpr std::string_view name = Name.view();
  static constexpr bool has_payload = true;
  using payload_type = Payload;
  Payload value{};
  bool operator==(const Kind&) const = default;
};

// A kind without payload: the bare string of its name, or its name with the value null.
template <KindName Name>
struct Kind<Name, void> {
  static constexpr std::string_view name = Name.view();
  static constexpr bool has_payload = false;
  bool operator==(const Kind&) const = default;
};

// Renders Name { member: value, .. } from the member list; a record without members renders as
// its bare name.
template <IsRecord T>
void debug_render(std::string& out, const T& v) {
  debug::Record record(out, T::name);
  std::apply([&](const auto&... m) { (record.field(m.name, v.*(m.field)), ...); }, T::members());
  record.finish();
}

}  // namespace plovan::command
