/*
 * Builds the heap type behind each bound class and supplies the constructor slot for classes that
 * declare none.
 */
#include "py/bind/class.hpp"

namespace plovan::py::detail {

PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*) {
  // The lambda's Ref return type lets it pass to boundary, but raise always throws, so the result
  // is always null with TypeError set.
  return boundary([]() -> Ref { raise(PyExc_TypeError, kNoConstructor); });
}

PyTypeObject* build_type(const char* module, const char* name, size_t basicsize, bool subclassable, bool collected,
                         std::vector<PyType_Slot> slots) {
  // PyType_FromSpec reads slots up to a {0, nullptr} terminator.
  slots.push_back({0, nullptr});
  // CPython keeps pointers into a PyType_Spec's name and slots: they live for the process.
  auto* qualified = new std::string(std::string(module) + "." + name);
  auto* kept_slots = new std::vector<PyType_Slot>(std::move(slots));
  const unsigned long flags =
      Py_TPFLAGS_DEFAULT | (subclassable ? Py_TPFLAGS_BASETYPE : 0) | (collected ? Py_TPFLAGS_HAVE_GC : 0);
  // Item size 0 gives instances a fixed size of basicsize bytes.
  PyType_Spec spec{qualified->c_str(), static_cast<int>(basicsize), 0, static_cast<unsigned int>(flags),
                   kept_slots->data()};
  PyObject* type = PyType_FromSpec(&spec);
  if (!type) {
    // The Python error is dropped and replaced by a Fatal naming the class, for example
    // "...initializing class Field".
    PyErr_Clear();
    throw Fatal(std::string("An error occurred while initializing class ") + name);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

}  // namespace plovan::py::detail
