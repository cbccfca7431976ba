#pragma once
// Which float conversions the C++ standard library provides, and the fallback where it does not.
//
// std::to_chars and std::from_chars for floating point are missing from some standard libraries:
// Apple's libc++ marks to_chars for floats unavailable before macOS 13.3 and has no from_chars for
// floats at all. libc++ does not define __cpp_lib_to_chars (its from_chars for floats came late),
// so its own availability macros tell whether each direction is there.
//
// The fallback does the same conversions with the C library under a "C" locale made once:
// strtod_l/strtof_l for reading (correctly rounded by glibc and by macOS), and for writing the
// shortest text, snprintf "%.*e" at 1, 2, ... digits until the text reads back as the value, laid
// out as std::to_chars lays it out. It is compiled wherever the C library has those functions, so
// the tests compare it with the standard library's conversions on Linux too.
//
// PLOVAN_FLOAT_TEXT_FALLBACK defined (to anything) forces the fallback.
#include <cstdlib>
#include <string>
#include <string_view>
#include <version>

#if defined(__APPLE__) || defined(__GLIBC__)
#define PLOVAN_FLOAT_TEXT_FALLBACK_AVAILABLE 1
#else
#define PLOVAN_FLOAT_TEXT_FALLBACK_AVAILABLE 0
#endif

#if defined(PLOVAN_FLOAT_TEXT_FALLBACK)
#define PLOVAN_STD_FLOAT_TO_CHARS 0
#define PLOVAN_STD_FLOAT_FROM_CHARS 0
#elif defined(__cpp_lib_to_chars) && __cpp_lib_to_chars >= 201611L
#define PLOVAN_STD_FLOAT_TO_CHARS 1
#define PLOVAN_STD_FLOAT_FROM_CHARS 1
#elif defined(_LIBCPP_VERSION)
#if defined(_LIBCPP_AVAILABILITY_HAS_TO_CHARS_FLOATING_POINT) && _LIBCPP_AVAILABILITY_HAS_TO_CHARS_FLOATING_POINT
#define PLOVAN_STD_FLOAT_TO_CHARS 1
#else
#define PLOVAN_STD_FLOAT_TO_CHARS 0
#endif
#if defined(_LIBCPP_AVAILABILITY_HAS_FROM_CHARS_FLOATING_POINT) && _LIBCPP_AVAILABILITY_HAS_FROM_CHARS_FLOATING_POINT
#define PLOVAN_STD_FLOAT_FROM_CHARS 1
#else
#define PLOVAN_STD_FLOAT_FROM_CHARS 0
#endif
#else
#define PLOVAN_STD_FLOAT_TO_CHARS 0
#define PLOVAN_STD_FLOAT_FROM_CHARS 0
#endif

#if (!PLOVAN_STD_FLOAT_TO_CHARS || !PLOVAN_STD_FLOAT_FROM_CHARS) && !PLOVAN_FLOAT_TEXT_FALLBACK_AVAILABLE
#error "no float text conversions: the standard library lacks them and the C library has no strtod_l"
#endif

#if PLOVAN_FLOAT_TEXT_FALLBACK_AVAILABLE
namespace plovan::float_text_fallback {

// Appends what std::to_chars(first, last, v) writes: the shortest text that reads back as v,
// positional or with an exponent, whichever is shorter (positional on a tie); "inf", "-nan".
void append_shortest(std::string& out, double v);
void append_shortest(std::string& out, float v);

// Appends what std::to_chars(first, last, v, std::chars_format::fixed) writes: the shortest
// positional text that reads back as v; whole numbers with all their digits exact.
void append_fixed(std::string& out, double v);

// What std::from_chars gives for a JSON number literal: the nearest value. Beyond the type's
// range the result is an infinity, below it a zero (std::from_chars reports those as out of range
// and leaves its output alone; the caller decides).
double parse_double(std::string_view text);
float parse_float(std::string_view text);

}  // namespace plovan::float_text_fallback
#endif
