#pragma once
// Module functions. A function is declared as a struct:
//
//   struct TextMessage {
//     static constexpr const char* name = "text_message";
//     static constexpr const char* doc = "text_message(msg)\n--\n\n";
//     static constexpr std::array params{"msg"};
//     static Ref call(std::string msg);
//   };
//
// and registered in the module's registry; its arguments are extracted and converted by the
// parameter types of `call`. A function with no parameters takes no arguments at all.
#include "py/bind/args.hpp"

#include <string>

namespace plovan::py {

namespace detail {

template <class F>
PyObject* function_call(PyObject*, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static const std::string full_name = std::string(F::name) + "()";
    return call_with_args<&F::call, F::params>(full_name, args, kwargs);
  });
}

template <class F>
PyObject* function_noargs(PyObject*, PyObject*) {
  return boundary([] { return F::call(); });
}

}  // namespace detail

// The method definition of F, for PyCFunction_NewEx; lives for the process.
template <class F>
PyMethodDef* method_def() {
  static PyMethodDef def = [] {
    if constexpr (F::params.size() == 0) {
      return PyMethodDef{F::name, reinterpret_cast<PyCFunction>(&detail::function_noargs<F>), METH_NOARGS, F::doc};
    } else {
      return PyMethodDef{F::name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&detail::function_call<F>)),
                         METH_VARARGS | METH_KEYWORDS, F::doc};
    }
  }();
  return &def;
}

// A new function object of F bound to `module`.
template <class F>
Ref make_function(PyObject* module) {
  Ref module_name = check(PyModule_GetNameObject(module));
  return check(PyCFunction_NewEx(method_def<F>(), module, module_name.get()));
}

}  // namespace plovan::py
