#pragma once
// A module's registry: what its init function installs, in order, and lists in __all__.
#include "py/bind/ref.hpp"

#include <span>

namespace plovan::py {

struct RegistryEntry {
  const char* name;
  Ref (*make)(PyObject* module);
};

// Adds `obj` to `module` under `name` and appends the name to the module's __all__.
void add_to_module(PyObject* module, const char* name, Ref obj);

}  // namespace plovan::py
