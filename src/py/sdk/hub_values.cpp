/*
 * Gives Python the hub's descriptions of fields, modules, metadata and plugins as classes, and
 * converts the hub's field records into FieldValue. Field and Module can be built and subclassed
 * from Python. Metadata and Plugin declare no params or constructor here. Each class's attributes
 * and repr follow one member list.
 */
#include "py/sdk/hub_values.hpp"

#include "base/debug.hpp"

namespace plovan::py {

FieldValue field_value(const talk::Field& f) {
  // The FieldValue holds string copies, so it stays valid after the hub's field record is
  // replaced.
  return {std::string(f.urn.text()), f.name, f.units, debug::to_string(f.transport)};
}

std::vector<FieldValue> field_values(const std::vector<talk::Field>& fields) {
  std::vector<FieldValue> out;
  // Makes one FieldValue per record in the same order, so Python sees fields in the hub's order;
  // an empty list gives an empty result.
  out.reserve(fields.size());
  for (const talk::Field& f : fields) out.push_back(field_value(f));
  return out;
}

template <>
struct ClassDef<FieldValue> {
  static constexpr const char* name = "Field";
  static constexpr bool subclassable = true;
  static constexpr std::array params{"urn", "name", "units", "dtype"};
  // The four strings come positionally or by the params names. dtype is stored as given and is not
  // checked against any transport.
  static FieldValue construct(std::string urn, std::string name, std::string units, std::string dtype) {
    return {std::move(urn), std::move(name), std::move(units), std::move(dtype)};
  }
  static constexpr std::array members{member<&FieldValue::urn>("urn"), member<&FieldValue::name>("name"),
                                      member<&FieldValue::units>("units"), member<&FieldValue::dtype>("dtype")};
  static constexpr bool debug_repr = true;
};

template <>
struct ClassDef<ModuleValue> {
  static constexpr const char* name = "Module";
  static constexpr bool subclassable = true;
  static constexpr std::array params{"urn", "device_urn", "rate_us", "fields"};
  // The fields list is moved into the value, so each Module keeps its own list of FieldValue
  // copies.
  static ModuleValue construct(std::string urn, std::string device_urn, uint32_t rate_us, std::vector<FieldValue> fields) {
    return {std::move(urn), std::move(device_urn), rate_us, std::move(fields)};
  }
  static constexpr std::array members{member<&ModuleValue::urn>("urn"), member<&ModuleValue::device_urn>("device_urn"),
                                      member<&ModuleValue::rate_us>("rate_us"), member<&ModuleValue::fields>("fields")};
  static constexpr bool debug_repr = true;
};

template <>
struct ClassDef<MetadataValue> {
  static constexpr const char* name = "Metadata";
  static constexpr bool subclassable = true;
  static constexpr std::array members{member<&MetadataValue::urn>("urn"), member<&MetadataValue::mime_type>("mime_type"),
                                      member<&MetadataValue::msg>("msg")};
  static constexpr bool debug_repr = true;
};

template <>
struct ClassDef<PluginValue> {
  static constexpr const char* name = "Plugin";
  // The attribute order puts device_urn last, matching the struct's field order.
  static constexpr std::array members{member<&PluginValue::urn>("urn"), member<&PluginValue::config>("config"),
                                      member<&PluginValue::fields>("fields"), member<&PluginValue::device_urn>("device_urn")};
  static constexpr bool debug_repr = true;
};

void debug_render(std::string& out, const FieldValue& v) { render_members(out, v); }
void debug_render(std::string& out, const ModuleValue& v) { render_members(out, v); }
void debug_render(std::string& out, const MetadataValue& v) { render_members(out, v); }
void debug_render(std::string& out, const PluginValue& v) { render_members(out, v); }

}  // namespace plovan::py

PLOVAN_DEFINE_CLASS(plovan::py::FieldValue)
PLOVAN_DEFINE_CLASS(plovan::py::ModuleValue)
PLOVAN_DEFINE_CLASS(plovan::py::MetadataValue)
PLOVAN_DEFINE_CLASS(plovan::py::PluginValue)
