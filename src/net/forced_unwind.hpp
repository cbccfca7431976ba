#pragma once
// glibc ends a thread (pthread_exit, pthread_cancel, and CPython ending a thread that asks for the
// GIL while the interpreter finalises) by unwinding it with abi::__forced_unwind, which may be
// caught only to be rethrown. That exception carries no object, so binding the catch clause's
// reference to it is what UndefinedBehaviorSanitizer reports as a reference to null. Functions
// (and lambdas) that hold such a catch clause are marked PLOVAN_CATCHES_FORCED_UNWIND, which
// leaves out that one check in them and nothing else; they are kept out of line, since a function
// inlined into its caller is checked by the caller's rules.
//
// plovan::ForcedUnwind names that exception where the C++ library has it (libstdc++). libc++abi
// (the portable wheel's library) has no such type: there the catch clauses naming ForcedUnwind
// never match, and a forced unwind runs only destructors, which is fine where no catch (...) lies
// in its way.
#include <cxxabi.h>

namespace plovan {
#if defined(__GLIBCXX__)
using ForcedUnwind = abi::__forced_unwind;
#else
struct ForcedUnwind {};  // never thrown
#endif
}  // namespace plovan

#if defined(__GNUC__) || defined(__clang__)
#define PLOVAN_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null"), noinline))
#else
#define PLOVAN_CATCHES_FORCED_UNWIND
#endif
