/*
 * Converts the subscription map between a Python dict and SubsMap, and declares the Python class
 * Response over ResponseValue. Convert<SubsMap>::from walks the dict and stores each pair through
 * SubsMap::set, so a repeated key keeps its first position and takes the last value.
 * Convert<SubsMap>::to builds a new dict in the order of the entries vector.
 * ClassDef<ResponseValue> names the constructor's parameters and the members, with a custom debug
 * renderer for response_data, which is also listed in refs.
 */
#include "py/sdk/response.hpp"

#include "base/debug.hpp"

namespace plovan::py {

// A linear scan over the entries: each set costs O(entries). That is what keeps insertion order
// and one pair per key without a second index.
void SubsMap::set(std::string key, std::vector<SubscriptionValue> subs) {
  for (auto& entry : entries) {
    if (entry.first == key) {
      entry.second = std::move(subs);
      return;
    }
  }
  // A new key goes at the end, so the entries keep the order in which keys first appeared.
  entries.emplace_back(std::move(key), std::move(subs));
}

void debug_render(std::string& out, const SubsMap& v) { debug::write_map(out, v.entries); }

SubsMap Convert<SubsMap>::from(PyObject* obj) {
  if (!PyDict_Check(obj)) raise_cannot_convert(obj, "dict");
  SubsMap out;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  Py_ssize_t pos = 0;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    std::string k = Convert<std::string>::from(key);
    // Each value is converted to a list of SubscriptionValue before set runs, so a failed
    // conversion raises before the key is stored.
    out.set(std::move(k), Convert<std::vector<SubscriptionValue>>::from(value));
  }
  return out;
}

Ref Convert<SubsMap>::to(const SubsMap& v) {
  Ref dict = check(PyDict_New());
  for (const auto& [key, subs] : v.entries) {
    Ref k = to_py(key);
    Ref list = to_py(subs);
    // PyDict_SetItem takes its own references to k and list, so both Refs can release theirs at
    // the end of the iteration.
    check_status(PyDict_SetItem(dict.get(), k.get(), list.get()));
  }
  return dict;
}

template <>
struct ClassDef<ResponseValue> {
  static constexpr const char* name = "Response";
  static constexpr std::array params{"request_id", "success", "urn", "failure_reason", "subs"};
  static ResponseValue construct(std::vector<uint8_t> request_id, bool success, std::optional<std::string> urn,
                                 std::optional<std::string> failure_reason, std::optional<SubsMap> subs) {
    // response_data starts empty: a Response made from Python carries no command result.
    return {std::move(request_id), success, std::move(urn), std::move(failure_reason), std::move(subs), Ref()};
  }
  static constexpr std::array members{
      member<&ResponseValue::request_id>("request_id"), member<&ResponseValue::success>("success"),
      member<&ResponseValue::urn>("urn"), member<&ResponseValue::failure_reason>("failure_reason"),
      member<&ResponseValue::subs>("subs"),
      // The result object, shown as Some(Py(0x...)) or None.
      Member<ResponseValue>{"response_data", &attr<&ResponseValue::response_data>,
                            [](std::string& out, const ResponseValue& v) {
                              std::optional<debug::PyRef> data;
                              // An empty Ref renders as None; a set one renders as a PyRef around
                              // its raw pointer.
                              if (v.response_data) data = debug::PyRef{v.response_data.get()};
                              debug::write(out, data);
                            }}};
  static constexpr bool debug_repr = true;
  static constexpr std::array refs{&ResponseValue::response_data};
};

void debug_render(std::string& out, const ResponseValue& v) { render_members(out, v); }

}  // namespace plovan::py

PLOVAN_DEFINE_CLASS(plovan::py::ResponseValue)
