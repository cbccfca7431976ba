/*
 * Turns hub field descriptions into the value types Python sees, and describes those types to the
 * binding layer. field_value copies a talk::Field's URN text, name and units, and renders its
 * transport as text for dtype. field_values maps a whole vector in the same way. The debug_render
 * overloads write each value as a named record of its members. Each ClassDef specialization gives
 * a Python class name, getters exposing the members, and a repr built from debug::to_string. Field
 * and Module also list constructor parameters with a construct function; Metadata and Plugin list
 * only getters.
 */
#include "py/hub_values.hpp"

#include "base/debug.hpp"

namespace plovan::py {

FieldValue field_value(const talk::Field& f) {
  // dtype is whatever debug::to_string prints for the transport, so changing that rendering
  // changes the dtype string Python sees.
  return {std::string(f.urn.text()), f.name, f.units, debug::to_string(f.transport)};
}

std::vector<FieldValue> field_values(const std::vector<talk::Field>& fields) {
  std::vector<FieldValue> out;
  // Reserving first lets the loop fill the vector in one allocation; the output keeps the input's
  // length and order.
  out.reserve(fields.size());
  for (const talk::Field& f : fields) out.push_back(field_value(f));
  return out;
}

void debug_render(std::string& out, const FieldValue& v) {
  debug::Record(out, "Field").field("urn", v.urn).field("name", v.name).field("units", v.units).field("dtype", v.dtype).finish();
}

void debug_render(std::string& out, const ModuleValue& v) {
  debug::Record(out, "Module")
      .field("urn", v.urn)
      .field("device_urn", v.device_urn)
      .field("rate_us", v.rate_us)
      .field("fields", v.fields)
      .finish();
}

void debug_render(std::string& out, const MetadataValue& v) {
  debug::Record(out, "Metadata").field("urn", v.urn).field("mime_type", v.mime_type).field("msg", v.msg).finish();
}

void debug_render(std::string& out, const PluginValue& v) {
  debug::Record(out, "Plugin")
      .field("urn", v.urn)
      .field("config", v.config)
      .field("fields", v.fields)
      .field("device_urn", v.device_urn)
      .finish();
}

template <>
struct ClassDef<FieldValue> {
  static constexpr const char* name = "Field";
  static constexpr bool subclassable = true;
  // These names label construct's arguments by position, so this list and construct's parameter
  // order must change together.
  static constexpr std::array params{"urn", "name", "units", "dtype"};
  static FieldValue construct(std::string urn, std::string name, std::string units, std::string dtype) {
    return {std::move(urn), std::move(name), std::move(units), std::move(dtype)};
  }
  // Each getter exposes one member under the same name used in params, so a Field is rebuilt by
  // passing its getters back in that order.
  static constexpr std::array getters{
      Getter<FieldValue>{"urn", &attr<&FieldValue::urn>},
      Getter<FieldValue>{"name", &attr<&FieldValue::name>},
      Getter<FieldValue>{"units", &attr<&FieldValue::units>},
      Getter<FieldValue>{"dtype", &attr<&FieldValue::dtype>},
  };
  static std::string repr(const FieldValue& v) { return debug::to_string(v); }
};

template <>
struct ClassDef<ModuleValue> {
  static constexpr const char* name = "Module";
  static constexpr bool subclassable = true;
  static constexpr std::array params{"urn", "device_urn", "rate_us", "fields"};
  // The parameter order matches params above: urn, device_urn, rate_us, fields.
  static ModuleValue construct(std::string urn, std::string device_urn, uint32_t rate_us, std::vector<FieldValue> fields) {
    return {std::move(urn), std::move(device_urn), rate_us, std::move(fields)};
  }
  static constexpr std::array getters{
      Getter<ModuleValue>{"urn", &attr<&ModuleValue::urn>},
      Getter<ModuleValue>{"device_urn", &attr<&ModuleValue::device_urn>},
      Getter<ModuleValue>{"rate_us", &attr<&ModuleValue::rate_us>},
      Getter<ModuleValue>{"fields", &attr<&ModuleValue::fields>},
  };
  static std::string repr(const ModuleValue& v) { return debug::to_string(v); }
};

template <>
struct ClassDef<MetadataValue> {
  static constexpr const char* name = "Metadata";
  static constexpr bool subclassable = true;
  // Unlike Field and Module, Metadata declares no params or construct, only getters and repr.
  static constexpr std::array getters{
      Getter<MetadataValue>{"urn", &attr<&MetadataValue::urn>},
      Getter<MetadataValue>{"mime_type", &attr<&MetadataValue::mime_type>},
      Getter<MetadataValue>{"msg", &attr<&MetadataValue::msg>},
  };
  static std::string repr(const MetadataValue& v) { return debug::to_string(v); }
};

template <>
struct ClassDef<PluginValue> {
  // Plugin declares neither subclassable nor params and construct, only getters and repr.
  static constexpr const char* name = "Plugin";
  static constexpr std::array getters{
      Getter<PluginValue>{"urn", &attr<&PluginValue::urn>},
      Getter<PluginValue>{"config", &attr<&PluginValue::config>},
      Getter<PluginValue>{"fields", &attr<&PluginValue::fields>},
      Getter<PluginValue>{"device_urn", &attr<&PluginValue::device_urn>},
  };
  static std::string repr(const PluginValue& v) { return debug::to_string(v); }
};

}  // namespace plovan::py

PLOVAN_DEFINE_CLASS(plovan::py::FieldValue)
PLOVAN_DEFINE_CLASS(plovan::py::ModuleValue)
PLOVAN_DEFINE_CLASS(plovan::py::MetadataValue)
PLOVAN_DEFINE_CLASS(plovan::py::PluginValue)
