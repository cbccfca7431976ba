#pragma once
// URNs of the hub's devices, modules and fields: "urn:" namespace "/" kind "/" path.
// Text from Python is checked before anything is sent; URNs decoded from the wire are taken as
// they are and only checked where they are split.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "talk/wire.hpp"

namespace plovan::talk {

namespace detail {
// Joins constant texts at compile time into one static text.
template <const std::string_view&... Parts>
struct Join {
  static constexpr auto storage = [] {
    std::array<char, (Parts.size() + ... + 0) + 1> out{};
    std::size_t i = 0;
    for (std::string_view part : {Parts...}) {
      for (char c : part) out[i++] = c;
    }
    return out;
  }();
  static constexpr std::string_view value{storage.data(), storage.size() - 1};
};
inline constexpr std::string_view kUrnScheme = "urn:";
inline constexpr std::string_view kV1Segment = "/v1";
inline constexpr std::string_view kTimestampPath = "/field/timestamp";
inline constexpr std::string_view kDevicePath = "/device/";
}  // namespace detail

// The namespace authority of every URN this system makes.
inline constexpr std::string_view URN_NAMESPACE = "plovan.dev";
// The legacy namespace authority, still accepted from the hub and from Python.
inline constexpr std::string_view URN_NAMESPACE_V1 = detail::Join<URN_NAMESPACE, detail::kV1Segment>::value;
// The key under which a data update's timestamps reach Python.
inline constexpr std::string_view TIMESTAMP_FIELD_URN =
    detail::Join<detail::kUrnScheme, URN_NAMESPACE, detail::kTimestampPath>::value;
// The head of every device URN this system builds.
inline constexpr std::string_view DEVICE_URN_HEAD =
    detail::Join<detail::kUrnScheme, URN_NAMESPACE, detail::kDevicePath>::value;
// The longest device URN, in bytes.
inline constexpr std::size_t MAX_URN = 127;

// The failure of checking a URN text from Python; it renders as its bare name.
struct InvalidUrn {
  static constexpr auto wire_layout() { return wire::unit<InvalidUrn>("InvalidUrn"); }
};

// Why a device URN could not be formed (the text is what the update handler reports).
struct UrnError {
  std::string message;
  friend bool operator==(const UrnError&, const UrnError&) = default;
};

// A URN in either namespace, kept exactly as written.
struct PlovanUrn {
  std::string value;

  // Checks the namespace prefix of text given by Python and copies it.
  static Result<PlovanUrn, InvalidUrn> create(std::string_view text);
  std::string_view text() const { return value; }

  static constexpr auto wire_layout() { return wire::tuple("PlovanUrn", &PlovanUrn::value); }
};

// The URN of a device: "urn:" URN_NAMESPACE "/device/" device-id, at most MAX_URN bytes.
struct DeviceUrn {
  PlovanUrn urn;

  // Builds the device URN of `device_id`; fails when the URN would be longer than MAX_URN.
  static Result<DeviceUrn, UrnError> create(std::string_view device_id);
  std::string_view text() const { return urn.value; }

  static constexpr auto wire_layout() { return wire::tuple("DeviceUrn", &DeviceUrn::urn); }
};

// The URN of a module (or plugin): "urn:" namespace "/module/" device-id "/" name.
struct ModuleUrn {
  PlovanUrn urn;

  // Checks text given by Python as a module URN and keeps it.
  static std::optional<ModuleUrn> from_string(std::string text);
  // The URN of the device this module belongs to, always in URN_NAMESPACE; fails for a URN
  // from the wire that does not split, or when the device URN would be too long.
  Result<DeviceUrn, UrnError> device_urn() const;
  std::string_view text() const { return urn.value; }

  static constexpr auto wire_layout() { return wire::tuple("ModuleUrn", &ModuleUrn::urn); }
};

// The URN of a field: "urn:" namespace "/field/" device-id "/" module "/" field.
struct FieldUrn {
  PlovanUrn urn;

  // Checks text given by Python as a field URN and copies it.
  static std::optional<FieldUrn> from_string(std::string_view text);
  std::string_view text() const { return urn.value; }

  static constexpr auto wire_layout() { return wire::tuple("FieldUrn", &FieldUrn::urn); }
};

// The parts of a module URN.
struct ModuleParts {
  std::string device_id;
  std::string module;
  friend bool operator==(const ModuleParts&, const ModuleParts&) = default;
};
// The parts of a field URN.
struct FieldParts {
  std::string device_id;
  std::string module;
  std::string field;
  friend bool operator==(const FieldParts&, const FieldParts&) = default;
};

// Splits a module URN into device id and module name; none when the text is no module URN.
std::optional<ModuleParts> module_split(std::string_view text);
// Splits a field URN into device id, module and field name; none when it is no field URN.
std::optional<FieldParts> field_split(std::string_view text);

}  // namespace plovan::talk
