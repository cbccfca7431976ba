#pragma once
// Every limit of one connection to the hub, with its default written once: what one frame and one
// message may hold, how much received data may wait for the response thread, how long the opening
// handshake and an orderly close may take, and the liveness time. A plain _sdk.Connection gets the
// defaults, with the byte limits the environment sets (from_environment); a native sink as data
// queue (the Client's Router) sets its own through the setters, which keep the default for a
// value they cannot take.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace plovan::net {

// Largest payload of one incoming frame that the session accepts.
inline constexpr std::size_t kMaxPayload = 65536;
// Largest fragmented message (the sum of its fragments' payloads) that the session reassembles.
inline constexpr std::size_t kMaxMessage = std::size_t{16} << 20;
// What the incoming channel may hold before the session stops reading the socket.
inline constexpr std::size_t kDefaultMaxBuffered = std::size_t{64} << 20;
// The largest value a byte limit may be set to: larger limits could not bound anything.
inline constexpr std::uint64_t kMaxLimitSetting = std::uint64_t{1} << 32;
// The longest time limit, in seconds (a day).
inline constexpr double kMaxLimitSeconds = 86400.0;

// Environment variables that set a limit of every session started after they are set.
inline constexpr const char* kMaxMessageVariable = "PLOVAN_SDK_MAX_MESSAGE_BYTES";
inline constexpr const char* kMaxBufferedVariable = "PLOVAN_SDK_MAX_BUFFERED_BYTES";

struct Limits {
  // Largest accepted payload of one incoming frame.
  std::size_t max_payload = kMaxPayload;
  // Largest fragmented message reassembled; a longer one is dropped as it arrives.
  std::size_t max_message = kMaxMessage;
  // Bytes of received frames waiting for the response thread at which the session stops reading
  // the socket (it reads again once half of them are taken).
  std::size_t max_buffered = kDefaultMaxBuffered;
  // Name resolution, TCP connect, sending the upgrade request and reading the response.
  std::chrono::milliseconds handshake{5000};
  // How long an orderly close may spend writing the frames queued before it.
  std::chrono::milliseconds close{5000};
  // Zero: the session never pings (the plain module's wire behaviour). Otherwise it sends a Ping
  // when nothing has come from the hub for a third of this, and ends the connection (Liveness)
  // when nothing at all, a Pong included, has come for this long. While reading is paused by the
  // incoming bound the silence is the session's own: the clock stands still.
  std::chrono::milliseconds liveness{0};

  // The defaults with the limits set in the environment: PLOVAN_SDK_MAX_MESSAGE_BYTES (the message
  // limit) and PLOVAN_SDK_MAX_BUFFERED_BYTES (the incoming bound). A value must be a whole number
  // of bytes from 1 to 4 GiB; any other keeps the default and is reported in one line on standard
  // error. Reads the environment: call it where nothing changes the environment meanwhile
  // (connect_websocket, under the GIL).
  static Limits from_environment();

  // Settings asked for by a sink: a byte limit of 0 keeps the current one, a larger one than
  // kMaxLimitSetting is cut to it; a time that is not a finite number of seconds above zero keeps
  // the current one (liveness: turns pings off), a longer one than a day is cut to a day.
  void set_max_message(std::uint64_t bytes);
  void set_max_buffered(std::uint64_t bytes);
  void set_handshake(double seconds);
  void set_liveness(double seconds);
};

}  // namespace plovan::net
