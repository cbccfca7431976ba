#pragma once
// What the hub announces about its devices, as Python sees it: Field, Module, Metadata, Plugin.
#include "py/bind/class.hpp"
#include "talk/update.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace plovan::py {

// One typed field of a module; `dtype` describes the field's transport ("Number(Double)", ...).
struct FieldValue {
  std::string urn;
  std::string name;
  std::string units;
  std::string dtype;
};

// A module of a device with its fields and rate.
struct ModuleValue {
  std::string urn;
  std::string device_urn;
  uint32_t rate_us = 0;
  std::vector<FieldValue> fields;
};

// An opaque metadata message about something the hub serves.
struct MetadataValue {
  std::string urn;
  std::string mime_type;
  std::vector<uint8_t> msg;
};

// A plugin's description; its device URN is derived from its module URN.
struct PluginValue {
  std::string urn;
  std::string config;
  std::vector<FieldValue> fields;
  std::string device_urn;
};

// Python's view of a field record: `dtype` is the rendering of its transport, e.g. Number(Double).
FieldValue field_value(const talk::Field& f);
std::vector<FieldValue> field_values(const std::vector<talk::Field>& fields);

void debug_render(std::string& out, const FieldValue& v);
void debug_render(std::string& out, const ModuleValue& v);
void debug_render(std::string& out, const MetadataValue& v);
void debug_render(std::string& out, const PluginValue& v);

}  // namespace plovan::py

PLOVAN_DECLARE_CLASS(plovan::py::FieldValue)
PLOVAN_DECLARE_CLASS(plovan::py::ModuleValue)
PLOVAN_DECLARE_CLASS(plovan::py::MetadataValue)
PLOVAN_DECLARE_CLASS(plovan::py::PluginValue)
