#include "net/link.hpp"

// Asio fences every handler call; ThreadSanitizer cannot model fences, and GCC warns about each
// one. The loop runs on one thread, and whatever crosses threads goes through mutexes it sees.
#if defined(__SANITIZE_THREAD__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wtsan"
#endif

#include <array>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "base/diag.hpp"
#include "base/forced_unwind.hpp"
#include "base/utf8.hpp"
#include "net/handshake.hpp"
#include "net/random.hpp"
#include "net/report.hpp"
#include "net/loop_token.hpp"
#include "net/url.hpp"

namespace plovan::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

bool LoopDoor::post(std::function<void()> work) {
  std::lock_guard lock(mutex_);
  if (loop_ == nullptr) return false;
  asio::post(*loop_, std::move(work));
  if (token_) token_->posted();
  return true;
}

void LoopDoor::shut() {
  std::lock_guard lock(mutex_);
  loop_ = nullptr;
}

namespace {

// A duration in seconds for people: "2", "0.5", "1.25".
std::string seconds_text(std::chrono::milliseconds ms) {
  std::string out = std::to_string(ms.count() / 1000);
  if (const auto rest = ms.count() % 1000; rest != 0) {
    std::string frac = std::to_string(1000 + rest).substr(1);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  return out;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Bytes asked of the socket per read: a whole frame of the largest size usually fits.
constexpr std::size_t kReadSize = 64 * 1024;

// A read that failed because the connection is gone (the hub reset it, the network dropped it):
// an ordinary loss, which the session's outcome tells (the Client's close reason and log), not a
// fault of the frames. Other read errors are still reported as the frame error Io(detail).
bool connection_lost(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::connection_aborted ||
         ec == asio::error::network_reset || ec == asio::error::timed_out || ec == asio::error::broken_pipe ||
         ec == asio::error::host_unreachable || ec == asio::error::network_unreachable ||
         ec == asio::error::network_down || ec == asio::error::shut_down;
}

// One frame waiting for the socket: its header and its masked payload, written together. Every
// frame the link writes is whole (FIN set), so a control frame queued between two of them is
// never inside a message.
struct OutFrame {
  std::array<std::uint8_t, kMaxHeader> header{};
  std::size_t header_size = 0;
  std::string text;
  std::vector<std::uint8_t> bytes;
  bool is_text = false;
  Opcode op = Opcode::Binary;

  std::span<std::uint8_t> payload() {
    if (is_text) return {reinterpret_cast<std::uint8_t*>(text.data()), text.size()};
    return bytes;
  }
};

}  // namespace

struct Link::Impl {
  enum class State { Connecting, Open, Closing, Ended };

  Impl(LinkEvents& events, LinkOptions options)
      : events_(events),
        options_(options),
        lines_(options_.diagnostics ? options_.diagnostics : std::make_shared<diag::Throttle>()),
        decoder_(Role::Client, options.limits) {}

  SessionOutcome run(std::string_view text);

  // The handshake, one step per handler.
  void resolve();
  void on_resolved(const error_code& ec, const std::vector<tcp::endpoint>& endpoints);
  void on_connected(const error_code& ec);
  void on_request_sent(const error_code& ec);
  void on_response(const error_code& ec);
  void on_handshake_timer(const error_code& ec);
  void fail_handshake(std::string reason);

  // The open connection.
  void read_more();
  void on_read(const error_code& ec, std::size_t n, std::size_t asked);
  void deliver();
  void queue(OutFrame frame);
  // Masks `frame` with a fresh key and writes its header.
  void seal(OutFrame& frame);
  // The answers to the hub's control frames.
  void answer_ping(std::span<const std::uint8_t> payload);
  void answer_close(std::span<const std::uint8_t> payload);
  void write_more();
  void on_written(const error_code& ec);
  void stop(bool flush);
  void pause_reading();
  void resume_reading();
  void on_close_timer(const error_code& ec);
  void finish();
  // Liveness: the clock restarts at anything read; the timer wakes at the next deadline (a Ping
  // at each third of the liveness time of silence, the end after all of it) and re-arms for the
  // deadlines of the latest read.
  void arm_liveness(std::chrono::steady_clock::time_point at);
  void on_liveness_timer(const error_code& ec);
  // The throttle's windows that hold back lines: flushed when they end.
  void arm_flush(std::chrono::steady_clock::time_point at);
  void on_flush_timer(const error_code& ec);
  // Records why the session ends; the first cause noted is the one reported.
  void note_end(EndKind kind, std::string reason);
  // How the hub ended the stream, for people.
  std::string hub_end() const;
  void lost(LossKind kind);

  LinkEvents& events_;
  LinkOptions options_;
  std::shared_ptr<diag::Throttle> lines_;
  asio::io_context loop_{1};
  std::shared_ptr<LoopDoor> door_ = std::make_shared<LoopDoor>(loop_, options_.token);
  tcp::socket socket_{loop_};
  asio::steady_timer timer_{loop_};
  asio::steady_timer live_timer_{loop_};
  asio::steady_timer flush_timer_{loop_};
  std::optional<std::chrono::steady_clock::time_point> flush_at_;  // when flush_timer_ is armed for
  std::chrono::steady_clock::time_point heard_{};  // when something last came from the hub
  int pings_ = 0;  // liveness Pings sent since then
  State state_ = State::Connecting;

  Url url_;
  std::string key_;
  http::request<http::empty_body> request_;
  std::optional<http::response_parser<http::empty_body>> response_;
  beast::flat_buffer handshake_buffer_;

  FrameDecoder decoder_;
  MaskSource masks_;
  std::deque<OutFrame> queued_;
  // A Pong waits at the front of queued_: a newer Ping's Pong replaces it (RFC 6455 allows it),
  // so a Ping flood queues at most one.
  bool pong_queued_ = false;
  bool close_answered_ = false;  // the answer to the hub's Close is queued
  std::vector<OutFrame> writing_;
  std::vector<asio::const_buffer> buffers_;
  std::size_t writes_started_ = 0;
  std::string handshake_failure_;
  std::optional<std::pair<EndKind, std::string>> end_;
  // The hub's Close frame, when one came: its status code (when it had one) and reason text.
  bool close_seen_ = false;
  std::optional<std::uint16_t> close_code_;
  std::string close_reason_;
  std::int64_t read_ns_ = 0;  // when the last socket read returned (steady clock)
  bool reading_ = false;  // a socket read is outstanding
  bool paused_ = false;   // the session actor asked not to read until it resumes
  // While paused nothing may be outstanding on the loop; this keeps it running for the resume.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> hold_;
};

PLOVAN_CATCHES_FORCED_UNWIND SessionOutcome Link::Impl::run(std::string_view text) {
  auto url = parse_url(text);
  if (!url) {  // a URL we cannot dial ends the session like an unreachable host
    SessionOutcome rejected;
    rejected.handshake_failure = "URL rejected: only ws:// and http:// URLs with a host can be dialled";
    rejected.kind = EndKind::Handshake;
    rejected.reason = rejected.handshake_failure;
    return rejected;
  }
  url_ = std::move(*url);
  key_ = generate_key();
  lines_->on_held_back([door = door_, this](std::chrono::steady_clock::time_point at) {
    door->post([this, at] { arm_flush(at); });  // dropped once the loop is gone
  });
  timer_.expires_after(options_.limits.handshake);
  timer_.async_wait([this](const error_code& ec) { on_handshake_timer(ec); });
  resolve();

  SessionOutcome outcome;
  try {
    if (options_.token) {
      options_.token->run_session(loop_);
    } else {
      loop_.run();
    }
  } catch (plovan::ForcedUnwind&) {
    door_->shut();
    throw;
  } catch (const std::exception& e) {
    outcome.ok = false;
    outcome.error = e.what();
  } catch (...) {
    if (plovan::caught_forced_unwind()) {
      door_->shut();
      plovan::end_this_thread();
    }
    outcome.ok = false;
    outcome.error = std::string(report::kUnknownError);
  }
  state_ = State::Ended;
  door_->shut();
  lines_->on_held_back({});
  lines_->flush();
  outcome.handshake_failure = std::move(handshake_failure_);
  if (!outcome.ok) {
    outcome.kind = EndKind::Internal;
    outcome.reason = "the connection's event loop failed: " + outcome.error;
  } else if (!outcome.handshake_failure.empty()) {
    outcome.kind = EndKind::Handshake;
    outcome.reason = outcome.handshake_failure;
  } else if (end_) {
    outcome.kind = end_->first;
    outcome.reason = std::move(end_->second);
  }
  return outcome;
}

// Resolve the hub's name on a thread of its own: a lookup that hangs cannot be cancelled, and
// this way it cannot hold up the session beyond its time limit either.
void Link::Impl::resolve() {
  auto work = [door = door_, host = url_.host, port = url_.port, this]() PLOVAN_CATCHES_FORCED_UNWIND {
    report::name_this_thread(report::kResolverThread);
    try {
      std::vector<tcp::endpoint> endpoints;
      error_code ec;
      asio::io_context scratch(1);
      tcp::resolver resolver(scratch);
      for (const auto& entry : resolver.resolve(host, port, ec)) endpoints.push_back(entry.endpoint());
      door->post([this, ec, endpoints = std::move(endpoints)] { on_resolved(ec, endpoints); });
    } catch (plovan::ForcedUnwind&) {
      throw;
    } catch (const std::exception& e) {
      report::thread_failed(report::kResolverThread, e.what());  // the handshake limit ends the session
    } catch (...) {
      plovan::end_thread_on_forced_unwind();
      report::thread_failed(report::kResolverThread, report::kUnknownError);
    }
  };
  try {
    std::thread(std::move(work)).detach();
  } catch (const std::system_error& e) {
    fail_handshake(std::string("could not start the name lookup: ") + e.what());
  }
}

void Link::Impl::on_resolved(const error_code& ec, const std::vector<tcp::endpoint>& endpoints) {
  if (state_ != State::Connecting) return;
  if (ec) return fail_handshake("could not resolve " + url_.host + ": " + ec.message());
  if (endpoints.empty()) return fail_handshake("no address for " + url_.host);
  asio::async_connect(socket_, endpoints, [this](const error_code& e, const tcp::endpoint&) { on_connected(e); });
}

// Send the upgrade request: only the headers the opening handshake requires.
void Link::Impl::on_connected(const error_code& ec) {
  if (state_ != State::Connecting) return;
  if (ec) return fail_handshake("could not connect to " + url_.host_header + (url_.port == "80" ? ":80" : "") + ": " +
                                ec.message());
  error_code ignored;
  socket_.set_option(tcp::no_delay(true), ignored);
  request_.method(http::verb::get);
  request_.target(url_.target);
  request_.version(11);
  request_.set(http::field::host, url_.host_header);
  request_.set(http::field::upgrade, "websocket");
  request_.set(http::field::connection, "Upgrade");
  request_.set(http::field::sec_websocket_key, key_);
  request_.set(http::field::sec_websocket_version, "13");
  http::async_write(socket_, request_, [this](const error_code& e, std::size_t) { on_request_sent(e); });
}

// Read the response header only: what follows a 101 is already the hub's first frames.
void Link::Impl::on_request_sent(const error_code& ec) {
  if (state_ != State::Connecting) return;
  if (ec) return fail_handshake("could not send the upgrade request: " + ec.message());
  response_.emplace();
  http::async_read_header(socket_, handshake_buffer_, *response_,
                          [this](const error_code& e, std::size_t) { on_response(e); });
}

void Link::Impl::on_response(const error_code& ec) {
  if (state_ != State::Connecting) return;
  if (ec) return fail_handshake("no valid HTTP answer to the upgrade request: " + ec.message());
  const auto& res = response_->get();
  const UpgradeReply reply{res.version(), res.result_int(), res[http::field::upgrade], res[http::field::connection],
                           res[http::field::sec_websocket_accept]};
  if (!upgrade_accepted(reply, key_)) {
    if (reply.status != 101) {
      return fail_handshake("the upgrade was refused: HTTP " + std::to_string(reply.status) + " " +
                            std::string(res.reason()));
    }
    return fail_handshake("the upgrade answer is not a valid WebSocket handshake");
  }

  state_ = State::Open;
  timer_.cancel();
  const auto early = handshake_buffer_.data();
  read_ns_ = now_ns();
  decoder_.feed({static_cast<const std::uint8_t*>(early.data()), early.size()});
  handshake_buffer_ = beast::flat_buffer();
  response_.reset();
  request_ = {};
  heard_ = std::chrono::steady_clock::now();
  arm_liveness(heard_ + options_.limits.liveness / 3);
  if (options_.opened) options_.opened();
  events_.on_open();
  deliver();
  read_more();
  events_.on_read_done();
}

void Link::Impl::on_handshake_timer(const error_code& ec) {
  if (ec || state_ != State::Connecting) return;
  fail_handshake("no WebSocket handshake within " + std::to_string(options_.limits.handshake.count()) + " ms");
}

void Link::Impl::fail_handshake(std::string reason) {
  handshake_failure_ = std::move(reason);
  state_ = State::Ended;
  error_code ignored;
  timer_.cancel();
  socket_.close(ignored);
  loop_.stop();
}

// While paused no read is outstanding: the kernel's receive buffer fills and TCP flow control
// holds the hub back.
void Link::Impl::read_more() {
  if (state_ != State::Open || paused_ || reading_) return;
  const auto room = decoder_.prepare(kReadSize);
  reading_ = true;
  socket_.async_read_some(asio::buffer(room.data(), room.size()),
                          [this, asked = room.size()](const error_code& ec, std::size_t n) { on_read(ec, n, asked); });
}

void Link::Impl::on_read(const error_code& ec, std::size_t n, std::size_t asked) {
  reading_ = false;
  if (state_ != State::Open) return;
  read_ns_ = now_ns();
  if (n > 0) {
    heard_ = std::chrono::steady_clock::now();
    pings_ = 0;
  }
  decoder_.commit(n);
  deliver();
  // After a read that filled its buffer the next one is started by a handler of its own: a reader
  // that runs the loop only until its samples are there (see LoopToken) takes them before the read's
  // system call, and the thread it gives the loop back to makes that call meanwhile. After one that
  // emptied the socket it starts at once: its first try finds nothing (a lone update's case), and
  // a handler of its own would cost the reactor one more look at the sockets (another system call).
  if (state_ == State::Open && !ec) {
    if (n < asked) {
      read_more();
    } else {
      asio::post(loop_, [this] { read_more(); });
    }
  }
  events_.on_read_done();
  if (state_ != State::Open || !ec) return;
  if (ec == asio::error::eof) {
    note_end(EndKind::Hub, hub_end());
  } else {
    if (!connection_lost(ec)) report::frame_error(*lines_, FrameError{FrameErrorKind::Io, 0, ec.message()});
    note_end(EndKind::Network, "reading from the hub failed: " + ec.message());
  }
  events_.on_end();
}

void Link::Impl::pause_reading() {
  paused_ = true;
  if (!hold_) hold_.emplace(loop_.get_executor());
}

void Link::Impl::resume_reading() {
  if (!paused_) return;
  paused_ = false;
  hold_.reset();
  heard_ = std::chrono::steady_clock::now();  // the silence while paused was ours
  pings_ = 0;
  read_more();
}

// Hand every complete frame to the session actor, report every protocol error, in stream order.
// A stream the decoder has lost its place in ends the connection, as if the hub had closed it.
void Link::Impl::deliver() {
  while (state_ == State::Open) {
    const bool open = decoder_.message_open();
    auto event = decoder_.next();
    if (!event) return;
    if (auto* frame = std::get_if<Frame>(&*event)) {
      events_.on_frame(*frame);
      if (frame->kind == FrameKind::Ping) {
        answer_ping(frame->payload);
      } else if (frame->kind == FrameKind::Close) {
        // The hub ends the connection: answered with a Close, and the session ends at once with
        // the hub's code and reason; nothing after the Close is read.
        close_seen_ = true;
        if (frame->payload.size() >= 2) {
          close_code_ = static_cast<std::uint16_t>(frame->payload[0] << 8 | frame->payload[1]);
          close_reason_ = utf8::repaired(frame->payload.subspan(2));
        }
        answer_close(frame->payload);
        note_end(EndKind::Hub, hub_end());
        return events_.on_end();
      }
      continue;
    }
    const FrameError& error = std::get<FrameError>(*event);
    report::frame_error(*lines_, error);
    lost(error.kind == FrameErrorKind::Overflow          ? LossKind::FrameTooLarge
         : error.kind == FrameErrorKind::MessageTooLarge ? LossKind::MessageTooLarge
                                                         : LossKind::FrameError);
    if (decoder_.lost()) {
      note_end(EndKind::Protocol, "the hub sent a frame whose length cannot be skipped: " + describe(error));
      return events_.on_end();
    }
    if (open && !decoder_.message_open()) events_.on_message_dropped();
  }
}

void Link::Impl::seal(OutFrame& frame) {
  const MaskKey key = masks_.next();
  auto payload = frame.payload();
  frame.header_size = write_header(frame.header, frame.op, true, payload.size(), key);
  apply_mask(payload, key);
}

void Link::Impl::queue(OutFrame frame) {
  if (state_ != State::Open) return;  // the writer is closed: the frame is dropped
  seal(frame);
  queued_.push_back(std::move(frame));
  if (writing_.empty()) write_more();
}

// The Pong goes before the frames still waiting (they are whole frames: it lands between two of
// them), replacing a Pong that has not gone out yet.
void Link::Impl::answer_ping(std::span<const std::uint8_t> payload) {
  if (state_ != State::Open) return;
  OutFrame pong;
  pong.op = Opcode::Pong;
  pong.bytes.assign(payload.begin(), payload.end());
  seal(pong);
  if (pong_queued_) {
    queued_.front() = std::move(pong);
  } else {
    queued_.push_front(std::move(pong));
    pong_queued_ = true;
  }
  if (writing_.empty()) write_more();
}

void Link::Impl::answer_close(std::span<const std::uint8_t> payload) {
  if (state_ != State::Open) return;
  OutFrame close;
  close.op = Opcode::Close;
  close.bytes = close_payload(close_reply_code(payload));
  queue(std::move(close));
  close_answered_ = true;
}

// Write everything queued in one gathered write.
void Link::Impl::write_more() {
  writing_.clear();
  buffers_.clear();
  pong_queued_ = false;
  while (!queued_.empty()) {
    writing_.push_back(std::move(queued_.front()));
    queued_.pop_front();
  }
  for (auto& f : writing_) {
    buffers_.emplace_back(f.header.data(), f.header_size);
    auto payload = f.payload();
    if (!payload.empty()) buffers_.emplace_back(payload.data(), payload.size());
  }
  if (writes_started_++ == options_.fail_write) {
    asio::post(loop_, [this] { on_written(asio::error::broken_pipe); });
    return;
  }
  asio::async_write(socket_, buffers_, [this](const error_code& ec, std::size_t) { on_written(ec); });
}

void Link::Impl::on_written(const error_code& ec) {
  writing_.clear();
  if (state_ == State::Ended) return;
  if (ec) {
    if (state_ == State::Closing) return finish();
    note_end(EndKind::Network, "writing to the hub failed: " + ec.message());
    return events_.on_write_failed();
  }
  if (!queued_.empty()) return write_more();
  if (state_ == State::Closing) finish();
}

void Link::Impl::stop(bool flush) {
  note_end(EndKind::Closed, {});
  if (state_ != State::Open) return;
  if (close_answered_) flush = true;  // the hub waits for the answer to its Close
  if (!flush || writing_.empty()) return finish();
  state_ = State::Closing;
  timer_.expires_after(options_.limits.close);
  timer_.async_wait([this](const error_code& ec) { on_close_timer(ec); });
}

void Link::Impl::on_close_timer(const error_code& ec) {
  if (ec || state_ != State::Closing) return;
  finish();
}

// Close the connection (no Close frame) and end the loop.
void Link::Impl::finish() {
  state_ = State::Ended;
  hold_.reset();
  door_->shut();
  error_code ignored;
  timer_.cancel();
  live_timer_.cancel();
  flush_timer_.cancel();
  socket_.close(ignored);
  loop_.stop();
}

void Link::Impl::arm_liveness(std::chrono::steady_clock::time_point at) {
  if (options_.limits.liveness.count() <= 0) return;
  live_timer_.expires_at(at);
  live_timer_.async_wait([this](const error_code& ec) { on_liveness_timer(ec); });
}

// The timer was armed for a deadline of the silence as it was then: a read since has moved the
// deadlines on, and the timer is armed again for the next one. A silent hub is thus found when
// its silence reaches the liveness time, not later, at the cost of one wake per third of it
// while the hub talks.
void Link::Impl::on_liveness_timer(const error_code& ec) {
  if (ec || state_ != State::Open) return;
  const auto now = std::chrono::steady_clock::now();
  if (paused_) {  // not reading: the clock stands still
    heard_ = now;
    pings_ = 0;
  }
  const auto liveness = options_.limits.liveness;
  if (now - heard_ >= liveness) {
    note_end(EndKind::Liveness, "no answer to pings for " + seconds_text(liveness) + " s");
    return events_.on_end();
  }
  // A Ping at each third of the liveness time of silence, the end at all of it.
  while (pings_ < 2 && now - heard_ >= liveness * (pings_ + 1) / 3) {
    ++pings_;
    OutFrame ping;
    ping.op = Opcode::Ping;
    queue(std::move(ping));
  }
  arm_liveness(pings_ < 2 ? heard_ + liveness * (pings_ + 1) / 3 : heard_ + liveness);
}

void Link::Impl::arm_flush(std::chrono::steady_clock::time_point at) {
  if (state_ == State::Ended || (flush_at_ && *flush_at_ <= at)) return;
  flush_at_ = at;
  flush_timer_.expires_at(at);
  flush_timer_.async_wait([this](const error_code& ec) { on_flush_timer(ec); });
}

void Link::Impl::on_flush_timer(const error_code& ec) {
  if (ec) return;  // cancelled: re-armed for an earlier end, or the loop is ending
  flush_at_.reset();
  if (state_ == State::Ended) return;
  if (const auto next = lines_->flush_due()) arm_flush(*next);
}

void Link::Impl::note_end(EndKind kind, std::string reason) {
  if (!end_) end_.emplace(kind, std::move(reason));
}

std::string Link::Impl::hub_end() const {
  if (!close_seen_) return "the hub ended the TCP stream without a Close frame";
  if (!close_code_) return "the hub closed the connection with a Close frame without a status code";
  std::string out = "the hub closed the connection with a Close frame, code " + std::to_string(*close_code_);
  if (!close_reason_.empty()) out += ": " + close_reason_;
  return out;
}

void Link::Impl::lost(LossKind kind) {
  if (options_.lost) options_.lost(kind);
}

Link::Link(LinkEvents& events, LinkOptions options) : impl_(std::make_unique<Impl>(events, options)) {}

Link::~Link() = default;

SessionOutcome Link::run(std::string_view url) { return impl_->run(url); }

void Link::send_text(std::string text) {
  OutFrame f;
  f.text = std::move(text);
  f.is_text = true;
  f.op = Opcode::Text;
  impl_->queue(std::move(f));
}

void Link::send_binary(std::vector<std::uint8_t> bytes) {
  OutFrame f;
  f.bytes = std::move(bytes);
  impl_->queue(std::move(f));
}

void Link::stop(bool flush) { impl_->stop(flush); }

void Link::lost(LossKind kind) { impl_->lost(kind); }

std::int64_t Link::read_time_ns() const { return impl_->read_ns_; }

void Link::pause_reading() { impl_->pause_reading(); }

void Link::resume_reading() { impl_->resume_reading(); }

std::shared_ptr<LoopDoor> Link::door() const { return impl_->door_; }

diag::Throttle& Link::diagnostics() const { return *impl_->lines_; }

}  // namespace plovan::net
