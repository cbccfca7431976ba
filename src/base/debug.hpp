#pragma once
// The debug rendering: the one structured text form of every value, used by the records' debug
// output, every __repr__ of the Python classes and the diagnostic lines of the background threads.
//
//   record    Name { a: 1, b: "x" }          variant / wrapper   Name(1, 2), bare variant  Name
//   text      "a\"b\n" (escaped)             optional            None, Some(1)
//   sequence  [1, 2]                         map                 {"k": [1]}
//   bool      true / false                   Python reference    Py(0x7f...)
//   variant   its active alternative
//
// A type takes part by providing `void debug_render(std::string&, const T&)` findable by ADL.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

namespace plovan::debug {

// Appends `text` in double quotes with backslash escapes (\\ \" \n \r \t \0, \u{..} for other
// non-printable characters). Ill-formed UTF-8 is shown as U+FFFD.
void quoted(std::string& out, std::string_view text);

// A name rendered as it is (variant names, method names).
struct Bare {
  std::string_view name;
};
// A reference to a Python object: Py(0x...).
struct PyRef {
  const void* address;
};

inline void write(std::string& out, Bare v) { out.append(v.name); }
void write(std::string& out, PyRef v);
inline void write(std::string& out, bool v) { out.append(v ? "true" : "false"); }
inline void write(std::string& out, const std::string& v) { quoted(out, v); }
inline void write(std::string& out, std::string_view v) { quoted(out, v); }
inline void write(std::string& out, const char* v) { quoted(out, v); }
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
void write(std::string& out, T v) {
  out.append(std::to_string(v));
}
// Floats in their shortest round-trip text, with ".0" on whole numbers so they read as floats.
void write(std::string& out, double v);
template <class T>
  requires std::is_floating_point_v<T>
void write(std::string& out, T v) {
  write(out, static_cast<double>(v));
}
template <class T>
void write(std::string& out, const std::optional<T>& v);
template <class... T>
void write(std::string& out, const std::variant<T...>& v);
template <class T>
void write(std::string& out, const std::vector<T>& v);
template <class K, class V, class C, class A>
void write(std::string& out, const std::map<K, V, C, A>& v);
template <class K, class V, class H, class E, class A>
void write(std::string& out, const std::unordered_map<K, V, H, E, A>& v);

// Everything else: the type's own debug_render, found by ADL.
template <class T>
  requires requires(std::string& out, const T& v) { debug_render(out, v); }
void write(std::string& out, const T& v) {
  debug_render(out, v);
}

template <class T>
void write(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out.append("None");
    return;
  }
  out.append("Some(");
  write(out, *v);
  out.push_back(')');
}

// A variant renders as its active alternative.
template <class... T>
void write(std::string& out, const std::variant<T...>& v) {
  std::visit([&](const auto& alt) { write(out, alt); }, v);
}

template <class It>
void write_sequence(std::string& out, It first, It last) {
  out.push_back('[');
  for (It it = first; it != last; ++it) {
    if (it != first) out.append(", ");
    write(out, *it);
  }
  out.push_back(']');
}

template <class T>
void write(std::string& out, const std::vector<T>& v) {
  write_sequence(out, v.begin(), v.end());
}

template <class Map>
void write_map(std::string& out, const Map& m) {
  out.push_back('{');
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out.append(", ");
    first = false;
    write(out, k);
    out.append(": ");
    write(out, v);
  }
  out.push_back('}');
}

template <class K, class V, class C, class A>
void write(std::string& out, const std::map<K, V, C, A>& v) {
  write_map(out, v);
}
template <class K, class V, class H, class E, class A>
void write(std::string& out, const std::unordered_map<K, V, H, E, A>& v) {
  write_map(out, v);
}

// Name { a: .., b: .. }; a record without fields renders as its bare name.
class Record {
 public:
  Record(std::string& out, std::string_view name) : out_(out) { out_.append(name); }
  template <class T>
  Record& field(std::string_view name, const T& value) {
    out_.append(first_ ? " { " : ", ");
    first_ = false;
    out_.append(name);
    out_.append(": ");
    write(out_, value);
    return *this;
  }
  void finish() {
    if (!first_) out_.append(" }");
  }

 private:
  std::string& out_;
  bool first_ = true;
};

// A value rendered by a function of its own: a field whose rendering is chosen at run time.
template <class T>
struct Rendered {
  void (*render)(std::string&, const T&);
  const T& value;
};
template <class T>
void write(std::string& out, const Rendered<T>& v) {
  v.render(out, v.value);
}

// Name(a, b): a variant with its payload, or a single-value wrapper.
template <class... T>
void tuple(std::string& out, std::string_view name, const T&... values) {
  out.append(name);
  out.push_back('(');
  bool first = true;
  ((out.append(first ? "" : ", "), first = false, write(out, values)), ...);
  out.push_back(')');
}

// The rendering of one value as a new string.
template <class T>
std::string to_string(const T& v) {
  std::string out;
  write(out, v);
  return out;
}

}  // namespace plovan::debug
