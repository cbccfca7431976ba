#pragma once
// One WebSocket connection to the hub on a private single-threaded event loop: the opening
// handshake, the read loop feeding the frame decoder, and the writer. Not a template, so the
// Asio and Beast code compiles once; the session actor (session.hpp), which speaks the protocol,
// sits on top and is told what happens through LinkEvents.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/diag.hpp"
#include "net/frame.hpp"

namespace boost::asio {
class io_context;
}

namespace plovan::net {

class SharedLoop;  // shared_loop.hpp

// Why a session ended.
enum class EndKind {
  Closed,     // by the program (the session actor stopped the link)
  Handshake,  // the opening handshake failed
  Hub,        // the hub ended the stream: a Close frame (answered at once) or the end of TCP
  Network,    // reading or writing the socket failed
  Liveness,   // nothing came from the hub within the liveness time
  Protocol,   // a frame length that cannot be skipped: the stream cannot be read any further
  Internal,   // the event loop itself failed
};

// What the session dropped without handing it on, by cause.
enum class LossKind {
  FrameTooLarge,    // a frame's payload over the frame limit (Overflow)
  MessageTooLarge,  // a fragmented message over the message limit (MessageTooLarge)
  FrameError,       // any other protocol error of a frame
  Undecodable,      // a message that the protocol cannot read (reported by the session actor)
};

// The session's settings: its limits (limits.hpp), what it tells the runtime, and for tests
// injected write failures.
struct LinkOptions {
  Limits limits;
  // Fault injection for tests: the write with this index (0-based) fails as a broken pipe.
  std::size_t fail_write = std::numeric_limits<std::size_t>::max();
  // Called on the loop thread once the handshake has succeeded, before the first frame is handed
  // on; the runtime uses it to tell Python that the connection is open.
  std::function<void()> opened;
  // Called on the loop thread for every item dropped, with its cause; not called when empty.
  std::function<void(LossKind)> lost;
  // A command answer that cannot be decoded is lost (and counted) either way; with this set, one
  // that still names the command it answers also goes on as an Error answer saying why, so that
  // whoever waits for that answer learns at once instead of waiting out a time limit. Off for the
  // plain module: its response queue gets only answers the hub sent.
  bool failed_answers = false;
  // Lets one other thread run the session's loop while it has nothing else to do (see SharedLoop).
  std::shared_ptr<SharedLoop> shared;
  // The connection's throttle for lines the hub can cause per frame or message (shared with the
  // runtime's other threads); the link makes its own when none is given. The link flushes what
  // it holds back when a burst is over (a timer on the loop) and when the session ends.
  std::shared_ptr<diag::Throttle> diagnostics;
};

// What a session ends with; the session thread sends it on the finish channel.
struct SessionOutcome {
  bool ok = true;
  std::string error;  // what stopped the event loop when not ok
  // Why the opening handshake failed, for people: refused, timed out, the HTTP status of a
  // refused upgrade, a URL that cannot be dialled. Empty when the handshake succeeded.
  std::string handshake_failure;
  // Why the session ended, and a sentence for people (empty for Closed): the handshake failure,
  // how the hub ended the stream, the socket error, the frame error, the loop's error.
  EndKind kind = EndKind::Closed;
  std::string reason;
};

// Other threads' way into the event loop: the request thread's sends, the response thread's room
// callback, the name lookup's answer. It outlives the loop: once shut, it drops whatever it is
// handed without touching the loop.
class LoopDoor {
 public:
  // With `shared`, work posted while a guest keeps the loop is made known to it (SharedLoop::posted).
  explicit LoopDoor(boost::asio::io_context& loop, std::shared_ptr<SharedLoop> shared = nullptr)
      : loop_(&loop), shared_(std::move(shared)) {}
  // Runs `work` on the loop thread later; false (work dropped) once the door is shut. Any thread.
  bool post(std::function<void()> work);
  // After this returns no post reaches the loop. Called before the loop is destroyed.
  void shut();

 private:
  std::mutex mutex_;
  boost::asio::io_context* loop_;
  std::shared_ptr<SharedLoop> shared_;
};

// What the connection tells the session actor; every call comes on the loop thread.
class LinkEvents {
 public:
  // The handshake succeeded; frames may be sent from now on.
  virtual void on_open() = 0;
  // One frame from the hub; protocol errors are reported by the link itself, and the link answers
  // control frames itself (a Pong to each Ping, a Close to a Close, which then ends the session
  // with on_end).
  virtual void on_frame(const Frame& frame) = 0;
  // Every frame of one socket read has been handed to on_frame (the next read follows unless
  // reading is paused or over): the moment to wake whoever takes the frames' items.
  virtual void on_read_done() = 0;
  // A protocol error abandoned the fragmented message being delivered: its fragments so far
  // are to be dropped, and no Last frame will come for it.
  virtual void on_message_dropped() = 0;
  // The hub or the network closed the incoming stream, the hub sent a Close frame (answered, and
  // written before the connection closes), or the stream cannot be read any further (a frame
  // length that cannot be skipped), or the hub was silent for the liveness time.
  virtual void on_end() = 0;
  // Writing queued frames failed.
  virtual void on_write_failed() = 0;

 protected:
  ~LinkEvents() = default;
};

// The hub connection of one session.
class Link {
 public:
  Link(LinkEvents& events, LinkOptions options);
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Connects to `url`; if the handshake succeeds, runs the loop until stop. A failed handshake
  // returns at once with success and without any event. Session thread.
  SessionOutcome run(std::string_view url);

  // Queues one text or binary frame, masked with a fresh key. Dropped once the writer is
  // closed. Loop thread.
  void send_text(std::string text);
  void send_binary(std::vector<std::uint8_t> bytes);

  // Stops reading and closes the connection without a Close frame of its own: with `flush`, once
  // the frames already queued are written (within the close limit); otherwise at once, unless
  // the answer to the hub's Close is queued (it is written first, within the close limit). Ends
  // the loop. Loop thread.
  void stop(bool flush);

  // The connection's throttle for diagnostic lines (see LinkOptions::diagnostics).
  diag::Throttle& diagnostics() const;

  // When the socket read whose frames are being delivered returned (steady clock, ns). Loop thread.
  std::int64_t read_time_ns() const;

  // Counts one item the session actor dropped (see LinkOptions::lost). Loop thread.
  void lost(LossKind kind);

  // Stops reading the socket after the frames already received are delivered (the incoming side
  // is full), and reads again. Loop thread.
  void pause_reading();
  void resume_reading();

  // The door through which other threads reach the loop.
  std::shared_ptr<LoopDoor> door() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plovan::net
