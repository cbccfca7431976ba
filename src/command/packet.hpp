#pragma once
// The answers of the hub's command service: one JSON document per text frame, decoded into a
// ServerMessage that the session hands to the response thread.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/float_text.hpp"
#include "command/json_value.hpp"
#include "command/record.hpp"
#include "command/schema.hpp"
#include "command/uuid.hpp"

namespace plovan::command {

// Version of the hub or of one of its followers.
struct Version {
  static constexpr std::string_view name = "Version";
  std::uint8_t id = 0;
  std::string version;
  std::string commit_hash;
  std::string serial_number;

  static constexpr auto members() {
    return std::tuple{Member{"id", &Version::id}, Member{"version", &Version::version},
                      Member{"commit_hash", &Version::commit_hash},
                      Member{"serial_number", &Version::serial_number}};
  }
  bool operator==(const Version&) const = default;
};

// Version of a module: the same record as Version, member for member, under its own name.
using ModuleVersion = Version;

// Versions of a whole installation: the hub, its followers and its modules, keyed by their ids.
struct Versions {
  static constexpr std::string_view name = "Versions";
  Version hub_version;
  std::map<std::uint8_t, Version> follower_versions;
  std::map<std::uint8_t, ModuleVersion> module_versions;

  static constexpr auto members() {
    return std::tuple{Member{"hub_version", &Versions::hub_version},
                      Member{"follower_versions", &Versions::follower_versions},
                      Member{"module_versions", &Versions::module_versions}};
  }
  bool operator==(const Versions&) const = default;
};

// The digital lines of a device: their levels and which of them are in use.
struct DigitalState {
  static constexpr std::string_view name = "DigitalState";
  std::uint8_t digital_data = 0;
  std::uint8_t digital_mask = 0;

  static constexpr auto members() {
    return std::tuple{Member{"digital_data", &DigitalState::digital_data},
                      Member{"digital_mask", &DigitalState::digital_mask}};
  }
  bool operator==(const DigitalState&) const = default;
};

// The kinds of command results, named as on the wire.
namespace data {
using TestConnection = Kind<"TestConnection">;
using Bytes = Kind<"Bytes", std::vector<std::uint8_t>>;
using Float = Kind<"Float", float>;
using Integer = Kind<"Integer", std::int32_t>;
using Short = Kind<"Short", std::uint16_t>;
using TovaskSerialNumbers = Kind<"TovaskSerialNumbers", command::TovaskSerialNumbers>;
using VexalVersion = Kind<"VexalVersion", Versions>;
using TovaskVersion = Kind<"TovaskVersion", VersionInformation>;
using ZandrelVersion = Kind<"ZandrelVersion", Version>;
using Disconnected = Kind<"Disconnected">;
using DigitalState = Kind<"DigitalState", command::DigitalState>;
using SendCommandSuccess = Kind<"SendCommandSuccess">;
using SendCommandFailure = Kind<"SendCommandFailure">;
using SetStateResponse = Kind<"SetStateResponse", TovaskStateResponse>;
using TovaskAutoLaserPower = Kind<"TovaskAutoLaserPower", AutoLaserPowerRaw>;
using TovaskGetLogs = Kind<"TovaskGetLogs", GetLogsResponse>;
using TovaskEmptyResponse = Kind<"TovaskEmptyResponse", EmptyCommandResponse>;
using TovaskClientHello = Kind<"TovaskClientHello", ClientHelloResponse>;
using TovaskClientFinish = Kind<"TovaskClientFinish", ClientFinishResponse>;
using TovaskLaserPattern = Kind<"TovaskLaserPattern", LaserPattern>;
using EegVersion = Kind<"EegVersion", std::string>;
using EegMetadata = Kind<"EegMetadata", EegSourceMetadata>;
using DongleVersion = Kind<"DongleVersion", std::string>;
using Patch = Kind<"Patch", std::string>;
using AvailableDiskSpace = Kind<"AvailableDiskSpace", double>;
using Configuration = Kind<"Configuration", JsonValue>;
}  // namespace data

// The result of a command, one of 26 kinds; the index of each kind is its place on this list.
using ResponseData =
    std::variant<data::TestConnection, data::Bytes, data::Float, data::Integer, data::Short,
                 data::TovaskSerialNumbers, data::VexalVersion, data::TovaskVersion, data::ZandrelVersion,
                 data::Disconnected, data::DigitalState, data::SendCommandSuccess, data::SendCommandFailure,
                 data::SetStateResponse, data::TovaskAutoLaserPower, data::TovaskGetLogs,
                 data::TovaskEmptyResponse, data::TovaskClientHello, data::TovaskClientFinish,
                 data::TovaskLaserPattern, data::EegVersion, data::EegMetadata, data::DongleVersion,
                 data::Patch, data::AvailableDiskSpace, data::Configuration>;

// A successful answer to the command with UUID `id`; some commands return no data.
struct ResponseMessage {
  static constexpr std::string_view name = "ResponseMessage";
  Uuid id;
  std::optional<ResponseData> response_data;

  static constexpr auto members() {
    return std::tuple{Member{"id", &ResponseMessage::id},
                      Member{"response_data", &ResponseMessage::response_data}};
  }
  bool operator==(const ResponseMessage&) const = default;
};

// The two kinds of answer envelope.
namespace answer {
using Response = Kind<"Response", ResponseMessage>;
using Error = Kind<"Error", CommandError>;
}  // namespace answer

// One decoded text frame from the hub; it renders as Response(ResponseMessage { .. }) or
// Error(CommandError { .. }).
using ServerMessage = std::variant<answer::Response, answer::Error>;

// The wire name of a result's kind, e.g. "Float".
std::string_view kind_name(const ResponseData& d);

// Renders a kind as Name(payload), or as its bare name when it has no payload.
template <KindName Name, class Payload>
void debug_render(std::string& out, const Kind<Name, Payload>& k) {
  using K = Kind<Name, Payload>;
  if constexpr (!K::has_payload) {
    out.append(K::name);
  } else if constexpr (std::is_floating_point_v<Payload>) {
    out.append(K::name);
    out.push_back('(');
    append_shortest_float(out, k.value);
    out.push_back(')');
  } else {
    debug::tuple(out, K::name, k.value);
  }
}

}  // namespace plovan::command
