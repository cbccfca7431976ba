#pragma once
// Which standard container a member type is: the wire codec, the JSON answer decoder and the
// Python argument conversion all dispatch on these.
#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <variant>
#include <vector>

namespace plovan {

template <class T>
inline constexpr bool is_optional_v = false;
template <class T>
inline constexpr bool is_optional_v<std::optional<T>> = true;

template <class T>
inline constexpr bool is_vector_v = false;
template <class T, class A>
inline constexpr bool is_vector_v<std::vector<T, A>> = true;

template <class T>
inline constexpr bool is_std_array_v = false;
template <class T, std::size_t N>
inline constexpr bool is_std_array_v<std::array<T, N>> = true;

template <class T>
inline constexpr bool is_map_v = false;
template <class K, class V, class C, class A>
inline constexpr bool is_map_v<std::map<K, V, C, A>> = true;

template <class T>
inline constexpr bool is_variant_v = false;
template <class... A>
inline constexpr bool is_variant_v<std::variant<A...>> = true;

// False, but only once T is known: for the static_assert of a dispatch's last branch.
template <class T>
inline constexpr bool dependent_false_v = false;

}  // namespace plovan
