#pragma once
// Argument extraction for functions and constructors: every parameter is positional-or-keyword;
// the messages are those CPython users know from Python functions.
#include "base/traits.hpp"
#include "py/bind/convert.hpp"

#include <array>
#include <span>
#include <tuple>
#include <utility>

namespace plovan::py {

struct Param {
  const char* name;
  bool required;
};

// Matches `args` and `kwargs` against `params`; out[i] receives a borrowed reference, or null for
// an optional parameter that was not given. `full_name` is "fn()" or "Class.__new__()".
void extract_args(std::string_view full_name, std::span<const Param> params, PyObject* args,
                  PyObject* kwargs, PyObject** out);

// Re-raises a TypeError (exactly that class) of a conversion as "argument '{name}': {message}",
// keeping the original's cause; other errors pass unchanged. Call inside a catch of PyErrSet.
[[noreturn]] void reraise_argument_error(const char* name);

template <class T>
std::decay_t<T> convert_arg(PyObject* obj, const char* name) {
  using V = std::decay_t<T>;
  if constexpr (is_optional_v<V>) {
    if (obj == nullptr) return V{};  // an optional parameter that was not given
  }
  try {
    return Convert<V>::from(obj);
  } catch (const PyErrSet&) {
    reraise_argument_error(name);
  }
}

template <class Fn>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using Result = R;
  using Args = std::tuple<std::decay_t<A>...>;
  static constexpr size_t arity = sizeof...(A);
};

// Extracts and converts the arguments of `Fn` by the parameter names `names` and calls it.
// A parameter of type std::optional<...> may be omitted or given as None.
template <auto Fn, size_t N>
auto call_with_args(std::string_view full_name, const std::array<const char*, N>& names, PyObject* args,
                    PyObject* kwargs) {
  using Traits = FnTraits<decltype(Fn)>;
  static_assert(Traits::arity == N, "one name per parameter");
  return [&]<size_t... I>(std::index_sequence<I...>) {
    constexpr std::array<bool, N> optional{is_optional_v<std::tuple_element_t<I, typename Traits::Args>>...};
    std::array<Param, N> params{Param{names[I], !optional[I]}...};
    std::array<PyObject*, N> raw{};
    extract_args(full_name, params, args, kwargs, raw.data());
    typename Traits::Args converted{convert_arg<std::tuple_element_t<I, typename Traits::Args>>(raw[I], names[I])...};
    return Fn(std::move(std::get<I>(converted))...);
  }(std::make_index_sequence<N>{});
}

}  // namespace plovan::py
