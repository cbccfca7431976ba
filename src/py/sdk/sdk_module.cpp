// _sdk: its registry (the classes and functions PyInit__sdk installs, in order, and lists in
// __all__) and its init function.
#include "py/bind/registry.hpp"

#include "py/bind/class.hpp"
#include "py/bind/function.hpp"
#include "py/runtime/connect_websocket.hpp"
#include "py/sdk/client_message.hpp"
#include "py/sdk/command_results.hpp"
#include "py/sdk/connection.hpp"
#include "py/sdk/deserialize_usb_meta.hpp"
#include "py/sdk/hub_values.hpp"
#include "py/sdk/requests.hpp"
#include "py/sdk/response.hpp"

#include <array>

namespace plovan::py {
namespace {

// test(): takes the GIL (already held by the caller, so this nests) and releases it again; a
// caller's check that the module loads and that its GIL handling works.
struct TestFn {
  static constexpr const char* name = "test";
  static constexpr const char* doc = "test()\n--\n\n";
  static constexpr std::array<const char*, 0> params{};
  static Ref call() {
    { Gil gil; }
    return Ref::borrow(Py_None);
  }
};

// Registered with Python's atexit: tells the module's threads to stop touching Python.
struct InterpreterExitingFn {
  static constexpr const char* name = "_interpreter_exiting";
  static constexpr const char* doc = nullptr;
  static constexpr std::array<const char*, 0> params{};
  static Ref call() {
    mark_interpreter_exiting();
    return Ref::borrow(Py_None);
  }
};

void register_exit_hook(PyObject* module) {
  Ref atexit = check(PyImport_ImportModule("atexit"));
  Ref hook = make_function<InterpreterExitingFn>(module);
  check(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
}

template <class T>
Ref class_entry(PyObject*) {
  return Ref::borrow(reinterpret_cast<PyObject*>(type_object<T>()));
}

template <class F>
Ref function_entry(PyObject* module) {
  return make_function<F>(module);
}

// Classes first, then functions, each in this order; __all__ lists them the same way.
constexpr RegistryEntry kRegistry[] = {
    {"Connection", &class_entry<ConnectionValue>},
    {"Response", &class_entry<ResponseValue>},
    {"Request", &class_entry<RequestValue>},
    {"ClientMessage", &class_entry<ClientMessageValue>},
    {"Field", &class_entry<FieldValue>},
    {"Subscription", &class_entry<SubscriptionValue>},
    {"Module", &class_entry<ModuleValue>},
    {"Plugin", &class_entry<PluginValue>},
    {"Metadata", &class_entry<MetadataValue>},
    {"MetadataSubscription", &class_entry<MetadataSubscriptionValue>},
    {"TovaskSerialNumbers", &class_entry<command::TovaskSerialNumbers>},
    {"text_message", &function_entry<TextMessage>},
    {"request_message", &function_entry<RequestMessage>},
    {"connect_websocket", &function_entry<ConnectWebsocket>},
    {"deserialize_usb_meta", &function_entry<DeserializeUsbMeta>},
    {"test", &function_entry<TestFn>},
};

// Set on the first successful initialisation; the module refuses a second one in this process.
bool g_initialised = false;

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "_sdk",
    "",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace plovan::py

PyMODINIT_FUNC PyInit__sdk() {
  using namespace plovan::py;
  return boundary([]() -> Ref {
    Ref module = check(PyModule_Create(&g_module_def));
    if (g_initialised) {
      raise(PyExc_ImportError, "the _sdk module can be initialised only once per interpreter process");
    }
    g_initialised = true;
    for (const RegistryEntry& entry : kRegistry) {
      add_to_module(module.get(), entry.name, entry.make(module.get()));
    }
    register_exit_hook(module.get());
    return module;
  });
}
