// _sdk_testing: entry points for the Python tests only. Built from the same sources as _sdk in
// development builds; never registered in _sdk and never installed.
#include "base/debug.hpp"
#include "py/bind/class.hpp"
#include "py/bind/function.hpp"
#include "py/bind/registry.hpp"
#include "py/runtime/datastore.hpp"
#include "py/runtime/queues.hpp"
#include "py/sdk/command_results.hpp"
#include "talk/store.hpp"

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
  static constexpr std::array members{
      Member<Probe>{"value", [](const Probe& p) { return to_py(p.value); }, nullptr},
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

// Decodes a data store payload against `fields` (the wire encoding of a sequence of field
// records) and converts it with `cache` (field URN -> the str to use as its key), as the update
// handler does. A payload that does not decode raises ValueError with the error's rendering.
struct DecodeStore {
  static constexpr const char* name = "decode_store";
  static constexpr const char* doc = "decode_store(payload, fields, cache)\n--\n\n";
  static constexpr std::array params{"payload", "fields", "cache"};
  static Ref call(Ref payload, std::vector<uint8_t> fields, Ref cache) {
    // As the session does with a frame: the one copy of the bytes, into a block of their own.
    char* bytes = nullptr;
    Py_ssize_t size = 0;
    check_status(PyBytes_AsStringAndSize(payload.get(), &bytes, &size));
    talk::DataBlock block = talk::DataBlock::from_store({reinterpret_cast<const uint8_t*>(bytes), static_cast<size_t>(size)});
    auto records = talk::wire::decode<std::vector<talk::Field>>(fields);
    if (!records) raise(PyExc_ValueError, "fields: " + debug::to_string(records.error()));
    if (!PyDict_Check(cache.get())) raise_cannot_convert(cache.get(), "dict");
    FieldStrings strings;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(cache.get(), &pos, &key, &value)) {
      strings.emplace(Convert<std::string>::from(key), Ref::borrow(value));
    }
    // As the response thread does: the store read in place.
    talk::StoreLayout layout;
    if (!layout.read(block.store, records.value().size())) raise(PyExc_ValueError, debug::to_string(layout.error()));
    return store_dict(strings, records.value(), block, layout);
  }
};

// Decodes one text frame's payload as a command answer and converts it into a Response, as the
// response thread does; None when the text is no answer.
struct DecodeAnswer {
  static constexpr const char* name = "decode_answer";
  static constexpr const char* doc = "decode_answer(text)\n--\n\n";
  static constexpr std::array params{"text"};
  static Ref call(std::vector<uint8_t> text) {
    auto answer = command::decode_server_message(
        std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    if (!answer) return Ref::borrow(Py_None);
    return make_instance(answer_response(std::move(*answer)));
  }
};

// The generic JSON value of a document, converted as command results convert it.
struct JsonToPy {
  static constexpr const char* name = "json_to_py";
  static constexpr const char* doc = "json_to_py(text)\n--\n\n";
  static constexpr std::array params{"text"};
  static Ref call(std::string text) {
    std::string doc = R"({"Response": {"id": "00000000-0000-0000-0000-000000000000", "response_data": {"Configuration": )" + text + "}}}";
    auto answer = command::decode_server_message(doc);
    if (!answer) raise(PyExc_ValueError, "not a JSON document");
    const auto& data = *std::get<command::answer::Response>(*answer).value.response_data;
    return json_value_to_py(std::get<command::data::Configuration>(data).value);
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
    {"decode_store", &fn<DecodeStore>},
    {"decode_answer", &fn<DecodeAnswer>},
    {"json_to_py", &fn<JsonToPy>},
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
