#pragma once
// How failures travel inside the binding layer and become Python exceptions at its boundary.
#include "py/bind/ref.hpp"

#include <exception>
#include <new>
#include <string>
#include <string_view>

namespace plovan::py {

// Thrown after a Python exception has been set; unwinds to the boundary, which returns null.
struct PyErrSet {};

// A fatal internal error: reaches Python as the fatal-error exception (a BaseException).
class Fatal : public std::exception {
 public:
  explicit Fatal(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Sets a Python exception of `type` with `message` and throws PyErrSet.
[[noreturn]] void raise(PyObject* type, std::string_view message);
// Throws PyErrSet for the exception a C-API call has set (SystemError when it set none).
[[noreturn]] void raise_current();

// Checks the result of a C-API call that returns a new reference.
inline Ref check(PyObject* result) {
  if (!result) raise_current();
  return Ref::steal(result);
}
// Checks the status of a C-API call that returns -1 on failure.
inline void check_status(int status) {
  if (status < 0) raise_current();
}

// The fatal-error exception class: one per process, derived directly from BaseException.
PyObject* fatal_error_type();

// Turns whatever the current C++ exception is into a set Python exception. Must be called from
// inside a catch block. A failure while doing so cannot be reported: the process aborts.
void set_error_from_current_exception() noexcept;

// The calling frame: opens a frame scope, runs `body` and returns its result; an error becomes a
// Python exception and `failed`. The unwind with which CPython ends a thread during finalisation
// passes through untouched (under libc++abi, where it cannot, the thread ends here).
template <class R, class F>
PLOVAN_CATCHES_FORCED_UNWIND R guarded(F&& body, R failed) {
  Scope scope;
  try {
    return body();
  } catch (plovan::ForcedUnwind&) {
    mark_dying();
    throw;
  } catch (...) {
    if (plovan::caught_forced_unwind()) {
      mark_dying();
      plovan::end_this_thread();
    }
    set_error_from_current_exception();
    return failed;
  }
}

// The boundary of a function or slot that returns an object: `body` returns a Ref, whose new
// reference is handed to Python; an error is null.
template <class F>
PyObject* boundary(F&& body) {
  return guarded<PyObject*>([&] { return body().release(); }, nullptr);
}

// The boundary of a slot that reports failure with -1: `body` returns nothing.
template <class F>
int boundary_status(F&& body) {
  return guarded<int>([&] {
    body();
    return 0;
  }, -1);
}

}  // namespace plovan::py
