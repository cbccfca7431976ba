#pragma once
// Conversions between Python objects and the native values that arguments, attributes and the
// queues carry. Each Convert<T> has `from` (Python -> T, throwing PyErrSet with the Python error
// set) and `to` (T -> new reference).
#include "py/bind/boundary.hpp"

#include <climits>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace plovan::py {

inline constexpr const char* kOutOfRange = "out of range integral type conversion attempted";
inline constexpr const char* kStrAsSequence = "Can't extract `str` to a sequence";

// The __name__ of the object's type, for error messages.
std::string type_name(PyObject* obj);
// The __name__ of a type object.
std::string type_name(PyTypeObject* type);
// Raises TypeError "'{actual}' object cannot be converted to '{expected}'".
[[noreturn]] void raise_cannot_convert(PyObject* obj, std::string_view expected);

Ref new_str(std::string_view text);
std::string str_to_utf8(PyObject* str);  // str only; checked by the caller

template <class T, class Enable = void>
struct Convert;

template <>
struct Convert<std::string> {
  static std::string from(PyObject* obj) {
    if (!PyUnicode_Check(obj)) raise_cannot_convert(obj, "str");
    return str_to_utf8(obj);
  }
  static Ref to(std::string_view v) { return new_str(v); }
};

template <>
struct Convert<bool> {
  static bool from(PyObject* obj) {
    if (!PyBool_Check(obj)) raise_cannot_convert(obj, "bool");
    return obj == Py_True;
  }
  static Ref to(bool v) { return Ref::borrow(v ? Py_True : Py_False); }
};

// Fixed-width integers: any object with __index__; out of range is OverflowError.
template <class T>
struct Convert<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static T from(PyObject* obj) {
    Ref index = check(PyNumber_Index(obj));
    if constexpr (std::is_unsigned_v<T>) {
      int negative = PyObject_RichCompareBool(index.get(), zero(), Py_LT);
      if (negative < 0) raise_current();
      if (negative) raise(PyExc_OverflowError, kOutOfRange);
      unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
      if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        raise(PyExc_OverflowError, kOutOfRange);
      }
      if (v > std::numeric_limits<T>::max()) raise(PyExc_OverflowError, kOutOfRange);
      return static_cast<T>(v);
    } else {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
      if (v == -1 && PyErr_Occurred()) raise_current();
      if (overflow || v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        raise(PyExc_OverflowError, kOutOfRange);
      }
      return static_cast<T>(v);
    }
  }
  static Ref to(T v) {
    if constexpr (std::is_unsigned_v<T>) {
      return check(PyLong_FromUnsignedLongLong(v));
    } else {
      return check(PyLong_FromLongLong(v));
    }
  }

 private:
  static PyObject* zero() {
    static PyObject* z = PyLong_FromLong(0);  // immortal for the process
    return z;
  }
};

template <class T>
struct Convert<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static T from(PyObject* obj) {
    double v = PyFloat_AsDouble(obj);
    if (v == -1.0 && PyErr_Occurred()) raise_current();
    return static_cast<T>(v);
  }
  static Ref to(T v) { return check(PyFloat_FromDouble(static_cast<double>(v))); }
};

// Any object, kept as a reference.
template <>
struct Convert<Ref> {
  static Ref from(PyObject* obj) { return Ref::borrow(obj); }
  static Ref to(const Ref& v) { return v ? v : Ref::borrow(Py_None); }
};

// None or a value.
template <class T>
struct Convert<std::optional<T>> {
  static std::optional<T> from(PyObject* obj) {
    if (obj == nullptr || obj == Py_None) return std::nullopt;
    return Convert<T>::from(obj);
  }
  static Ref to(const std::optional<T>& v) { return v ? Convert<T>::to(*v) : Ref::borrow(Py_None); }
};

// Runs `each(item)` for every item of a Python sequence (a str is refused).
template <class F>
void for_each_item(PyObject* obj, F&& each) {
  if (PyUnicode_Check(obj)) raise(PyExc_TypeError, kStrAsSequence);
  if (!PySequence_Check(obj)) raise_cannot_convert(obj, "Sequence");
  Py_ssize_t n = PySequence_Size(obj);
  if (n < 0) raise_current();
  for (Py_ssize_t i = 0; i < n; ++i) {
    Ref item = check(PySequence_GetItem(obj, i));
    each(item.get());
  }
}

// Byte sequences: bytes and bytearray directly, any other sequence of ints 0..255 item by item.
template <>
struct Convert<std::vector<uint8_t>> {
  static std::vector<uint8_t> from(PyObject* obj);
  // A list of int, one per byte (how ids and payloads are shown to Python).
  static Ref to(const std::vector<uint8_t>& v);
};

template <class T>
struct Convert<std::vector<T>, std::enable_if_t<!std::is_same_v<T, uint8_t>>> {
  static std::vector<T> from(PyObject* obj) {
    std::vector<T> out;
    for_each_item(obj, [&](PyObject* item) { out.push_back(Convert<T>::from(item)); });
    return out;
  }
  static Ref to(const std::vector<T>& v) {
    Ref list = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
    for (size_t i = 0; i < v.size(); ++i) {
      Ref item = Convert<T>::to(v[i]);
      check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item.release()));
    }
    return list;
  }
};

// A map as a new dict, keys and values converted (to Python only).
template <class K, class V, class C, class A>
struct Convert<std::map<K, V, C, A>> {
  static Ref to(const std::map<K, V, C, A>& m) {
    Ref dict = check(PyDict_New());
    for (const auto& [key, value] : m) {
      Ref k = Convert<K>::to(key);
      Ref v = Convert<V>::to(value);
      check_status(PyDict_SetItem(dict.get(), k.get(), v.get()));
    }
    return dict;
  }
};

template <class T>
Ref to_py(const T& v) {
  return Convert<T>::to(v);
}
inline Ref to_py(std::string_view v) { return new_str(v); }
inline Ref to_py(const char* v) { return new_str(v); }

}  // namespace plovan::py
