#pragma once
// The lines the session prints about what it could not use, each text defined once here.
#include <cstddef>
#include <string_view>

#include "base/diag.hpp"
#include "net/frame.hpp"

namespace plovan::net::report {

inline constexpr std::string_view kFrameError = "Frame error! ";
inline constexpr std::string_view kUndecodable = "Could not decode incoming packet in StreamHandler!";
inline constexpr std::string_view kUndecodableContinuation =
    "Could not decode incoming packet in StreamHandler in continuation!";
inline constexpr std::string_view kThreadFailed = " thread stopped by an error: ";
inline constexpr std::string_view kUnknownError = "unknown exception";
inline constexpr std::string_view kResolverThread = "resolver";

// The lines a peer can cause once per frame or message go through the connection's throttle.
// A protocol error in the incoming stream: "Frame error! " and its name, on standard error.
void frame_error(diag::Throttle& lines, const FrameError& error);
// A binary frame that is not an Update, on standard error.
void undecodable(diag::Throttle& lines);
// A reassembled binary message that is not an Update, on standard output.
void undecodable_continuation(diag::Throttle& lines);
// A background thread of the session that ends on an exception, on standard error.
void thread_failed(std::string_view thread, std::string_view what);

// Names the calling thread "sdk-" plus `thread`, cut to 15 bytes (Linux keeps thread names of at
// most 16 bytes with the terminating zero), so that top, ps, perf and py-spy tell the module's
// threads apart.
void name_this_thread(std::string_view thread) noexcept;

}  // namespace plovan::net::report
