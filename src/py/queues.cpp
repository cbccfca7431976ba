/*
 * Calls put on a caller's Python queue and turns the pending Python exception into one line of
 * text, discarding any Python error raised along the way instead of propagating it.
 */
#include "py/queues.hpp"

#include "py/convert.hpp"

namespace plovan::py {
namespace {

PyObject* put_name() {
  // Interned once per process and never released, so every put reuses the same str for the method
  // lookup.
  static PyObject* name = PyUnicode_InternFromString("put");  // kept for the process
  return name;
}

std::string repr_of(PyObject* obj) {
  // An exception part that PyErr_Fetch left empty is shown as None.
  if (obj == nullptr) return "None";
  try {
    return str_to_utf8(check(PyObject_Repr(obj)).get());
  } catch (const PyErrSet&) {
    // A repr that itself raises must not leave that error pending, so it is cleared and a fixed
    // placeholder stands in.
    PyErr_Clear();
    return "<unrepresentable object>";
  }
}

}  // namespace

void put(PyObject* queue, PyObject* item) {
  PyObject* result = guarded([&] { return PyObject_CallMethodObjArgs(queue, put_name(), item, nullptr); });
  if (result == nullptr) {
    PyErr_Clear();
  } else {
    Py_DECREF(result);
  }
}

std::string take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing turns a raw value into an exception instance, so the value's repr shows the
  // exception object.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(traceback);
  std::string out = "PyErr { type: " + repr_of(t.get()) + ", value: " + repr_of(v.get()) + ", traceback: ";
  out += tb ? "Some(" + repr_of(tb.get()) + ")" : std::string("None");
  out += " }";
  return out;
}

}  // namespace plovan::py
