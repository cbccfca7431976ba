#pragma once
// A tiny scripted hub on 127.0.0.1 for the session tests: blocking POSIX sockets, one client.
// It reads the client's frames with the codec in the server role, so every frame the session
// writes is also checked for masking.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/frame.hpp"
#include "net/handshake.hpp"

namespace plovan::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

class LoopbackPeer {
 public:
  LoopbackPeer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("loopback peer cannot listen");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~LoopbackPeer() {
    close();
    if (listener_ >= 0) ::close(listener_);
  }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view scheme = "ws") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/hub";
  }

  // Waits for the session's TCP connection. A receive limit keeps a broken test from hanging.
  void accept() {
    conn_ = ::accept(listener_, nullptr, nullptr);
    if (conn_ < 0) throw std::runtime_error("loopback peer accept failed");
    timeval limit{10, 0};
    ::setsockopt(conn_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    int one = 1;
    ::setsockopt(conn_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }

  // The upgrade request, up to and including the blank line.
  std::string read_request() {
    std::string text;
    char c;
    while (text.size() < 8192 && !text.ends_with("\r\n\r\n")) {
      if (::recv(conn_, &c, 1, 0) != 1) break;
      text.push_back(c);
    }
    return text;
  }

  static std::string header(const std::string& request, std::string_view name) {
    const std::string key = "\r\n" + std::string(name) + ": ";
    const auto at = request.find(key);
    if (at == std::string::npos) return {};
    const auto start = at + key.size();
    return request.substr(start, request.find("\r\n", start) - start);
  }

  // A 101 answer to `request`; `accept` overrides the computed accept value.
  static std::string switching(const std::string& request, std::optional<std::string> accept = std::nullopt) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
           accept.value_or(net::accept_for(header(request, "Sec-WebSocket-Key"))) + "\r\n\r\n";
  }

  // Accepts, reads the request and answers 101; `early` follows the response in the same write.
  std::string handshake(const Bytes& early = {}) {
    accept();
    std::string request = read_request();
    Bytes out = bytes_of(switching(request));
    out.insert(out.end(), early.begin(), early.end());
    send(out);
    return request;
  }

  void send(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::send(conn_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void send(std::string_view text) { send(bytes_of(text)); }

  // The next frame from the client as "Text:..", "Binary:..", "Ping:..", "Pong:..", "Close:..",
  // "Other:.." (a fragment), or an error as "!Name"; "EOF" when the client closed the connection.
  std::string read_frame() {
    for (;;) {
      if (auto event = decoder_.next()) {
        if (auto* error = std::get_if<net::FrameError>(&*event)) return "!" + net::describe(*error);
        const auto& f = std::get<net::Frame>(*event);
        const char* kind = f.kind == net::FrameKind::Text     ? "Text:"
                           : f.kind == net::FrameKind::Binary ? "Binary:"
                           : f.kind == net::FrameKind::Ping   ? "Ping:"
                           : f.kind == net::FrameKind::Pong   ? "Pong:"
                           : f.kind == net::FrameKind::Close  ? "Close:"
                                                              : "Other:";
        return kind + std::string(f.payload.begin(), f.payload.end());
      }
      auto room = decoder_.prepare(4096);
      const ssize_t n = ::recv(conn_, room.data(), room.size(), 0);
      if (n <= 0) return n == 0 ? "EOF" : "ERROR";
      decoder_.commit(static_cast<std::size_t>(n));
    }
  }

  // Closes the connection; with `reset` the client sees a connection reset instead of an end.
  void close(bool reset = false) {
    if (conn_ < 0) return;
    if (reset) {
      linger hard{1, 0};
      ::setsockopt(conn_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    }
    ::close(conn_);
    conn_ = -1;
  }

 private:
  int listener_ = -1;
  int conn_ = -1;
  std::uint16_t port_ = 0;
  net::FrameDecoder decoder_{net::Role::Server};
};

}  // namespace plovan::test
