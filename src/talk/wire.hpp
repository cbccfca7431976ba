#pragma once
// Layouts of the hub's wire records. Each record states its members once, in wire order, in a
// static `wire_layout()`; the encoder, the decoder, the size pass and the debug rendering all walk
// that one declaration, so a record costs nothing beyond it.
//
//   record   Name { a: .., b: .. }   members named             wire::record("Name", wire::field("a", &T::a), ..)
//   tuple    Name(.., ..) / Name     positional (wrappers,     wire::tuple("Name", &T::a, ..), wire::unit<T>("Name")
//                                    union variants)
//   union    a struct with `using Variant = std::variant<..>; Variant value;`: u32 index, then the
//            active alternative; it renders as that alternative
//   enum     an enum with `wire_names(E)` (ADL) listing its variant names: a u32 index, rendered bare
//
// Records and tuples have the same wire form (the members in order); they differ only in how they
// render. Records and unions compare equal member by member, from the same declaration. Union
// alternatives carry no default member initializers: the union is value-initialised (zeroed) when
// decoded, and gcc cannot see such initializers before the enclosing class ends.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "base/debug.hpp"
#include "base/traits.hpp"

namespace plovan::talk::wire {

// How a described record renders.
enum class Shape { Record, Tuple };

// One member of a described record: its name (empty in tuples) and where it lives.
template <class C, class M>
struct Member {
  std::string_view name;
  M C::*ptr;
};

// The declaration of a record: its name, shape and members in wire order.
template <class C, class... M>
struct Layout {
  std::string_view name;
  Shape shape;
  std::tuple<Member<C, M>...> members;
};

// A named member of a record.
template <class C, class M>
constexpr Member<C, M> field(std::string_view name, M C::*ptr) {
  return {name, ptr};
}

// A record with named members: Name { a: .., b: .. }.
template <class C, class... M>
constexpr Layout<C, M...> record(std::string_view name, Member<C, M>... members) {
  return {name, Shape::Record, {members...}};
}

// A record with positional members: Name(a, b), for wrappers and union variants.
template <class C, class... M>
constexpr Layout<C, M...> tuple(std::string_view name, M C::*... ptrs) {
  return {name, Shape::Tuple, {Member<C, M>{{}, ptrs}...}};
}

// A union variant without payload: rendered as its bare name, nothing on the wire.
template <class C>
constexpr Layout<C> unit(std::string_view name) {
  return {name, Shape::Tuple, {}};
}

// A record with a declared layout.
template <class T>
concept Described = requires { T::wire_layout(); };

// A tagged union: its alternatives in variant-index order.
template <class T>
concept Union = requires(const T& t) {
  typename T::Variant;
  requires is_variant_v<typename T::Variant>;
  requires std::is_same_v<std::remove_cvref_t<decltype(t.value)>, typename T::Variant>;
};

// An enumeration of payload-free variants, named by `wire_names`.
template <class T>
concept Enum = std::is_enum_v<T> && requires { wire_names(T{}); };

// A type that brings its own wire form (encode, decode and size).
template <class T>
concept Custom = requires { T::wire_custom; };

// The layout of a described record, as one static object.
template <Described T>
inline constexpr auto layout_of = T::wire_layout();

// Calls f(member_value) for each member of a described record, in wire order.
template <class T, class F>
constexpr void for_each_member(T& value, F&& f) {
  std::apply([&](const auto&... m) { (f(value.*(m.ptr)), ...); }, layout_of<std::remove_cvref_t<T>>.members);
}

// The number of variants of a union or an enumeration.
template <class T>
constexpr std::size_t variant_count() {
  if constexpr (Union<T>) {
    return std::variant_size_v<typename T::Variant>;
  } else {
    return wire_names(T{}).size();
  }
}

// The name of an enumeration's value (the value is known to be in range).
template <Enum T>
constexpr std::string_view name_of(T v) {
  return wire_names(T{})[static_cast<std::size_t>(v)];
}

template <class T>
void render(std::string& out, const T& v) {
  if constexpr (Enum<T>) {
    auto i = static_cast<std::size_t>(v);
    constexpr auto names = wire_names(T{});
    if (i < names.size()) {
      out.append(names[i]);
    } else {
      out.append("Unknown(").append(std::to_string(i)).push_back(')');
    }
  } else if constexpr (Union<T>) {
    debug::write(out, v.value);
  } else {
    constexpr const auto& layout = layout_of<T>;
    if constexpr (layout.shape == Shape::Record) {
      debug::Record r(out, layout.name);
      std::apply([&](const auto&... m) { (r.field(m.name, v.*(m.ptr)), ...); }, layout.members);
      r.finish();
    } else if constexpr (std::tuple_size_v<decltype(layout.members)> == 0) {
      out.append(layout.name);
    } else {
      std::apply([&](const auto&... m) { debug::tuple(out, layout.name, v.*(m.ptr)...); }, layout.members);
    }
  }
}

}  // namespace plovan::talk::wire

namespace plovan::talk {

// Equality of every wire record and union of the talk library: member by member as the layout
// declares them, or the same alternative with equal members. Found by ADL, so records compare
// with == like any value (and inside optionals, vectors and maps).
template <class T>
  requires(wire::Described<T> || wire::Union<T>)
bool operator==(const T& a, const T& b) {
  if constexpr (wire::Union<T>) {
    return a.value == b.value;
  } else {
    return std::apply([&](const auto&... m) { return ((a.*(m.ptr) == b.*(m.ptr)) && ...); },
                      wire::layout_of<T>.members);
  }
}

// The debug rendering of every wire record, union and enumeration of the talk library.
template <class T>
  requires(wire::Described<T> || wire::Union<T> || wire::Enum<T>)
void debug_render(std::string& out, const T& v) {
  wire::render(out, v);
}

}  // namespace plovan::talk
