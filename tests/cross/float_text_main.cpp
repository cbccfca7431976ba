// Links the float text for a target whose standard library may lack float to_chars/from_chars
// (make check-macos builds it against Apple's availability markup for macOS 11).
#include <cstdio>
#include <string>

#include "base/float_text.hpp"

int main(int argc, char** argv) {
  std::string out;
  double value = plovan::parse_float<double>(argc > 1 ? argv[1] : "0.1");
  plovan::append_shortest_float(out, value);
  out.push_back(' ');
  plovan::append_shortest_float(out, plovan::parse_float<float>(argc > 1 ? argv[1] : "0.1"));
  out.push_back(' ');
  plovan::append_float_text(out, value);
  std::puts(out.c_str());
  return 0;
}
