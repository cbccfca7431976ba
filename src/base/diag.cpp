#include "base/diag.hpp"

#include <string>

#include "platform/platform.hpp"

namespace plovan::diag {
namespace {

void write_line(platform::Stream stream, std::string_view line) {
  std::string buf;
  buf.reserve(line.size() + 1);
  buf.append(line);
  buf.push_back('\n');
  platform::write_whole(stream, buf);
}

}  // namespace

void out_line(std::string_view line) { write_line(platform::Stream::Out, line); }
void err_line(std::string_view line) { write_line(platform::Stream::Err, line); }

}  // namespace plovan::diag
