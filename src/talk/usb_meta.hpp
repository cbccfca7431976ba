#pragma once
// USB metadata messages: a state text and optional additional information, decoded for Python
// by deserialize_usb_meta.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "talk/codec.hpp"
#include "talk/wire.hpp"

namespace plovan::talk {

// The additional information of a USB metadata message.
struct AdditionalInfo {
  struct ValueInfo {
    double value;
    static constexpr auto wire_layout() { return wire::record("ValueInfo", wire::field("value", &ValueInfo::value)); }
  };
  struct CommandInfo {
    std::uint64_t source_id;
    std::string cmd;
    static constexpr auto wire_layout() {
      return wire::record("CommandInfo", wire::field("source_id", &CommandInfo::source_id),
                          wire::field("cmd", &CommandInfo::cmd));
    }
  };
  struct ReasonInfo {
    std::string reason;
    static constexpr auto wire_layout() {
      return wire::record("ReasonInfo", wire::field("reason", &ReasonInfo::reason));
    }
  };
  using Variant = std::variant<ValueInfo, CommandInfo, ReasonInfo>;
  Variant value;

  // The entries Python receives, in a fixed order: "value"; "source_id" then "cmd"; "reason".
  // Numbers are written as text (the float in its shortest positional form).
  std::vector<std::pair<std::string, std::string>> to_map() const;
};

// A USB metadata message.
struct UsbMetaMsg {
  std::string state;
  std::optional<AdditionalInfo> additional;

  static constexpr auto wire_layout() {
    return wire::record("UsbMetaMsg", wire::field("state", &UsbMetaMsg::state),
                        wire::field("additional", &UsbMetaMsg::additional));
  }
};

// Decodes a USB metadata message; bytes after it are ignored.
Decoded<UsbMetaMsg> decode_usb_meta(std::span<const std::uint8_t> bytes);
// Encodes a USB metadata message.
std::vector<std::uint8_t> encode_usb_meta(const UsbMetaMsg& msg);

}  // namespace plovan::talk
