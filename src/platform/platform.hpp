#pragma once
// What the native code needs from the operating system beyond the C++ standard library and Asio:
// one header, one implementation per system (posix.cpp for Linux and macOS, windows.cpp for
// Windows; CMake compiles the one that fits). Nothing here includes a system header, so the rest
// of the code stays free of <unistd.h>, <sys/...>, <windows.h>. Plain C++20, no Python.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace plovan::platform {

// -- output -------------------------------------------------------------------------------------

enum class Stream { Out, Err };

// Writes all of `bytes` to the process's standard output or error with as few writes as the
// system allows (one, unless it takes less), retrying after interruptions; a failing stream is
// given up on silently (nowhere is left to report it). Unbuffered: the C runtime's descriptors
// 1 and 2, so output redirected by the test framework or Python's capture is redirected too.
void write_whole(Stream stream, std::string_view bytes) noexcept;

// -- randomness ---------------------------------------------------------------------------------

// Fills `out` from the system's entropy source; returns how many bytes it filled (all of them,
// unless the source is unavailable: the caller falls back).
std::size_t fill_random(std::span<std::uint8_t> out) noexcept;

// -- threads ------------------------------------------------------------------------------------

// Names the calling thread for debuggers and process lists (at most 15 bytes are kept on Linux);
// a failure leaves the name as it was.
void name_this_thread(const char* name) noexcept;

// Ends the calling thread only, at once, without unwinding (what glibc's forced unwind would
// have done). Only reached on Linux with libc++ (see base/forced_unwind.hpp).
[[noreturn]] void end_this_thread() noexcept;

// -- processes ----------------------------------------------------------------------------------

// Calls `handler` in a child process right after fork(), on its one thread (async-signal-safe
// work only). Windows has no fork: nothing is registered there, and no object is ever a copy.
void at_fork_child(void (*handler)()) noexcept;

// -- clocks -------------------------------------------------------------------------------------

// Now on the clock of Python's time.monotonic_ns() where there is one: CLOCK_MONOTONIC on Linux,
// the uptime clock (mach_absolute_time) on macOS, QueryPerformanceCounter on Windows (Python's
// time.monotonic from 3.13 on, and time.perf_counter on every version). std::chrono::steady_clock
// reads the same clock on each of them.
std::int64_t monotonic_ns() noexcept;

// -- wake-up descriptors -------------------------------------------------------------------------
//
// A descriptor an event loop can watch (select, poll, epoll, kqueue; asyncio's add_reader) that
// becomes readable when a native thread signals it: an eventfd on Linux (one descriptor for both
// ends), a pipe elsewhere on POSIX, a connected pair of loopback TCP sockets on Windows (whose
// select() watches sockets only; the value is the SOCKET handle, as Python's socket.fileno()).
// Both ends are non-blocking and not inherited by child processes.

struct WakePair {
  int read = -1;
  int write = -1;  // equal to `read` when one descriptor serves both ends
  bool valid() const noexcept { return read >= 0 && write >= 0; }
};

// A new pair, or an invalid one when the system refuses (out of descriptors).
WakePair open_wakeup() noexcept;
// Makes the read end readable (a full pipe or socket already is: that is as good).
void signal_wakeup(const WakePair& pair) noexcept;
// Reads everything there is, so the read end is no longer readable.
void drain_wakeup(const WakePair& pair) noexcept;
// Closes both ends (each once).
void close_wakeup(WakePair& pair) noexcept;
// A descriptor readable for good (the end of a stream), as a closed buffer's is; -1 on failure.
// Closed with close_descriptor.
int open_ready_descriptor() noexcept;
void close_descriptor(int descriptor) noexcept;
// True when `descriptor` is readable within `timeout_ms` milliseconds (0: now). For tests and
// callers without an event loop.
bool wait_readable(int descriptor, int timeout_ms) noexcept;

}  // namespace plovan::platform
