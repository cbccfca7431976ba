// The platform layer on Windows (see platform.hpp). Built with MinGW-w64 (and MSVC-compatible
// otherwise): Winsock for the wake-up sockets, BCrypt for randomness, the C runtime's descriptors
// for diagnostic output.
#include "platform/platform.hpp"

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <bcrypt.h>
#include <io.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <iterator>

namespace plovan::platform {

void write_whole(Stream stream, std::string_view bytes) noexcept {
  const int fd = stream == Stream::Out ? 1 : 2;
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const unsigned chunk = left > INT_MAX ? INT_MAX : static_cast<unsigned>(left);
    const int n = ::_write(fd, p, chunk);
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

std::size_t fill_random(std::span<std::uint8_t> out) noexcept {
  std::size_t done = 0;
  while (done < out.size()) {
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, 1u << 20));
    if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data() + done, n, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) break;
    done += n;
  }
  return done;
}

void name_this_thread(const char* name) noexcept {
  // SetThreadDescription exists from Windows 10 1607 on: looked up, not linked.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set == nullptr) return;
  wchar_t wide[32];
  std::size_t i = 0;
  for (; name[i] != '\0' && i + 1 < std::size(wide); ++i) wide[i] = static_cast<unsigned char>(name[i]);
  wide[i] = L'\0';
  (void)set(::GetCurrentThread(), wide);
}

[[noreturn]] void end_this_thread() noexcept {
  std::abort();  // not reached: only glibc ends threads by a foreign unwind
}

void at_fork_child(void (*)()) noexcept {}  // no fork on Windows

std::int64_t monotonic_ns() noexcept {
  // QueryPerformanceCounter, as the C++ library's steady_clock (which the sessions stamp frames with).
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

bool winsock_ready() noexcept {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;  // held for the life of the process
  }();
  return ready;
}

SOCKET tcp_socket() noexcept {
  return ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

bool same_address(const sockaddr_in& a, const sockaddr_in& b) noexcept {
  return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// A connected pair of loopback TCP sockets (Windows has no socketpair): a listener on an
// ephemeral port of 127.0.0.1 takes one connection, which must come from the other socket (a
// local process that connects first is refused), and closes.
bool socket_pair(SOCKET& reader, SOCKET& writer) noexcept {
  if (!winsock_ready()) return false;
  SOCKET listener = tcp_socket();
  if (listener == INVALID_SOCKET) return false;
  SOCKET a = INVALID_SOCKET;
  SOCKET b = INVALID_SOCKET;
  bool ok = false;
  do {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof addr;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      break;
    }
    a = tcp_socket();
    if (a == INVALID_SOCKET || ::connect(a, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
    b = ::accept(listener, nullptr, nullptr);
    if (b == INVALID_SOCKET) break;
    sockaddr_in mine{}, peer{};
    int mine_len = sizeof mine, peer_len = sizeof peer;
    if (::getsockname(a, reinterpret_cast<sockaddr*>(&mine), &mine_len) != 0 ||
        ::getpeername(b, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 || !same_address(mine, peer)) {
      break;
    }
    ok = true;
  } while (false);
  ::closesocket(listener);
  if (ok) {
    // Handles fit an int in practice; one that does not is refused rather than cut.
    ok = b <= static_cast<SOCKET>(INT_MAX) && a <= static_cast<SOCKET>(INT_MAX);
  }
  if (!ok) {
    if (a != INVALID_SOCKET) ::closesocket(a);
    if (b != INVALID_SOCKET) ::closesocket(b);
    return false;
  }
  u_long on = 1;
  ::ioctlsocket(a, FIONBIO, &on);
  ::ioctlsocket(b, FIONBIO, &on);
  BOOL nodelay = TRUE;
  ::setsockopt(a, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&nodelay), sizeof nodelay);
  reader = b;
  writer = a;
  return true;
}

}  // namespace

WakePair open_wakeup() noexcept {
  WakePair pair;
  SOCKET reader, writer;
  if (socket_pair(reader, writer)) {
    pair.read = static_cast<int>(reader);
    pair.write = static_cast<int>(writer);
  }
  return pair;
}

void signal_wakeup(const WakePair& pair) noexcept {
  const char one = 1;
  (void)::send(static_cast<SOCKET>(pair.write), &one, 1, 0);  // full (already readable) is as good
}

void drain_wakeup(const WakePair& pair) noexcept {
  char buf[64];
  while (::recv(static_cast<SOCKET>(pair.read), buf, sizeof buf, 0) > 0) {
  }
}

void close_wakeup(WakePair& pair) noexcept {
  if (pair.write >= 0 && pair.write != pair.read) ::closesocket(static_cast<SOCKET>(pair.write));
  if (pair.read >= 0) ::closesocket(static_cast<SOCKET>(pair.read));
  pair = WakePair{};
}

int open_ready_descriptor() noexcept {
  SOCKET reader, writer;
  if (!socket_pair(reader, writer)) return -1;
  ::closesocket(writer);  // the end of the stream: readable for good
  return static_cast<int>(reader);
}

void close_descriptor(int descriptor) noexcept {
  if (descriptor >= 0) ::closesocket(static_cast<SOCKET>(descriptor));
}

bool wait_readable(int descriptor, int timeout_ms) noexcept {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(static_cast<SOCKET>(descriptor), &set);
  timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  return ::select(0, &set, nullptr, nullptr, &limit) == 1;
}

}  // namespace plovan::platform
