/*
 * Builds the session's diagnostic lines from the texts in report.hpp. Lines a peer can trigger per
 * frame go through the connection's throttle, and a thread failure goes straight to standard
 * error; it also gives threads a prefixed name.
 */
#include "net/report.hpp"

#include <algorithm>
#include <string>

#include "base/diag.hpp"
#include "platform/platform.hpp"

namespace plovan::net::report {

void frame_error(diag::Throttle& lines, const FrameError& error) {
  std::string line(kFrameError);
  line.append(describe(error));
  lines.line(diag::Stream::Err, line);
}

void undecodable(diag::Throttle& lines) { lines.line(diag::Stream::Err, kUndecodable); }

void undecodable_continuation(diag::Throttle& lines) { lines.line(diag::Stream::Out, kUndecodableContinuation); }

void thread_failed(std::string_view thread, std::string_view what) {
  std::string line(thread);
  line.append(kThreadFailed);
  line.append(what);
  diag::err_line(line);
}

void name_this_thread(std::string_view thread) noexcept {
  char name[16] = "sdk-";
  // Only 11 bytes fit between the 4-byte prefix and the zero in 16: "resolver" stays whole, while
  // a 20-byte name is cut to 11.
  const std::size_t n = std::min(thread.size(), sizeof name - 5);
  thread.copy(name + 4, n);
  name[4 + n] = '\0';
  platform::name_this_thread(name);  // a failure only leaves the name as it was
}

}  // namespace plovan::net::report
