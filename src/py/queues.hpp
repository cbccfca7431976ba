#pragma once
// Handing objects to the caller's Python queues from the module's threads (GIL held).
#include "py/error.hpp"

namespace plovan::py {

// Calls queue.put(item) with one positional argument; whatever it raises is discarded.
void put(PyObject* queue, PyObject* item);

// The Python object `make()` builds, or None when it cannot be built (the error is discarded).
template <class F>
Ref object_or_none(F&& make) {
  try {
    return make();
  } catch (const PyErrSet&) {
    PyErr_Clear();
    return Ref::borrow(Py_None);
  }
}

// Renders the pending Python exception as PyErr { type: .., value: .., traceback: .. } (the reprs
// of type and value) and clears it.
std::string take_error_text();

}  // namespace plovan::py
