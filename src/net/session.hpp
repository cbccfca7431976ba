#pragma once
// The WebSocket session of one connection: `run_websocket` runs the session actor
// `TarvikWebSocket` on the session thread's event loop. The loop itself takes the outgoing
// channel's items: a sender's ready callback posts a drain into the loop, so no thread sits
// between the request thread and the socket. When the session ends, whoever ends it, it drops the
// outgoing channel, so later requests fail to send. The wire protocol (what a record is, how it
// is encoded, how hub frames decode) comes from a policy, so this layer knows only frames.
//
// A policy P supplies:
//   P::Record    the outgoing record (a ClientMessage)
//   P::Update    what a binary hub frame decodes into
//   P::Answer    what a text hub frame (a JSON command answer) decodes into
//   static bool is_leave(const Record&)                     a Leave request: close, do not send
//   static std::optional<std::vector<std::uint8_t>> encode(const Record&)
//   static std::optional<Update> decode_update(std::span<const std::uint8_t>)
//   static std::optional<Answer> decode_answer(std::string_view)
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/forced_unwind.hpp"
#include "net/channel.hpp"
#include "net/frame.hpp"
#include "net/link.hpp"
#include "net/report.hpp"

namespace plovan::net {

// An item going to the hub.
template <class Record>
struct BasicWsMessage {
  // A caller's JSON command text, sent unchanged as one text frame.
  struct Text {
    std::string text;
  };
  // A hub protocol record, sent encoded as one binary frame (a Leave request closes instead).
  struct Binary {
    Record record;
  };
  std::variant<Text, Binary> value;
};

// An item received from the hub.
template <class Update, class Answer>
struct BasicWsResponse {
  // A command answer from a text frame (or a fragmented text message).
  struct Text {
    Answer answer;
  };
  // A hub update from a binary frame (or a fragmented binary message), and when the socket read
  // that completed it returned (steady clock, nanoseconds: CLOCK_MONOTONIC on Linux).
  struct Binary {
    Update update;
    std::int64_t received_ns = 0;
  };
  std::variant<Text, Binary> value;
};

// The wire protocol the session is plugged into; see the header comment.
template <class P>
concept SessionPolicy = requires(const typename P::Record& record, std::span<const std::uint8_t> bytes,
                                 std::string_view text) {
  { P::is_leave(record) } -> std::convertible_to<bool>;
  { P::encode(record) } -> std::same_as<std::optional<std::vector<std::uint8_t>>>;
  { P::decode_update(bytes) } -> std::same_as<std::optional<typename P::Update>>;
  { P::decode_answer(text) } -> std::same_as<std::optional<typename P::Answer>>;
};

template <class P>
using WsMessageOf = BasicWsMessage<typename P::Record>;
template <class P>
using WsResponseOf = BasicWsResponse<typename P::Update, typename P::Answer>;
// The session's end of the outgoing channel; an absent item means close the session.
template <class P>
using OutgoingReceiver = Receiver<std::optional<WsMessageOf<P>>>;
// The session's end of the incoming channel; an absent item means the session has finished.
template <class P>
using IncomingSender = Sender<std::optional<WsResponseOf<P>>>;

// The session actor: owns the connection, writes what arrives on the outgoing channel, turns
// every hub frame into an item on the incoming channel. All its handlers run on the event loop.
template <SessionPolicy P>
class TarvikWebSocket final : private LinkEvents {
 public:
  using Record = typename P::Record;
  using Message = WsMessageOf<P>;
  using Response = WsResponseOf<P>;

  TarvikWebSocket(OutgoingReceiver<P> outgoing, IncomingSender<P> incoming, LinkOptions options)
      : failed_answers_(options.failed_answers),
        link_(*this, options),
        outgoing_(std::move(outgoing)),
        incoming_(std::move(incoming)) {}

  // Connects and runs the session until it ends. Session thread.
  SessionOutcome run(std::string_view url) { return link_.run(url); }

  // True from the handshake until the session actor stops.
  bool running() const { return running_; }

 private:
  // The handshake is done: the loop takes what is waiting on the outgoing channel, and from now
  // on whatever a sender queues (each send posts a drain; a drain takes all that is there).
  void on_open() override {
    running_ = true;
    // The response thread frees room on the incoming channel; reading resumes on the loop.
    incoming_.on_room([door = link_.door(), this] {
      door->post([this] {
        if (running_) link_.resume_reading();
      });
    });
    auto door = link_.door();
    outgoing_.on_ready([door, this] { door->post([this] { drain_outgoing_(); }); });
    door->post([this] { drain_outgoing_(); });
    // Nobody takes what the hub sends any more (the response side has ended on its own): the
    // session ends too, after the requests already waiting (posted before) have been handled.
    incoming_.on_gone([door, this] { door->post([this] { stop_(false); }); });
  }

  // Sends every item waiting on the outgoing channel, in order. An absent item, a Leave request
  // or the end of the channel (the request thread has ended) closes the session once the frames
  // already queued are written.
  void drain_outgoing_() {
    while (running_) {
      auto item = outgoing_.try_recv();
      if (!item) {
        if (outgoing_.disconnected()) stop_(true);
        return;
      }
      if (!*item) return stop_(true);
      if (auto* text = std::get_if<typename Message::Text>(&(*item)->value)) {
        link_.send_text(std::move(text->text));
        continue;
      }
      const Record& record = std::get<typename Message::Binary>((*item)->value).record;
      if (P::is_leave(record)) return stop_(true);
      if (auto bytes = P::encode(record)) link_.send_binary(std::move(*bytes));
    }
  }

  void on_frame(const Frame& frame) override {
    switch (frame.kind) {
      case FrameKind::Text:
        return answer_(as_text(frame.payload), frame.payload.size());
      case FrameKind::Binary:
        if (auto update = P::decode_update(frame.payload)) {
          return send_(typename Response::Binary{std::move(*update), link_.read_time_ns()}, frame.payload.size());
        }
        report::undecodable(link_.diagnostics());
        return link_.lost(LossKind::Undecodable);
      case FrameKind::First:
        continuation_.clear();
        [[fallthrough]];
      case FrameKind::Middle:
        continuation_.insert(continuation_.end(), frame.payload.begin(), frame.payload.end());
        return;
      case FrameKind::Last:
        continuation_.insert(continuation_.end(), frame.payload.begin(), frame.payload.end());
        finish_message_(frame.message);
        empty_continuation_();
        return;
      case FrameKind::Ping:
      case FrameKind::Pong:
      case FrameKind::Close:
        return;  // the link answers them (a Pong, a Close that ends the session)
    }
  }

  void on_message_dropped() override { empty_continuation_(); }

  // The items of one read were queued without waking the response thread: one wake for them all,
  // after the next read is started, so that the woken thread does not wait for this one.
  void on_read_done() override { incoming_.wake(); }

  void on_end() override {
    incoming_.send(std::nullopt);
    stop_(false);
  }

  void on_write_failed() override { stop_(false); }

  // A reassembled message: a command answer larger than one frame arrives as fragmented text.
  void finish_message_(Opcode kind) {
    if (kind == Opcode::Text) return answer_(as_text(continuation_), continuation_.size());
    if (auto update = P::decode_update(continuation_)) {
      return send_(typename Response::Binary{std::move(*update), link_.read_time_ns()}, continuation_.size());
    }
    report::undecodable_continuation(link_.diagnostics());
    link_.lost(LossKind::Undecodable);
  }

  // A command answer of `bytes` bytes: decoded onto the incoming channel, or lost; a lost one that
  // names its command goes on as an Error answer saying why when the session tells failed answers.
  void answer_(std::string_view text, std::size_t bytes) {
    if (auto answer = P::decode_answer(text)) return send_(typename Response::Text{std::move(*answer)}, bytes);
    link_.lost(LossKind::Undecodable);
    if constexpr (requires { P::failed_answer(text); }) {
      if (!failed_answers_) return;
      if (auto failed = P::failed_answer(text)) send_(typename Response::Text{std::move(*failed)}, bytes);
    }
  }

  // Empties the continuation buffer; one grown past kKeptCapacity by a large message gives its
  // memory back, so that a message near the limit does not hold it for the connection's life.
  void empty_continuation_() {
    if (continuation_.capacity() > kKeptCapacity) {
      std::vector<std::uint8_t>().swap(continuation_);
    } else {
      continuation_.clear();
    }
  }

  // What one item holds besides its frame's bytes (the record, the channel's entry).
  static constexpr std::size_t kItemOverhead = 256;

  // Queues an item decoded from `size` bytes of frames; when the incoming channel is full, no
  // more is read from the socket until the response thread has taken half of it.
  template <class Variant>
  void send_(Variant item, std::size_t size) {
    const auto sent = incoming_.send_weighed(std::optional<Response>(Response{std::move(item)}), size + kItemOverhead,
                                             IncomingSender<P>::Wake::Later);
    if (sent.full) link_.pause_reading();
  }

  void stop_(bool flush) {
    if (!running_) return;
    running_ = false;
    outgoing_.reset();  // later requests fail to send
    incoming_.reset();
    link_.stop(flush);
  }

  static std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }

  // Capacity the continuation buffer keeps between messages (see empty_continuation_).
  static constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;

  const bool failed_answers_;  // set before link_ is made
  Link link_;
  OutgoingReceiver<P> outgoing_;
  IncomingSender<P> incoming_;
  std::vector<std::uint8_t> continuation_;
  bool running_ = false;
};

// The session thread's work: connects to `url`, then moves items between the outgoing channel,
// the hub and the incoming channel until the session ends. Returns success in every ordinary
// case, a failed handshake included; an error only when the event loop itself failed.
template <SessionPolicy P>
SessionOutcome run_websocket(std::string_view url, OutgoingReceiver<P> outgoing, IncomingSender<P> incoming,
                             LinkOptions options = {}) {
  TarvikWebSocket<P> actor(std::move(outgoing), std::move(incoming), options);
  return actor.run(url);
}

}  // namespace plovan::net
