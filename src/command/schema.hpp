#pragma once
// The device-specific payloads of command answers: what the device family's command service and
// the EEG sources send back.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "command/json_value.hpp"
#include "command/record.hpp"
#include "command/uuid.hpp"

namespace plovan::command {

// The hub's refusal of a command; it travels in the answer envelope as "Error".
struct CommandError {
  static constexpr std::string_view name = "CommandError";
  Uuid id;
  std::int8_t error_code = 0;
  std::string msg;

  static constexpr auto members() {
    return std::tuple{Member{"id", &CommandError::id}, Member{"error_code", &CommandError::error_code},
                      Member{"msg", &CommandError::msg}};
  }
  bool operator==(const CommandError&) const = default;
};

// Serial numbers of the hub, its followers, its modules and their ASICs.
struct TovaskSerialNumbers {
  static constexpr std::string_view name = "TovaskSerialNumbers";
  std::string hub_serial_number;
  std::vector<std::string> follower_serial_numbers;
  std::vector<std::string> module_serial_numbers;
  std::vector<std::vector<std::uint32_t>> asic_serial_numbers;

  static constexpr auto members() {
    return std::tuple{Member{"hub_serial_number", &TovaskSerialNumbers::hub_serial_number},
                      Member{"follower_serial_numbers", &TovaskSerialNumbers::follower_serial_numbers},
                      Member{"module_serial_numbers", &TovaskSerialNumbers::module_serial_numbers},
                      Member{"asic_serial_numbers", &TovaskSerialNumbers::asic_serial_numbers}};
  }
  bool operator==(const TovaskSerialNumbers&) const = default;
};

// Firmware version of a device of the family. Python sees it as TovaskVersion, with the commit
// hash as text and without the two flags.
struct VersionInformation {
  static constexpr std::string_view name = "VersionInformation";
  std::uint8_t major = 0;
  std::uint8_t minor = 0;
  std::uint8_t patch = 0;
  std::array<std::uint8_t, 9> commit_hash{};
  std::uint8_t is_manufacturing = 0;
  std::uint8_t is_modified = 0;

  static constexpr auto members() {
    return std::tuple{Member{"major", &VersionInformation::major},
                      Member{"minor", &VersionInformation::minor},
                      Member{"patch", &VersionInformation::patch},
                      Member{"commit_hash", &VersionInformation::commit_hash},
                      Member{"is_manufacturing", &VersionInformation::is_manufacturing},
                      Member{"is_modified", &VersionInformation::is_modified}};
  }
  bool operator==(const VersionInformation&) const = default;
};

// The commit hash of a version as text: the 9 bytes read as UTF-8, every ill-formed sequence
// (maximal subpart) replaced by U+FFFD, zero bytes kept as U+0000.
std::string commit_hash_text(const VersionInformation& v);

// Renders as Python shows it: TovaskVersion { major: 1, minor: 2, patch: 3, commit_hash: "..." }.
void debug_render(std::string& out, const VersionInformation& v);

// The device's answer to a state change.
struct TovaskStateResponse {
  static constexpr std::string_view name = "TovaskStateResponse";
  std::string state_response;

  static constexpr auto members() {
    return std::tuple{Member{"state_response", &TovaskStateResponse::state_response}};
  }
  bool operator==(const TovaskStateResponse&) const = default;
};

// One cell of the automatic laser power search.
struct AutoLaserPowerRawItem {
  static constexpr std::string_view name = "AutoLaserPowerRawItem";
  std::uint32_t total_counts = 0;
  std::uint8_t current_percent = 0;
  std::uint8_t done = 0;

  static constexpr auto members() {
    return std::tuple{Member{"total_counts", &AutoLaserPowerRawItem::total_counts},
                      Member{"current_percent", &AutoLaserPowerRawItem::current_percent},
                      Member{"done", &AutoLaserPowerRawItem::done}};
  }
  bool operator==(const AutoLaserPowerRawItem&) const = default;
};

// The raw result of the automatic laser power search: always 288 cells.
struct AutoLaserPowerRaw {
  static constexpr std::string_view name = "AutoLaserPowerRaw";
  FixedArray<AutoLaserPowerRawItem, 288> items_flat;

  static constexpr auto members() { return std::tuple{Member{"items_flat", &AutoLaserPowerRaw::items_flat}}; }
  bool operator==(const AutoLaserPowerRaw&) const = default;
};

// The device's log text.
struct GetLogsResponse {
  static constexpr std::string_view name = "GetLogsResponse";
  std::string logs;

  static constexpr auto members() { return std::tuple{Member{"logs", &GetLogsResponse::logs}}; }
  bool operator==(const GetLogsResponse&) const = default;
};

// An acknowledgement without content.
struct EmptyCommandResponse {
  static constexpr std::string_view name = "EmptyCommandResponse";

  static constexpr auto members() { return std::tuple{}; }
  bool operator==(const EmptyCommandResponse&) const = default;
};

// The device's first handshake message of a secure client session.
struct ClientHelloResponse {
  static constexpr std::string_view name = "ClientHelloResponse";
  std::vector<std::uint8_t> client_hello;

  static constexpr auto members() { return std::tuple{Member{"client_hello", &ClientHelloResponse::client_hello}}; }
  bool operator==(const ClientHelloResponse&) const = default;
};

// The device's closing handshake message of a secure client session.
struct ClientFinishResponse {
  static constexpr std::string_view name = "ClientFinishResponse";
  std::vector<std::uint8_t> client_finish;

  static constexpr auto members() {
    return std::tuple{Member{"client_finish", &ClientFinishResponse::client_finish}};
  }
  bool operator==(const ClientFinishResponse&) const = default;
};

// A laser pattern as the device holds it: always 27648 bytes, whatever `pattern_length` says.
struct LaserPattern {
  static constexpr std::string_view name = "LaserPattern";
  std::uint8_t pattern_configuration = 0;
  std::uint16_t pattern_length = 0;
  FixedArray<std::uint8_t, 27648> laser_pattern;

  static constexpr auto members() {
    return std::tuple{Member{"pattern_configuration", &LaserPattern::pattern_configuration},
                      Member{"pattern_length", &LaserPattern::pattern_length},
                      Member{"laser_pattern", &LaserPattern::laser_pattern}};
  }
  bool operator==(const LaserPattern&) const = default;
};

// What an EEG source tells about itself; both members may be missing.
struct EegSourceMetadata {
  static constexpr std::string_view name = "EegSourceMetadata";
  std::optional<std::string> fw_version;
  std::optional<JsonValue> config;

  static constexpr auto members() {
    return std::tuple{Member{"fw_version", &EegSourceMetadata::fw_version},
                      Member{"config", &EegSourceMetadata::config}};
  }
  bool operator==(const EegSourceMetadata&) const = default;
};

}  // namespace plovan::command
