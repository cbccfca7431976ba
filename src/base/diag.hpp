#pragma once
// Diagnostic lines of the background threads. Each line reaches its stream in one write, so
// lines from several threads never interleave and show up at once next to Python's own output.
#include <string_view>

namespace plovan::diag {

// Writes `line` followed by a line feed to standard output.
void out_line(std::string_view line);
// Writes `line` followed by a line feed to standard error.
void err_line(std::string_view line);

}  // namespace plovan::diag
