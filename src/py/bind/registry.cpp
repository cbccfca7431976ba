/*
 * Installs an object as a module attribute and records its name in the module's __all__ list,
 * creating that list on first use.
 */
#include "py/bind/registry.hpp"

#include "py/bind/convert.hpp"

namespace plovan::py {

void add_to_module(PyObject* module, const char* name, Ref obj) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  // Only a missing attribute starts a fresh list; any other lookup error propagates.
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_current();
    PyErr_Clear();
    all = check(PyList_New(0));
    check_status(PyObject_SetAttrString(module, "__all__", all.get()));
  }
  Ref name_obj = new_str(name);
  if (PyList_Append(all.get(), name_obj.get()) < 0) {
    PyErr_Clear();
    throw Fatal("could not append __name__ to __all__");
  }
  check_status(PyObject_SetAttrString(module, name, obj.get()));
}

}  // namespace plovan::py
