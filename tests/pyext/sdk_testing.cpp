// _sdk_testing: entry points for the Python tests only. Built from the same sources as _sdk in
// development builds; never registered in _sdk and never installed.
#include "py/class.hpp"
#include "py/function.hpp"
#include "py/module.hpp"

#include <array>
#include <thread>

namespace plovan::py {
namespace {

// A small class to provoke borrow conflicts: its methods hold a borrow while calling back.
struct Probe {
  int value = 0;
};

}  // namespace

template <>
struct ClassDef<Probe> {
  static constexpr const char* name = "Probe";
  static constexpr std::array params{"value"};
  static Probe construct(int value) { return Probe{value}; }
  static constexpr std::array getters{
      Getter<Probe>{"value", [](const Probe& p) { return to_py(p.value); }},
  };
  static std::string repr(const Probe& p) { return "Probe { value: " + std::to_string(p.value) + " }"; }
};

namespace {

// Drops a reference on a native thread that does not hold the GIL; the object is freed at the
// next entry into the module.
struct DropOnNativeThread {
  static constexpr const char* name = "drop_on_native_thread";
  static constexpr const char* doc = "drop_on_native_thread(obj)\n--\n\n";
  static constexpr std::array params{"obj"};
  static Ref call(Ref obj) {
    std::thread([held = std::move(obj)]() mutable { held = Ref(); }).join();
    return Ref::borrow(Py_None);
  }
};

// Holds an exclusive borrow of `probe` while calling `callback()`.
struct WithExclusive {
  static constexpr const char* name = "with_exclusive";
  static constexpr const char* doc = "with_exclusive(probe, callback)\n--\n\n";
  static constexpr std::array params{"probe", "callback"};
  static Ref call(Exclusive<Probe> probe, Ref callback) { return check(PyObject_CallObject(callback.get(), nullptr)); }
};

// Holds a shared borrow of `probe` while calling `callback()`.
struct WithShared {
  static constexpr const char* name = "with_shared";
  static constexpr const char* doc = "with_shared(probe, callback)\n--\n\n";
  static constexpr std::array params{"probe", "callback"};
  static Ref call(Shared<Probe> probe, Ref callback) { return check(PyObject_CallObject(callback.get(), nullptr)); }
};

// Raises a fatal internal error inside a call.
struct RaiseFatal {
  static constexpr const char* name = "raise_fatal";
  static constexpr const char* doc = "raise_fatal(text)\n--\n\n";
  static constexpr std::array params{"text"};
  static Ref call(std::string text) { throw Fatal(text); }
};

// Takes optional parameters, to check the argument messages of such functions.
struct Optionals {
  static constexpr const char* name = "optionals";
  static constexpr const char* doc = "optionals(a, b=None, c=None)\n--\n\n";
  static constexpr std::array params{"a", "b", "c"};
  static Ref call(uint32_t a, std::optional<std::string> b, std::optional<bool> c) {
    return check(Py_BuildValue("(NNN)", to_py(a).release(), to_py(b).release(), to_py(c).release()));
  }
};

template <class F>
Ref fn(PyObject* module) {
  return make_function<F>(module);
}

constexpr RegistryEntry kTestingRegistry[] = {
    {"Probe", [](PyObject*) { return Ref::borrow(reinterpret_cast<PyObject*>(type_object<Probe>())); }},
    {"drop_on_native_thread", &fn<DropOnNativeThread>},
    {"with_exclusive", &fn<WithExclusive>},
    {"with_shared", &fn<WithShared>},
    {"raise_fatal", &fn<RaiseFatal>},
    {"optionals", &fn<Optionals>},
};

PyModuleDef g_testing_def = {PyModuleDef_HEAD_INIT, "_sdk_testing", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace
}  // namespace plovan::py

PyMODINIT_FUNC PyInit__sdk_testing() {
  using namespace plovan::py;
  return boundary([]() -> Ref {
    Ref module = check(PyModule_Create(&g_testing_def));
    for (const RegistryEntry& entry : kTestingRegistry) {
      add_to_module(module.get(), entry.name, entry.make(module.get()));
    }
    return module;
  });
}
