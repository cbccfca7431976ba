/*
 * Turns decoded device command answers into Python values. answer_response fills a Response with
 * the request id, the success flag, and either the failure reason or a result that result_to_py
 * converts by kind. json_value_to_py recursively builds None, int, list and dict objects from
 * generic JSON. Record answers such as versions and serial numbers become Python classes whose
 * attributes come straight from each record's member list. A dict entry whose value fails to
 * convert is left out with the Python error cleared, so one bad entry does not fail the whole
 * result.
 */
#include "py/sdk/command_results.hpp"

#include "base/debug.hpp"

namespace plovan::py {
namespace {

constexpr const char* kUnhandled = "Unhandled Python response";

// Sets one dict item; a failed insertion leaves the entry out.
void set_or_skip(PyObject* dict, PyObject* key, Ref value) {
  // A null value means its conversion already failed. Either way the pending Python error is
  // cleared, so the caller can go on filling the dict.
  if (!value || PyDict_SetItem(dict, key, value.get()) < 0) PyErr_Clear();
}

// Returns a ValueError instance rather than raising it, so an unconverted result still reaches
// Python as the response_data value.
Ref unhandled() { return check(PyObject_CallFunction(PyExc_ValueError, "s", kUnhandled)); }

Ref eeg_metadata(const command::EegSourceMetadata& m) {
  Ref dict = check(PyDict_New());
  Ref fw_key = new_str("fw_version"), config_key = new_str("config");
  set_or_skip(dict.get(), fw_key.get(), to_py(m.fw_version));
  // A missing config becomes None rather than leaving the key out.
  set_or_skip(dict.get(), config_key.get(), m.config ? json_value_to_py(*m.config) : Ref::borrow(Py_None));
  return dict;
}

// The Python value of one result kind.
Ref result_to_py(const command::ResponseData& data) {
  namespace d = command::data;
  // Each result kind maps to one Python value: records become class instances and status kinds
  // become fixed strings. SetStateResponse gives only its state_response, and any kind not listed
  // yields the ValueError object from unhandled() as the value.
  return std::visit(
      [](const auto& k) -> Ref {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, d::TestConnection>) return new_str("test");
        else if constexpr (std::is_same_v<K, d::Bytes>) return to_py(k.value);
        else if constexpr (std::is_same_v<K, d::Float>) return to_py(static_cast<double>(k.value));
        else if constexpr (std::is_same_v<K, d::Integer> || std::is_same_v<K, d::Short>) return to_py(k.value);
        else if constexpr (std::is_same_v<K, d::TovaskSerialNumbers>) return make_instance(k.value);
        else if constexpr (std::is_same_v<K, d::VexalVersion>) return make_instance(k.value);
        else if constexpr (std::is_same_v<K, d::TovaskVersion>) return make_instance(k.value);
        else if constexpr (std::is_same_v<K, d::ZandrelVersion>) return make_instance(k.value);
        else if constexpr (std::is_same_v<K, d::Disconnected>) return new_str("disconnected");
        else if constexpr (std::is_same_v<K, d::DigitalState>) return make_instance(k.value);
        else if constexpr (std::is_same_v<K, d::SendCommandSuccess>) return new_str("success");
        else if constexpr (std::is_same_v<K, d::SendCommandFailure>) return new_str("failure");
        else if constexpr (std::is_same_v<K, d::SetStateResponse>) return to_py(k.value.state_response);
        else if constexpr (std::is_same_v<K, d::TovaskLaserPattern>) return new_str("Success");
        else if constexpr (std::is_same_v<K, d::EegVersion> || std::is_same_v<K, d::DongleVersion> ||
                           std::is_same_v<K, d::Patch>)
          return to_py(k.value);
        else if constexpr (std::is_same_v<K, d::EegMetadata>) return eeg_metadata(k.value);
        else if constexpr (std::is_same_v<K, d::AvailableDiskSpace>) return to_py(k.value);
        else return unhandled();  // results without a Python form
      },
      data);
}

// Member I of an answer record's member list.
template <class T, std::size_t I>
inline constexpr auto record_member = std::get<I>(T::members());

// Expands the index pack into one attribute per record member, each reading that member's field
// under the member's own name; a record with three members gives an array of three attributes.
template <class T, std::size_t... I>
constexpr auto record_attributes(std::index_sequence<I...>) {
  return std::array<Member<T>, sizeof...(I)>{
      attribute<record_member<T, I>.field>(record_member<T, I>.name.data())...};
}

// The class of an answer record: named as the record, every member of the record an attribute
// by the same name, the record's own rendering (its debug_render) as the repr.
template <class T>
struct RecordClass {
  static constexpr const char* name = T::name.data();
  // The attribute count is the tuple size of T::members(), so a member added to a record gets its
  // attribute here with no change to this file.
  static constexpr auto members =
      record_attributes<T>(std::make_index_sequence<std::tuple_size_v<decltype(T::members())>>{});
  static constexpr bool debug_repr = true;
};

}  // namespace

Ref json_value_to_py(const command::JsonValue& v) {
  return std::visit(
      [](const auto& x) -> Ref {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, command::JsonNull>) {
          return Ref::borrow(Py_None);
        } else if constexpr (std::is_same_v<X, command::BigInteger>) {
          // BigInteger keeps its digits as text and they are parsed in base 10, so a number of any
          // length stays exact as a Python int.
          return check(PyLong_FromString(x.digits.c_str(), nullptr, 10));
        } else if constexpr (std::is_same_v<X, command::JsonValue::Array>) {
          Ref list = check(PyList_New(static_cast<Py_ssize_t>(x.size())));
          for (size_t i = 0; i < x.size(); ++i) {
            // PyList_SetItem steals the item reference, hence release(). The list was made at full
            // size, so each index is filled exactly once.
            check_status(PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), json_value_to_py(x[i]).release()));
          }
          return list;
        } else if constexpr (std::is_same_v<X, command::JsonValue::Object>) {
          Ref dict = check(PyDict_New());
          for (const command::JsonMember& m : x) {
            Ref key = to_py(m.key);
            // A later member with the same key replaces the earlier one in the dict.
            set_or_skip(dict.get(), key.get(), json_value_to_py(m.value));
          }
          return dict;
        } else {
          return to_py(x);  // bool, exact int, float, str
        }
      },
      v.value);
}

ResponseValue answer_response(command::ServerMessage answer) {
  ResponseValue out;
  std::visit(
      [&](auto& a) {
        using A = std::decay_t<decltype(a)>;
        // Both answer kinds carry the request UUID, so its bytes are copied into request_id before
        // the kind is checked.
        const auto& id = a.value.id.bytes;
        out.request_id.assign(id.begin(), id.end());
        if constexpr (std::is_same_v<A, command::answer::Error>) {
          out.success = false;
          out.failure_reason = std::move(a.value.msg);
        } else {
          out.success = true;
          // A successful answer without response_data leaves response_data at the Response's
          // default.
          if (a.value.response_data) out.response_data = result_to_py(*a.value.response_data);
        }
      },
      answer);
  return out;
}

// Each record class here takes its name, attributes and repr from RecordClass.
template <>
struct ClassDef<command::Version> : RecordClass<command::Version> {};
template <>
struct ClassDef<command::Versions> : RecordClass<command::Versions> {};
template <>
struct ClassDef<command::DigitalState> : RecordClass<command::DigitalState> {};
template <>
struct ClassDef<command::TovaskSerialNumbers> : RecordClass<command::TovaskSerialNumbers> {};

// TovaskVersion: no attributes and no repr of its own; str() shows its rendering.
template <>
struct ClassDef<command::VersionInformation> {
  // The VersionInformation record appears in Python under the name TovaskVersion.
  static constexpr const char* name = "TovaskVersion";
  static constexpr bool debug_str = true;
};

}  // namespace plovan::py

PLOVAN_DEFINE_CLASS(plovan::command::Version)
PLOVAN_DEFINE_CLASS(plovan::command::Versions)
PLOVAN_DEFINE_CLASS(plovan::command::VersionInformation)
PLOVAN_DEFINE_CLASS(plovan::command::DigitalState)
PLOVAN_DEFINE_CLASS(plovan::command::TovaskSerialNumbers)
