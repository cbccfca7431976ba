// The platform layer on Linux and macOS (see platform.hpp).
#include "platform/platform.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#if defined(__linux__)
#include <sys/eventfd.h>
#include <sys/syscall.h>
#endif
#if defined(__APPLE__)
#include <sys/random.h>  // getentropy
#endif

namespace plovan::platform {

void write_whole(Stream stream, std::string_view bytes) noexcept {
  const int fd = stream == Stream::Out ? STDOUT_FILENO : STDERR_FILENO;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  // Loops because write may take only part of the buffer; any error other than EINTR, such as a
  // closed pipe, leaves the rest unwritten.
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::size_t fill_random(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
#if defined(__linux__)
  while (done < out.size()) {
    // The system call rather than glibc's getrandom(), which only glibc 2.25 and later have.
    const long n = ::syscall(SYS_getrandom, out.data() + done, out.size() - done, 0);
    // A return of 0 or an interrupted call goes round again; any other error stops with done short
    // of the span, which the caller sees in the returned count.
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      break;
    }
  }
#else
  while (done < out.size()) {
    const std::size_t n = std::min<std::size_t>(out.size() - done, 256);  // getentropy's limit
    // Each call fills its whole chunk or fails, so done grows by exactly n.
    if (::getentropy(out.data() + done, n) != 0) break;
    done += n;
  }
#endif
  return done;
}

void name_this_thread(const char* name) noexcept {
#if defined(__APPLE__)
  pthread_setname_np(name);  // the calling thread only
#else
  pthread_setname_np(pthread_self(), name);
#endif
}

[[noreturn]] void end_this_thread() noexcept {
#if defined(__linux__)
  // Looped so control can never fall out of a [[noreturn]] function; SYS_exit ends only the
  // calling thread.
  for (;;) ::syscall(SYS_exit, 0);  // this thread only (exit_group would end the process)
#else
  std::abort();  // not reached: only glibc ends threads by a foreign unwind
#endif
}

// Registered with no prepare or parent handler; a failure to register is ignored.
void at_fork_child(void (*handler)()) noexcept { (void)::pthread_atfork(nullptr, nullptr, handler); }

std::int64_t monotonic_ns() noexcept {
#if defined(__linux__)
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // Seconds are scaled to nanoseconds before the fraction is added; int64 holds about 292 years of
  // them.
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
#else
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
#endif
}

#if !defined(__linux__)
namespace {

bool make_pipe(int fds[2], bool nonblocking) {
  if (::pipe(fds) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    // A wake-up pipe needs both ends non-blocking: the drain must stop when the pipe is empty, and
    // the signal must not stall when it is full.
    if (nonblocking) ::fcntl(fds[i], F_SETFL, ::fcntl(fds[i], F_GETFL) | O_NONBLOCK);
    ::fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  }
  return true;
}

}  // namespace
#endif

WakePair open_wakeup() noexcept {
  WakePair pair;
#if defined(__linux__)
  // On failure both fields get -1 together, so the pair is invalid.
  pair.read = pair.write = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
#else
  int fds[2];
  if (make_pipe(fds, true)) {
    pair.read = fds[0];
    pair.write = fds[1];
  }
#endif
  return pair;
}

void signal_wakeup(const WakePair& pair) noexcept {
  const std::uint64_t one = 1;
  // An eventfd takes only 8-byte writes, which add to its counter; a pipe is sent a single byte.
  const ssize_t r = ::write(pair.write, &one, pair.write == pair.read ? sizeof one : 1);
  (void)r;  // full (already readable) is as good
}

void drain_wakeup(const WakePair& pair) noexcept {
  std::uint64_t buf[8];
  // Reading an eventfd returns its counter and resets it to 0, so one 8-byte read empties it; a
  // pipe is read 64 bytes at a time until the non-blocking read fails.
  while (::read(pair.read, buf, pair.write == pair.read ? sizeof(std::uint64_t) : sizeof buf) > 0) {
  }
}

void close_wakeup(WakePair& pair) noexcept {
  // With an eventfd both fields hold the same descriptor, which is then closed once, through read.
  if (pair.write >= 0 && pair.write != pair.read) ::close(pair.write);
  if (pair.read >= 0) ::close(pair.read);
  pair = WakePair{};
}

int open_ready_descriptor() noexcept {
#if defined(__linux__)
  return ::eventfd(1, EFD_NONBLOCK | EFD_CLOEXEC);
#else
  int fds[2];
  // Blocking is fine here: reading a pipe whose write end is closed returns 0 at once.
  if (!make_pipe(fds, false)) return -1;
  ::close(fds[1]);  // the end of the stream: readable for good
  return fds[0];
#endif
}

void close_descriptor(int descriptor) noexcept {
  if (descriptor >= 0) ::close(descriptor);
}

bool wait_readable(int descriptor, int timeout_ms) noexcept {
  pollfd p{descriptor, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, timeout_ms);
  } while (n < 0 && errno == EINTR);
  // Hang-up and error count as readable, since a read would return at once; each retry after EINTR
  // waits the full timeout again.
  return n == 1 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

}  // namespace plovan::platform
