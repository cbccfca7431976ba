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
// never match, and the unwind reaches the next catch (...) as a foreign exception, which can be
// neither rethrown (that terminates) nor dropped (glibc then aborts). Every catch (...) on a path
// the unwind may take therefore first checks caught_forced_unwind() and ends the thread there.
#include <cxxabi.h>

#include <exception>

#include "platform/platform.hpp"

namespace plovan {
#if defined(__GLIBCXX__)
using ForcedUnwind = abi::__forced_unwind;
#else
struct ForcedUnwind {};  // never thrown
#endif

// True inside a catch (...) clause that caught the unwind that ends a thread. Under libc++abi that
// is a foreign exception (no C++ one: the only foreign exception in this process is glibc's
// thread-ending unwind). Under libstdc++ the ForcedUnwind clause before the catch (...) has let
// that unwind through, so this is false.
inline bool caught_forced_unwind() noexcept {
#if !defined(__GLIBCXX__) && defined(__linux__)
  return abi::__cxa_current_exception_type() == nullptr;
#else
  return false;
#endif
}

// Ends the calling thread at once, as the unwind caught would have ended it: the thread has been
// unwound up to the catching frame, what lies above that frame is not unwound. Only for a thread
// on which caught_forced_unwind() is true.
[[noreturn]] inline void end_this_thread() noexcept {
#if !defined(__GLIBCXX__) && defined(__linux__)
  platform::end_this_thread();  // this thread only
#else
  std::terminate();  // not reached: see caught_forced_unwind
#endif
}

// Call first thing in a catch (...) clause that may meet the unwind that ends a thread.
inline void end_thread_on_forced_unwind() noexcept {
  if (caught_forced_unwind()) end_this_thread();
}
}  // namespace plovan

#if defined(__GNUC__) || defined(__clang__)
#define PLOVAN_CATCHES_FORCED_UNWIND __attribute__((no_sanitize("null"), noinline))
#else
#define PLOVAN_CATCHES_FORCED_UNWIND
#endif
