/*
 * Implements the out-of-line conversion helpers, including type names for error messages, str and
 * UTF-8 round trips, and byte vectors. Failures raise through check and check_status, leaving a
 * Python error set.
 */
#include "py/bind/convert.hpp"

namespace plovan::py {

std::string type_name(PyObject* obj) { return type_name(Py_TYPE(obj)); }

std::string type_name(PyTypeObject* type) {
  // A missing or non-str __name__ yields "<unknown>" rather than a new error, since this text only
  // feeds messages.
  Ref name = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(type), "__name__"));
  if (!name || !PyUnicode_Check(name.get())) {
    PyErr_Clear();
    return "<unknown>";
  }
  return str_to_utf8(name.get());
}

void raise_cannot_convert(PyObject* obj, std::string_view expected) {
  // For an int passed where str is expected, this yields "'int' object cannot be converted to
  // 'str'".
  std::string msg = "'" + type_name(obj) + "' object cannot be converted to '";
  msg += expected;
  msg += "'";
  raise(PyExc_TypeError, msg);
}

Ref new_str(std::string_view text) {
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

std::string str_to_utf8(PyObject* str) {
  Ref bytes = check(PyUnicode_AsUTF8String(str));
  char* data = nullptr;
  Py_ssize_t size = 0;
  // The pointer is into bytes' buffer, so the copy must happen before the Ref releases it.
  check_status(PyBytes_AsStringAndSize(bytes.get(), &data, &size));
  return std::string(data, static_cast<size_t>(size));
}

namespace {
// Copied through uint8_t pointers: from char pointers the vector's range constructor copies byte by
// byte instead of with one memmove (about ten times slower for a data-sized buffer).
std::vector<uint8_t> byte_vector(const char* data, Py_ssize_t size) {
  const auto* p = reinterpret_cast<const uint8_t*>(data);
  return std::vector<uint8_t>(p, p + size);
}
}  // namespace

std::vector<uint8_t> Convert<std::vector<uint8_t>>::from(PyObject* obj) {
  // bytes and bytearray are copied in one step, without converting each item.
  if (PyBytes_Check(obj)) {
    char* data = nullptr;
    Py_ssize_t size = 0;
    check_status(PyBytes_AsStringAndSize(obj, &data, &size));
    return byte_vector(data, size);
  }
  if (PyByteArray_Check(obj)) {
    return byte_vector(PyByteArray_AsString(obj), PyByteArray_Size(obj));
  }
  // Any other sequence goes item by item as uint8_t, so 256 or -1 raises OverflowError, and a str
  // is refused.
  std::vector<uint8_t> out;
  for_each_item(obj, [&](PyObject* item) { out.push_back(Convert<uint8_t>::from(item)); });
  return out;
}

Ref Convert<std::vector<uint8_t>>::to(const std::vector<uint8_t>& v) {
  Ref list = check(PyList_New(static_cast<Py_ssize_t>(v.size())));
  for (size_t i = 0; i < v.size(); ++i) {
    // PyList_SetItem takes over the new int's reference, so {1, 2} fills the list as [1, 2] with
    // no Ref per item.
    check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), PyLong_FromLong(v[i])));
  }
  return list;
}

}  // namespace plovan::py
