#pragma once
// The settings record of one connection to the hub: every limit and time, each default written
// once. What one frame and one reassembled message may hold, how much received data may wait for
// the response thread, how many module descriptions the response thread keeps and in how many
// bytes, how long the opening handshake and an orderly close may take, and the liveness time.
//
// One record goes from the caller down to the frame decoder: a plain _sdk.Connection gets the
// defaults (nothing is read from the environment or any file); the Client's Router fills one from
// its options and hands it across the sink interface (stream/sink_settings.hpp), where the runtime
// builds its own from it with the setters below; connect_websocket gives the session thread
// (LinkOptions::limits: the link and its frame decoder) and the response thread the same record.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace plovan::net {

// The defaults.
// Largest payload of one incoming frame that the session accepts.
inline constexpr std::size_t kMaxPayload = 65536;
// Largest fragmented message (the sum of its fragments' payloads) that the session reassembles.
inline constexpr std::size_t kMaxMessage = std::size_t{16} << 20;
// What the incoming channel may hold before the session stops reading the socket.
inline constexpr std::size_t kDefaultMaxBuffered = std::size_t{64} << 20;
// Module and plugin descriptions the response thread keeps for decoding data, and the memory they
// may take (their field records and texts, the cached field names, a fixed cost per entry).
inline constexpr std::size_t kDefaultMaxModules = 65536;
inline constexpr std::size_t kDefaultMaxModuleBytes = std::size_t{64} << 20;
// The opening handshake's and an orderly close's time limits.
inline constexpr std::chrono::milliseconds kDefaultHandshake{5000};
inline constexpr std::chrono::milliseconds kDefaultClose{5000};

// The ranges a caller may ask for.
// The smallest frame limit: the largest payload of a control frame, so that every Ping and Close
// the hub may send fits.
inline constexpr std::uint64_t kMinFrameSetting = 125;
// The largest value a byte or count limit may be set to: larger limits could not bound anything.
inline constexpr std::uint64_t kMaxLimitSetting = std::uint64_t{1} << 32;
// The longest time limit, in seconds (a day).
inline constexpr double kMaxLimitSeconds = 86400.0;

struct Limits {
  // Largest accepted payload of one incoming frame; a larger frame is skipped as it arrives.
  std::size_t max_frame = kMaxPayload;
  // Largest fragmented message reassembled; a longer one is dropped as it arrives.
  std::size_t max_message = kMaxMessage;
  // Bytes of received frames waiting for the response thread at which the session stops reading
  // the socket (it reads again once half of them are taken).
  std::size_t max_buffered = kDefaultMaxBuffered;
  // Module and plugin descriptions kept by the response thread, and their bytes.
  std::size_t max_modules = kDefaultMaxModules;
  std::size_t max_module_bytes = kDefaultMaxModuleBytes;
  // Name resolution, TCP connect, sending the upgrade request and reading the response.
  std::chrono::milliseconds handshake = kDefaultHandshake;
  // How long an orderly close may spend writing the frames queued before it.
  std::chrono::milliseconds close = kDefaultClose;
  // Zero: the session never pings (the plain module's wire behaviour). Otherwise it sends a Ping
  // when nothing has come from the hub for a third of this, and ends the connection (Liveness)
  // when nothing at all, a Pong included, has come for this long. While reading is paused by the
  // incoming bound the silence is the session's own: the clock stands still.
  std::chrono::milliseconds liveness{0};

  // Settings asked for across the sink interface, which the runtime cannot refuse: a limit of 0
  // keeps the current one, one outside its range is brought to its nearest end (the frame limit
  // from kMinFrameSetting, the others from 1, all to kMaxLimitSetting); a time that is not a
  // finite number of seconds above zero keeps the current one (liveness: turns pings off), a
  // longer one than a day is cut to a day, a shorter one than a millisecond made one.
  void set_max_frame(std::uint64_t bytes);
  void set_max_message(std::uint64_t bytes);
  void set_max_buffered(std::uint64_t bytes);
  void set_max_modules(std::uint64_t count);
  void set_max_module_bytes(std::uint64_t bytes);
  void set_handshake(double seconds);
  void set_liveness(double seconds);
};

// The time limits in seconds, as callers give them.
double seconds_of(std::chrono::milliseconds time);

}  // namespace plovan::net
