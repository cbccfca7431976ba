#pragma once
// The texts of floats. The plain text (values and debug renderings of the hub's records) is the
// shortest decimal that reads back as the same value, written positionally, never with an
// exponent. The shortest text (the command answers' numbers) takes whichever of positional and
// exponent form is shorter.
#include <string>
#include <string_view>

namespace plovan {

// Appends the text of `v`: 2.0 -> "2", -0.0 -> "-0", 1e-7 -> "0.0000001", NaN, inf, -inf.
void append_float_text(std::string& out, double v);

// The text of `v` as a new string.
std::string float_text(double v);

// Appends the shortest text that reads back as the same value of v's own width, with ".0" on
// whole numbers: 1.0, -0.0, 1e+20, inf.
void append_shortest_float(std::string& out, double v);
void append_shortest_float(std::string& out, float v);

// Reads a JSON number literal (an optional '-', digits, an optional fraction and exponent) as the
// nearest value of F (float or double). Beyond the type's range the result is an infinity, below
// it a zero, each with the literal's sign.
template <class F>
F parse_float(std::string_view text);

}  // namespace plovan
