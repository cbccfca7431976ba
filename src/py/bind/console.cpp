/*
 * Writes native diagnostic lines after flushing Python's matching sys stream, so they appear in
 * program order.
 */
#include "py/bind/console.hpp"

#include "base/diag.hpp"
#include "py/bind/python.hpp"

namespace plovan::py {
namespace {

void flush_python_stream(const char* name) {
  PyObject* stream = PySys_GetObject(name);  // borrowed
  // An absent or None stream is skipped, and a failed flush is cleared so printing never raises.
  if (stream == nullptr || stream == Py_None) return;
  PyObject* result = PyObject_CallMethod(stream, "flush", nullptr);
  if (result == nullptr) {
    PyErr_Clear();
  } else {
    Py_DECREF(result);
  }
}

}  // namespace

void print_stdout(std::string_view line) {
  flush_python_stream("stdout");
  diag::out_line(line);
}

void print_stderr(std::string_view line) {
  flush_python_stream("stderr");
  diag::err_line(line);
}

}  // namespace plovan::py
