#pragma once
// The plain text of a 64-bit float in values and renderings: the shortest decimal that reads back
// as the same value, written positionally, never with an exponent.
#include <string>

namespace plovan {

// Appends the text of `v`: 2.0 -> "2", -0.0 -> "-0", 1e-7 -> "0.0000001", NaN, inf, -inf.
void append_float_text(std::string& out, double v);

// The text of `v` as a new string.
std::string float_text(double v);

}  // namespace plovan
