#pragma once
// deserialize_usb_meta(msg): a USB metadata message held as bytes, decoded into a dict.
#include "py/bind/function.hpp"

namespace plovan::py {

struct DeserializeUsbMeta {
  static constexpr const char* name = "deserialize_usb_meta";
  static constexpr const char* doc = "deserialize_usb_meta(msg)\n--\n\n";
  static constexpr std::array params{"msg"};
  static Ref call(Ref msg);
};

}  // namespace plovan::py
