#pragma once
// Diagnostic lines written by code that holds the GIL: Python's own buffered output goes first,
// so the line lands after everything the program printed before it.
#include <string_view>

namespace plovan::py {

void print_stdout(std::string_view line);
void print_stderr(std::string_view line);

}  // namespace plovan::py
