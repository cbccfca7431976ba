#pragma once
// Argument extraction for functions, methods and constructors. A parameter list names one
// parameter per entry, in order, with Python's markers: "/" after the positional-only ones, "*"
// before the keyword-only ones; every other parameter is positional-or-keyword. The messages are
// those CPython users know from Python functions.
#include "base/traits.hpp"
#include "py/bind/convert.hpp"

#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <tuple>
#include <utility>

namespace plovan::py {

enum class ParamKind : unsigned char { PositionalOrKeyword, PositionalOnly, KeywordOnly };

struct Param {
  const char* name;
  bool required;
  ParamKind kind = ParamKind::PositionalOrKeyword;
};

// A parameter taken as the object given (borrowed), which the callee converts itself: null when
// the parameter was not given. A parameter of this type may be left out; one of type PyObject*
// may not.
struct Arg {
  PyObject* obj = nullptr;
  bool given() const { return obj != nullptr; }
};

// Matches `args` and `kwargs` against `params`; out[i] receives a borrowed reference, or null for
// an optional parameter that was not given. `full_name` is "fn()" or "Class.__new__()".
void extract_args(std::string_view full_name, std::span<const Param> params, PyObject* args,
                  PyObject* kwargs, PyObject** out);

// Re-raises a TypeError (exactly that class) of a conversion as "argument '{name}': {message}",
// keeping the original's cause; other errors pass unchanged. Call inside a catch of PyErrSet.
[[noreturn]] void reraise_argument_error(const char* name);

// The values a count argument may take, and how its error says so.
struct CountRange {
  std::uint64_t lowest = 0;
  std::uint64_t highest = std::numeric_limits<std::uint64_t>::max();
  bool zero_is_default = false;  // 0 is taken as well (meaning the default), below `lowest`
};

// A count argument `name`: an int (any object with __index__, not a bool) within `range`.
// TypeError "{name} must be an int" for another type; ValueError saying the range ("{name} must
// not be negative", "... must be at least L", "... must be from L to H", "... must be 0 (the
// default) or from L to H") for a value outside it.
std::uint64_t count_arg(PyObject* value, const char* name, CountRange range = {});

template <class T>
inline constexpr bool is_omittable_v = is_optional_v<T> || std::is_same_v<T, Arg>;

template <class T>
std::decay_t<T> convert_arg(PyObject* obj, const char* name) {
  using V = std::decay_t<T>;
  if constexpr (std::is_same_v<V, Arg>) {
    return Arg{obj};
  } else if constexpr (std::is_same_v<V, PyObject*>) {
    return obj;
  } else {
    if constexpr (is_optional_v<V>) {
      if (obj == nullptr) return V{};  // an optional parameter that was not given
    }
    try {
      return Convert<V>::from(obj);
    } catch (const PyErrSet&) {
      reraise_argument_error(name);
    }
  }
}

template <class Fn>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<A...>;
  static constexpr size_t arity = sizeof...(A);
};

namespace detail {

constexpr bool is_marker(const char* name) { return (name[0] == '/' || name[0] == '*') && name[1] == '\0'; }

template <size_t N>
constexpr size_t marker_count(const std::array<const char*, N>& names) {
  size_t n = 0;
  for (const char* name : names) n += is_marker(name) ? 1 : 0;
  return n;
}

// The parameters of a list with markers, without them; `required` is filled in by the caller.
template <size_t P, size_t N>
constexpr std::array<Param, P> parse_params(const std::array<const char*, N>& names) {
  std::array<Param, P> out{};
  size_t p = 0;
  bool keyword_only = false;
  for (const char* name : names) {
    if (name[0] == '/' && name[1] == '\0') {
      for (size_t i = 0; i < p; ++i) out[i].kind = ParamKind::PositionalOnly;
    } else if (name[0] == '*' && name[1] == '\0') {
      keyword_only = true;
    } else {
      out[p++] = Param{name, true, keyword_only ? ParamKind::KeywordOnly : ParamKind::PositionalOrKeyword};
    }
  }
  return out;
}

}  // namespace detail

namespace detail {

// The parameters of `Fn` after its first F (passed by the caller), as the list `Names` declares them.
template <auto Fn, const auto& Names, size_t F>
struct Signature {
  using Traits = FnTraits<decltype(Fn)>;
  static constexpr size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(Names)>>;
  static constexpr size_t P = N - marker_count(Names);
  static_assert(Traits::arity == F + P, "one name per parameter");

  template <size_t I>
  using Type = std::decay_t<std::tuple_element_t<F + I, typename Traits::Args>>;

  template <size_t... I>
  static constexpr std::array<Param, P> make(std::index_sequence<I...>) {
    std::array<Param, P> out = parse_params<P>(Names);
    ((out[I].required = !is_omittable_v<Type<I>>), ...);
    return out;
  }
  static constexpr std::array<Param, P> params = make(std::make_index_sequence<P>{});
};

}  // namespace detail

// Extracts and converts the arguments of `Fn` by the parameter list `Names` and calls it, with
// `front` (a method's receiver) before them. A parameter of type std::optional<...> may be omitted
// or given as None; one of type Arg may be omitted.
template <auto Fn, const auto& Names, class... Front>
auto call_with_args(std::string_view full_name, PyObject* args, PyObject* kwargs, Front&&... front) {
  using S = detail::Signature<Fn, Names, sizeof...(Front)>;
  return [&]<size_t... I>(std::index_sequence<I...>) {
    std::array<PyObject*, S::P + 1> raw{};
    extract_args(full_name, S::params, args, kwargs, raw.data());
    std::tuple<typename S::template Type<I>...> converted{
        convert_arg<typename S::template Type<I>>(raw[I], S::params[I].name)...};
    return Fn(std::forward<Front>(front)..., std::move(std::get<I>(converted))...);
  }(std::make_index_sequence<S::P>{});
}

}  // namespace plovan::py
