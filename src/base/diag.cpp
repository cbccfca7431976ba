#include "base/diag.hpp"

#include <cerrno>
#include <string>
#include <unistd.h>

namespace plovan::diag {
namespace {

void write_line(int fd, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  const char* p = buf.data();
  size_t left = buf.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing diagnostic stream
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void out_line(std::string_view line) { write_line(STDOUT_FILENO, line); }
void err_line(std::string_view line) { write_line(STDERR_FILENO, line); }

}  // namespace plovan::diag
