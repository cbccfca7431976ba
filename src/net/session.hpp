#pragma once
// The WebSocket session of one connection: `run_websocket` runs the session actor
// `TarvikWebSocket` on the session thread's event loop, and a forwarding thread moves the
// outgoing channel's items into the actor's mailbox. The forwarding thread ends with the
// session, whoever ends it; it then drops the outgoing channel, so later requests fail to send. The wire protocol (what a record is, how it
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
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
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
  // A hub update from a binary frame (or a fragmented binary message).
  struct Binary {
    Update update;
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

// The actor's mailbox: the forwarding thread posts, the event loop drains in order. Posting
// never waits and never fails visibly; after the actor stops, or once the loop is gone, a post
// is dropped without touching either.
template <class Actor, class Message>
class Mailbox : public std::enable_shared_from_this<Mailbox<Actor, Message>> {
 public:
  Mailbox(std::shared_ptr<LoopDoor> door, Actor& actor) : door_(std::move(door)), actor_(&actor) {}

  // Any thread.
  void post(Message message) {
    std::deque<Message> dropped;
    std::lock_guard lock(mutex_);
    if (closed_) return;
    queue_.push_back(std::move(message));
    if (scheduled_) return;
    scheduled_ = true;
    if (!door_->post([self = this->shared_from_this()] { self->drain_(); })) {
      closed_ = true;
      dropped.swap(queue_);
    }
  }

  // Loop thread: the actor has stopped; later posts are dropped.
  void close() {
    std::deque<Message> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }

 private:
  void drain_() {
    std::deque<Message> batch;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      batch.swap(queue_);
      scheduled_ = false;
    }
    for (auto& message : batch) {
      if (!actor_->running()) return;
      actor_->receive(std::move(message));
    }
  }

  std::mutex mutex_;
  std::deque<Message> queue_;
  bool scheduled_ = false;
  bool closed_ = false;
  std::shared_ptr<LoopDoor> door_;
  Actor* actor_;  // only dereferenced on the loop, which the actor outlives
};

// The session actor: owns the connection, writes what the forwarding thread posts, turns every
// hub frame into an item on the incoming channel. All its handlers run on the event loop.
template <SessionPolicy P>
class TarvikWebSocket final : private LinkEvents {
 public:
  using Record = typename P::Record;
  using Response = WsResponseOf<P>;

  // A text to send as one text frame.
  struct SocketText {
    std::string text;
  };
  // A record to send as one binary frame; absent means close the session.
  struct SocketBinary {
    std::optional<Record> record;
  };
  using Message = std::variant<SocketText, SocketBinary>;
  using Box = Mailbox<TarvikWebSocket, Message>;
  // What the channel that tells the forwarding thread the session has ended carries: nothing is
  // ever sent on it; the session dropping its only sender is the signal.
  struct Ended {};

  TarvikWebSocket(OutgoingReceiver<P> outgoing, IncomingSender<P> incoming, LinkOptions options)
      : link_(*this, options), outgoing_(std::move(outgoing)), incoming_(std::move(incoming)) {}

  // Connects and runs the session until it ends. Session thread.
  SessionOutcome run(std::string_view url) { return link_.run(url); }

  // True from the handshake until the actor stops.
  bool running() const { return running_; }

  // One message from the mailbox.
  void receive(Message message) {
    if (auto* text = std::get_if<SocketText>(&message)) return link_.send_text(std::move(text->text));
    auto& record = std::get<SocketBinary>(message).record;
    if (!record || P::is_leave(*record)) return stop_(true);
    if (auto bytes = P::encode(*record)) link_.send_binary(std::move(*bytes));
  }

 private:
  // The handshake is done: start the forwarding thread with the outgoing channel.
  void on_open() override {
    running_ = true;
    // The response thread frees room on the incoming channel; reading resumes on the loop.
    incoming_.on_room([door = link_.door(), this] {
      door->post([this] {
        if (running_) link_.resume_reading();
      });
    });
    mailbox_ = std::make_shared<Box>(link_.door(), *this);
    auto [ended_tx, ended_rx] = make_channel<Ended>();
    ended_ = std::move(ended_tx);
    try {
      std::thread(forward, std::move(outgoing_), mailbox_, std::move(ended_rx)).detach();
    } catch (const std::system_error& e) {
      report::thread_failed(report::kForwardingThread, e.what());
      stop_(false);
    }
  }

  void on_frame(const Frame& frame) override {
    switch (frame.kind) {
      case FrameKind::Text:
        if (auto answer = P::decode_answer(as_text(frame.payload))) {
          send_(typename Response::Text{std::move(*answer)}, frame.payload.size());
        }
        return;
      case FrameKind::Binary:
        if (auto update = P::decode_update(frame.payload)) {
          return send_(typename Response::Binary{std::move(*update)}, frame.payload.size());
        }
        return report::undecodable();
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
        return;  // no Pong, no Close reply: the hub ends the connection itself
    }
  }

  void on_message_dropped() override { empty_continuation_(); }

  void on_end() override {
    incoming_.send(std::nullopt);
    stop_(false);
  }

  void on_write_failed() override { stop_(false); }

  // A reassembled message: a command answer larger than one frame arrives as fragmented text.
  void finish_message_(Opcode kind) {
    if (kind == Opcode::Text) {
      if (auto answer = P::decode_answer(as_text(continuation_))) {
        send_(typename Response::Text{std::move(*answer)}, continuation_.size());
      }
      return;
    }
    if (auto update = P::decode_update(continuation_)) {
      return send_(typename Response::Binary{std::move(*update)}, continuation_.size());
    }
    report::undecodable_continuation();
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
    const auto sent = incoming_.send_weighed(std::optional<Response>(Response{std::move(item)}), size + kItemOverhead);
    if (sent.full) link_.pause_reading();
  }

  void stop_(bool flush) {
    if (!running_) return;
    running_ = false;
    ended_.reset();  // the forwarding thread ends
    if (mailbox_) mailbox_->close();
    incoming_.reset();
    link_.stop(flush);
  }

  static std::string_view as_text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }

  // The forwarding thread: outgoing channel to mailbox, until the channel ends or the session
  // does (the session drops the only sender of `ended`).
  PLOVAN_CATCHES_FORCED_UNWIND static void forward(OutgoingReceiver<P> outgoing, std::shared_ptr<Box> mailbox,
                                                   Receiver<Ended> ended) {
    report::name_this_thread(report::kForwardingThread);
    try {
      for (;;) {
        if (wait_any(ended, outgoing) == 0) return;
        auto item = outgoing.recv();
        if (!item || !*item) break;
        if (auto* text = std::get_if<typename WsMessageOf<P>::Text>(&(*item)->value)) {
          mailbox->post(SocketText{std::move(text->text)});
        } else {
          auto& binary = std::get<typename WsMessageOf<P>::Binary>((*item)->value);
          mailbox->post(SocketBinary{std::move(binary.record)});
        }
      }
      mailbox->post(SocketBinary{std::nullopt});
    } catch (plovan::ForcedUnwind&) {
      throw;
    } catch (const std::exception& e) {
      report::thread_failed(report::kForwardingThread, e.what());
    } catch (...) {
      plovan::end_thread_on_forced_unwind();
      report::thread_failed(report::kForwardingThread, report::kUnknownError);
    }
  }

  // Capacity the continuation buffer keeps between messages (see empty_continuation_).
  static constexpr std::size_t kKeptCapacity = std::size_t{1} << 20;

  Link link_;
  Sender<Ended> ended_;
  OutgoingReceiver<P> outgoing_;
  IncomingSender<P> incoming_;
  std::vector<std::uint8_t> continuation_;
  std::shared_ptr<Box> mailbox_;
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
