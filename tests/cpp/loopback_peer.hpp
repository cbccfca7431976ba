#pragma once
// A tiny scripted hub on 127.0.0.1 for the session tests: Asio's TCP sockets used blocking (each
// read bounded by a time limit through the platform layer), one client. It reads the client's frames with the codec in the
// server role, so every frame the session writes is also checked for masking.
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "net/frame.hpp"
#include "net/handshake.hpp"
#include "platform/platform.hpp"

namespace plovan::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

class LoopbackPeer {
 public:
  LoopbackPeer() {
    using boost::asio::ip::tcp;
    boost::system::error_code ec;
    listener_.open(tcp::v4(), ec);
    if (!ec) listener_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) listener_.listen(4, ec);
    if (ec) throw std::runtime_error("loopback peer cannot listen: " + ec.message());
    port_ = listener_.local_endpoint().port();
  }
  ~LoopbackPeer() { close(); }
  LoopbackPeer(const LoopbackPeer&) = delete;
  LoopbackPeer& operator=(const LoopbackPeer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view scheme = "ws") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + "/hub";
  }

  // Waits for the session's TCP connection. Every read below has a time limit, so a broken test
  // does not hang.
  void accept() {
    boost::system::error_code ec;
    conn_ = boost::asio::ip::tcp::socket(io_);
    listener_.accept(conn_, ec);
    if (ec) throw std::runtime_error("loopback peer accept failed: " + ec.message());
    conn_.set_option(boost::asio::ip::tcp::no_delay(true), ec);
  }

  // The upgrade request, up to and including the blank line.
  std::string read_request() {
    std::string text;
    char c;
    while (text.size() < 8192 && !text.ends_with("\r\n\r\n")) {
      if (receive(&c, 1) != 1) break;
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
    if (!conn_.is_open()) return;
    // write_some hands the whole rest to one blocking send (asio::write would cut it into 64 KiB
    // pieces); a failure shows in what the session sees.
    std::size_t done = 0;
    boost::system::error_code ec;
    while (done < bytes.size() && !ec) done += conn_.write_some(boost::asio::buffer(bytes.data() + done, bytes.size() - done), ec);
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
      const long n = receive(room.data(), room.size());
      if (n <= 0) return n == 0 ? "EOF" : "ERROR";
      decoder_.commit(static_cast<std::size_t>(n));
    }
  }

  // True once the session has written something not yet read (within `ms` milliseconds).
  bool readable(int ms = 10'000) {
    return conn_.is_open() && platform::wait_readable(static_cast<int>(conn_.native_handle()), ms);
  }

  // Closes the connection; with `reset` the client sees a connection reset instead of an end.
  void close(bool reset = false) {
    if (!conn_.is_open()) return;
    boost::system::error_code ec;
    if (reset) conn_.set_option(boost::asio::socket_base::linger(true, 0), ec);
    conn_.close(ec);
  }

 private:
  // Up to `n` bytes; 0 at the end of the stream, -1 on an error or after 10 s without any. The
  // socket stays blocking (no asynchronous operation switches it): sending is one blocking write,
  // as a hub's would be.
  long receive(void* data, std::size_t n) {
    if (!conn_.is_open()) return -1;
    if (!platform::wait_readable(static_cast<int>(conn_.native_handle()), 10'000)) return -1;
    boost::system::error_code ec;
    const std::size_t k = conn_.read_some(boost::asio::buffer(data, n), ec);
    if (!ec) return static_cast<long>(k);
    return ec == boost::asio::error::eof ? 0 : -1;
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor listener_{io_};
  boost::asio::ip::tcp::socket conn_{io_};
  std::uint16_t port_ = 0;
  net::FrameDecoder decoder_{net::Role::Server};
};

}  // namespace plovan::test
