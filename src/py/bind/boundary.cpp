/*
 * Turns native failures into Python exceptions at the module boundary. raise and raise_current
 * leave a Python error set and throw PyErrSet, which unwinds to the boundary. There,
 * set_error_from_current_exception rethrows the in-flight C++ exception and maps its type to an
 * error state.
 */
#include "py/bind/boundary.hpp"

#include "base/diag.hpp"

#include <cstdlib>

namespace plovan::py {
namespace {

constexpr const char* kGenericFatal = "the module hit a fatal internal error";
constexpr const char* kFatalEscaped =
    "fatal error: an uncaught fatal error reached the boundary between the module and the interpreter";

}  // namespace

void raise(PyObject* type, std::string_view message) {
  // If building the message fails, that failure's own error stays set, and PyErrSet is still
  // thrown, so the caller always finds an exception set.
  Ref text = Ref::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (text) {
    PyErr_SetObject(type, text.get());
  }
  throw PyErrSet{};
}

void raise_current() {
  // A PyErrSet with no error set would make the boundary return null without an exception, so a
  // SystemError is set instead.
  if (!PyErr_Occurred()) {
    PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
  }
  throw PyErrSet{};
}

PyObject* fatal_error_type() {
  // Type objects live for the process; building one twice under a race is harmless.
  static PyObject* type = nullptr;
  if (!type) {
    type = PyErr_NewException("plovan.sdk._sdk.FatalError", PyExc_BaseException, nullptr);
  }
  return type;
}

namespace {

void set_error(std::exception_ptr error) {
  try {
    // Handler order matters: bad_alloc must come before std::exception, which it derives from, or
    // it would become a FatalError instead of MemoryError.
    std::rethrow_exception(error);
  } catch (const PyErrSet&) {
    if (!PyErr_Occurred()) {
      PyErr_SetString(PyExc_SystemError, "attempted to fetch exception but none was set");
    }
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyObject* type = fatal_error_type();
    if (!type) return;  // creating the class failed; its error is set
    // An empty what() gets the generic text, so Fatal("") reads as "the module hit a fatal
    // internal error".
    PyErr_SetString(type, e.what()[0] ? e.what() : kGenericFatal);
  } catch (...) {
    PyObject* type = fatal_error_type();
    if (type) PyErr_SetString(type, kGenericFatal);
  }
}

}  // namespace

void set_error_from_current_exception() noexcept {
  try {
    set_error(std::current_exception());
  } catch (...) {
    diag::err_line(kFatalEscaped);
    std::abort();
  }
}

}  // namespace plovan::py
