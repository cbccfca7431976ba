#pragma once
// The one translation between a connection's settings record (net::Limits) and the sink
// interface's plain-C struct (plovan_sink_settings_v3, data_sink.h). The sink (the Router, in
// plovan.sdk._stream) writes its record into the struct; the runtime (plovan.sdk._sdk) builds its
// record from the struct. Both extensions compile this one header, so the two ends cannot drift
// apart field by field; no C++ type crosses between them. Plain C++, no Python.
#include "net/limits.hpp"
#include "stream/data_sink.h"

namespace plovan::stream {

// The sink's side: fills the fields of `out` that lie within out->size (set by the runtime).
inline void write_settings(const net::Limits& limits, plovan_sink_settings_v3& out) {
  if (PLOVAN_SETTINGS_HAS(&out, liveness_s)) out.liveness_s = net::seconds_of(limits.liveness);
  if (PLOVAN_SETTINGS_HAS(&out, handshake_timeout_s)) out.handshake_timeout_s = net::seconds_of(limits.handshake);
  if (PLOVAN_SETTINGS_HAS(&out, max_frame_bytes)) out.max_frame_bytes = limits.max_frame;
  if (PLOVAN_SETTINGS_HAS(&out, max_message_bytes)) out.max_message_bytes = limits.max_message;
  if (PLOVAN_SETTINGS_HAS(&out, max_buffered_bytes)) out.max_buffered_bytes = limits.max_buffered;
  if (PLOVAN_SETTINGS_HAS(&out, max_modules)) out.max_modules = limits.max_modules;
  if (PLOVAN_SETTINGS_HAS(&out, max_module_bytes)) out.max_module_bytes = limits.max_module_bytes;
}

// The runtime's side: an empty struct of this build's size, for the sink to fill.
inline plovan_sink_settings_v3 settings_to_fill() {
  plovan_sink_settings_v3 out{};
  out.size = sizeof(plovan_sink_settings_v3);
  return out;
}

// The runtime's side: the record a filled struct asks for, from the defaults (a zero keeps one;
// the record's setters bring what the runtime cannot take into range).
inline net::Limits read_settings(const plovan_sink_settings_v3& in) {
  net::Limits limits;
  limits.set_liveness(in.liveness_s);
  limits.set_handshake(in.handshake_timeout_s);
  limits.set_max_frame(in.max_frame_bytes);
  limits.set_max_message(in.max_message_bytes);
  limits.set_max_buffered(in.max_buffered_bytes);
  limits.set_max_modules(in.max_modules);
  limits.set_max_module_bytes(in.max_module_bytes);
  return limits;
}

}  // namespace plovan::stream
