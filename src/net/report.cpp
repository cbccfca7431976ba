#include "net/report.hpp"

#include <string>

#include "net/diag.hpp"

namespace plovan::net::report {

void frame_error(const FrameError& error) {
  std::string line(kFrameError);
  line.append(describe(error));
  diag::err_line(line);
}

void undecodable() { diag::err_line(kUndecodable); }

void undecodable_continuation() { diag::out_line(kUndecodableContinuation); }

void thread_failed(std::string_view thread, std::string_view what) {
  std::string line(thread);
  line.append(kThreadFailed);
  line.append(what);
  diag::err_line(line);
}

}  // namespace plovan::net::report
