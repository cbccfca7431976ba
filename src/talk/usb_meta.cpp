/*
 * Turns a USB metadata message's additional information into the text pairs Python receives, and
 * hands decoding and encoding straight to the wire codec, which follows the messages' declared
 * layouts.
 */
#include "talk/usb_meta.hpp"

#include "base/float_text.hpp"

namespace plovan::talk {

std::vector<std::pair<std::string, std::string>> AdditionalInfo::to_map() const {
  struct Entries {
    std::vector<std::pair<std::string, std::string>> operator()(const ValueInfo& v) const {
      return {{"value", float_text(v.value)}};
    }
    std::vector<std::pair<std::string, std::string>> operator()(const CommandInfo& v) const {
      return {{"source_id", std::to_string(v.source_id)}, {"cmd", v.cmd}};
    }
    std::vector<std::pair<std::string, std::string>> operator()(const ReasonInfo& v) const {
      return {{"reason", v.reason}};
    }
  };
  // The visitor picks the entries by which alternative the variant holds.
  return std::visit(Entries{}, value);
}

Decoded<UsbMetaMsg> decode_usb_meta(std::span<const std::uint8_t> bytes) { return wire::decode<UsbMetaMsg>(bytes); }

std::vector<std::uint8_t> encode_usb_meta(const UsbMetaMsg& msg) { return wire::encode(msg); }

}  // namespace plovan::talk
