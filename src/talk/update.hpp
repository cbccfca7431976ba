#pragma once
// What the hub sends in binary frames: one Update per frame, which is a response to a request,
// a description of a device's modules, a metadata message, a data message or a plugin.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "talk/codec.hpp"
#include "talk/media_type.hpp"
#include "talk/request.hpp"
#include "talk/urn.hpp"
#include "talk/wire.hpp"

namespace plovan::talk {

// The element type a field declares; the order is the wire's variant order.
enum class Dtype : std::uint32_t { Int64, Uint64, Int32, Uint32, Int16, Uint16, Uint8, Float, Double };
constexpr std::array<std::string_view, 9> wire_names(Dtype) {
  return {"Int64", "Uint64", "Int32", "Uint32", "Int16", "Uint16", "Uint8", "Float", "Double"};
}

// The declared kind of a field's values; its rendering is the `dtype` text Python sees.
struct TransportType {
  struct Bytes {
    static constexpr auto wire_layout() { return wire::unit<Bytes>("Bytes"); }
  };
  struct Number {
    Dtype dtype;
    static constexpr auto wire_layout() { return wire::tuple("Number", &Number::dtype); }
  };
  struct Tensor {
    Dtype dtype;
    std::vector<std::uint64_t> dims;
    static constexpr auto wire_layout() { return wire::tuple("Tensor", &Tensor::dtype, &Tensor::dims); }
  };
  using Variant = std::variant<Bytes, Number, Tensor>;
  Variant value;
};

// One typed field of a module.
struct Field {
  FieldUrn urn;
  std::string name;
  std::string units;
  TransportType transport;

  static constexpr auto wire_layout() {
    return wire::record("Field", wire::field("urn", &Field::urn), wire::field("name", &Field::name),
                        wire::field("units", &Field::units), wire::field("transport", &Field::transport));
  }
};

// A module of a device, with its rate and fields.
struct Module {
  ModuleUrn urn;
  std::uint32_t rate_us = 0;
  std::vector<Field> fields;

  static constexpr auto wire_layout() {
    return wire::record("Module", wire::field("urn", &Module::urn), wire::field("rate_us", &Module::rate_us),
                        wire::field("fields", &Module::fields));
  }
};

// A metadata message about a module, in the format its media type names.
struct MetadataUpdate {
  ModuleUrn urn;
  MediaType mime_type;
  std::vector<std::uint8_t> msg;

  static constexpr auto wire_layout() {
    return wire::record("MetadataUpdate", wire::field("urn", &MetadataUpdate::urn),
                        wire::field("mime_type", &MetadataUpdate::mime_type),
                        wire::field("msg", &MetadataUpdate::msg));
  }
};

// The description of a device's modules (and optionally their metadata).
struct ModuleUpdate {
  DeviceUrn urn;
  std::vector<Module> modules;
  std::optional<std::vector<MetadataUpdate>> metadata;

  static constexpr auto wire_layout() {
    return wire::record("ModuleUpdate", wire::field("urn", &ModuleUpdate::urn),
                        wire::field("modules", &ModuleUpdate::modules),
                        wire::field("metadata", &ModuleUpdate::metadata));
  }
};

// A block of samples of a module; `msg` is a serialised data store.
struct DataUpdate {
  ModuleUrn urn;
  std::vector<std::uint8_t> msg;

  static constexpr auto wire_layout() {
    return wire::record("DataUpdate", wire::field("urn", &DataUpdate::urn), wire::field("msg", &DataUpdate::msg));
  }
};

// A plugin's description: its URN (a module URN), configuration and fields.
struct PluginUpdate {
  ModuleUrn urn;
  std::string config;
  std::vector<Field> fields;

  static constexpr auto wire_layout() {
    return wire::record("PluginUpdate", wire::field("urn", &PluginUpdate::urn),
                        wire::field("config", &PluginUpdate::config), wire::field("fields", &PluginUpdate::fields));
  }
};

// What a response carries besides its status.
struct ResponseBody {
  struct Urn {
    PlovanUrn urn;
    static constexpr auto wire_layout() { return wire::tuple("Urn", &Urn::urn); }
  };
  struct ListSubscriptions {
    std::map<std::string, std::vector<Subscription>> subscriptions;
    static constexpr auto wire_layout() {
      return wire::tuple("ListSubscriptions", &ListSubscriptions::subscriptions);
    }
  };
  struct ListDevices {
    std::vector<std::string> devices;
    static constexpr auto wire_layout() { return wire::tuple("ListDevices", &ListDevices::devices); }
  };
  struct ListMetadata {
    std::vector<MetadataSubscription> subscriptions;
    static constexpr auto wire_layout() { return wire::tuple("ListMetadata", &ListMetadata::subscriptions); }
  };
  struct Reason {
    std::string text;
    static constexpr auto wire_layout() { return wire::tuple("Reason", &Reason::text); }
  };
  struct Empty {
    static constexpr auto wire_layout() { return wire::unit<Empty>("Empty"); }
  };
  using Variant = std::variant<Urn, ListSubscriptions, ListDevices, ListMetadata, Reason, Empty>;
  Variant value;
};

// The hub's answer to a request with the same `request_id`.
struct Response {
  std::vector<std::uint8_t> request_id;
  bool status = false;
  ResponseBody body;

  static constexpr auto wire_layout() {
    return wire::record("Response", wire::field("request_id", &Response::request_id),
                        wire::field("status", &Response::status), wire::field("body", &Response::body));
  }
};

// The kinds of update.
struct UpdateBody {
  struct Response {
    talk::Response response;
    static constexpr auto wire_layout() { return wire::tuple("Response", &Response::response); }
  };
  struct Module {
    ModuleUpdate update;
    static constexpr auto wire_layout() { return wire::tuple("Module", &Module::update); }
  };
  struct Metadata {
    MetadataUpdate update;
    static constexpr auto wire_layout() { return wire::tuple("Metadata", &Metadata::update); }
  };
  struct Data {
    DataUpdate update;
    static constexpr auto wire_layout() { return wire::tuple("Data", &Data::update); }
  };
  struct Plugin {
    PluginUpdate update;
    static constexpr auto wire_layout() { return wire::tuple("Plugin", &Plugin::update); }
  };
  using Variant = std::variant<Response, Module, Metadata, Data, Plugin>;
  Variant value;
};

// One binary frame from the hub.
struct Update {
  UpdateBody body;

  static constexpr auto wire_layout() { return wire::record("Update", wire::field("body", &Update::body)); }
};

// Decodes the Update of one complete binary frame; bytes after it are ignored.
Decoded<Update> decode_update(std::span<const std::uint8_t> frame);
// Encodes an Update (the protocol carries them both ways; this module only decodes them, the
// encoder serves tests and tools).
std::vector<std::uint8_t> encode_update(const Update& update);

}  // namespace plovan::talk
