#pragma once
// WebSocket framing (RFC 6455, section 5) without any I/O: the session reads socket bytes into
// a FrameDecoder and takes out frames or protocol errors; outgoing frames are built with
// write_header and apply_mask. The session must see every frame (fragments, pings, close), so
// this is our own codec rather than a WebSocket library's.
//
// Protocol errors of the decoder. Each one is reported once for the frame that caused it. Most
// are skipped: the frame's payload is dropped (never buffered, whatever its length) and decoding
// goes on with the next frame, so the decoder keeps its place in the stream. Checks run in this
// order and the first that fails names the error:
//   BadOpCode               a reserved bit (RSV1..RSV3) is set; no extension is ever agreed.
//   InvalidOpcode(n)        the opcode n is reserved (3 to 7, 11 to 15).
//   MaskedFrame             a frame read from the hub (client role) is masked.
//   UnmaskedFrame           a frame read from a client (server role) is not masked.
//   ContinuationFragment(o) a control frame (Close, Ping, Pong) has FIN clear; o is its name.
//   InvalidLength(n)        a control frame declares n > 125 payload bytes, or a 64-bit length
//                           has its top bit set (n is the declared length).
//   Overflow                a data or continuation frame declares more than the payload limit
//                           (65,536 bytes).
//   ContinuationNotStarted  a continuation frame arrives while no fragmented message is open.
//   ContinuationStarted     a text or binary frame arrives while a fragmented message is open.
//   MessageTooLarge         a fragment would take its message past the message limit (16 MiB).
//   Io(detail)              never made by the decoder: the session's name for a failed read.
// A frame whose declared length cannot be skipped is not skipped: a length with the top bit set,
// or one above the skip limit (the larger of the payload and message limits), would leave the
// connection deaf for good, since every later frame would be taken for payload. The decoder
// reports that frame's error, then stops: it has lost its place in the stream (lost() turns
// true, next() yields nothing more) and the session ends the connection.
// An error on a frame that belongs to a fragmented message (a continuation frame or a non-final
// data frame) abandons that message: no part of it is delivered, and its remaining continuation
// frames up to the final one are skipped, unbuffered and without further errors. A text or
// binary frame inside an open (or abandoned) message is the peer starting over: the open message
// is abandoned, ContinuationStarted is reported once, and the frame is then decoded as the start
// of a new message. Errors on control frames and reserved opcodes leave the message as it is
// (control frames may arrive between fragments).
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/limits.hpp"

namespace plovan::net {

// Frame opcodes that RFC 6455 defines.
enum class Opcode : std::uint8_t {
  Continue = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// The name of an opcode as error descriptions show it (Continue, Text, Binary, Close, ...).
std::string_view opcode_name(Opcode op);

// Largest frame header: 2 bytes, a 64-bit length and a mask key.
inline constexpr std::size_t kMaxHeader = 14;

// The 4-byte key with which a client masks a frame's payload.
using MaskKey = std::array<std::uint8_t, 4>;

// Which side of the connection reads: the client reads the hub's unmasked frames; the server
// role reads masked client frames (used by test peers).
enum class Role { Client, Server };

// What a decoded frame is, as the session handles it.
enum class FrameKind {
  Text,    // a whole text message in one frame
  Binary,  // a whole binary message in one frame
  First,   // the first fragment of a fragmented message
  Middle,  // a fragment that is neither first nor last
  Last,    // the final fragment
  Ping,
  Pong,
  Close,
};

// One frame taken from the decoder. `payload` is unmasked and points into the decoder's
// buffer: it stays valid until the next call to prepare or feed.
struct Frame {
  FrameKind kind;
  // For First, Middle and Last: Text or Binary, as the first fragment announced; otherwise the
  // frame's own opcode.
  Opcode message;
  std::span<const std::uint8_t> payload;
};

// The names of the protocol errors; the header comment above says when each arises.
enum class FrameErrorKind {
  UnmaskedFrame,
  MaskedFrame,
  InvalidOpcode,
  InvalidLength,
  BadOpCode,
  Overflow,
  ContinuationNotStarted,
  ContinuationStarted,
  ContinuationFragment,
  MessageTooLarge,
  Io,
};

// A protocol error in the incoming stream.
struct FrameError {
  FrameErrorKind kind;
  std::uint64_t value = 0;  // InvalidOpcode: the opcode; InvalidLength: the length;
                            // ContinuationFragment: the opcode
  std::string detail;       // Io: what the read reported

  friend bool operator==(const FrameError&, const FrameError&) = default;
};

// The error's name as the session prints it: Overflow, InvalidOpcode(3),
// ContinuationFragment(Ping), Io(Connection reset by peer), ...
std::string describe(const FrameError& error);

// What the decoder yields: a frame or a protocol error.
using FrameEvent = std::variant<Frame, FrameError>;

// The fixed part of one frame, as its header says: what the decoder checks before it looks at the
// payload or at the message the frame belongs to.
struct FrameHeader {
  bool fin = false;
  bool reserved = false;   // a reserved bit (RSV1..RSV3) is set
  std::uint8_t opcode = 0;  // as sent: may be one RFC 6455 reserves
  bool masked = false;
  MaskKey mask{};            // when masked
  std::uint64_t length = 0;  // the declared payload length
  std::size_t size = 0;      // bytes of the header itself (2 to kMaxHeader)
};

// Parses the header at the start of `bytes`; nullopt while it is incomplete. Any header parses:
// judging it is header_error's work.
std::optional<FrameHeader> parse_header(std::span<const std::uint8_t> bytes);

// The first error a frame's header has on its own, in the order the header comment above lists
// them (BadOpCode to Overflow), for the reading `role` and the payload limit; nullopt when none.
std::optional<FrameError> header_error(const FrameHeader& header, Role role, std::size_t max_payload);

// Incremental decoder of the frames of one connection direction.
class FrameDecoder {
 public:
  explicit FrameDecoder(Role role, std::size_t max_payload = kMaxPayload, std::size_t max_message = kMaxMessage);
  // With the connection's frame and message limits.
  FrameDecoder(Role role, const Limits& limits) : FrameDecoder(role, limits.max_frame, limits.max_message) {}

  // Room for at least `n` more bytes at the end of the buffer, for a socket read; then commit
  // the bytes actually read. Invalidates earlier payload spans.
  std::span<std::uint8_t> prepare(std::size_t n);
  void commit(std::size_t n);
  // Copies `bytes` in, as prepare and commit would.
  void feed(std::span<const std::uint8_t> bytes);

  // The next frame or error, or nullopt when more bytes are needed.
  std::optional<FrameEvent> next();

  // Bytes held but not yet decoded (for tests and the buffer bound).
  std::size_t buffered() const { return end_ - begin_; }

  // True once a frame announced a length that cannot be skipped: nothing more can be decoded.
  bool lost() const { return lost_; }
  // True while a fragmented message is being delivered (after First, before Last).
  bool message_open() const { return message_ == Message::Open; }

 private:
  enum class Message { None, Open, Discarding };
  // What the message state makes of a frame whose header is fine.
  enum class Step {
    Take,        // decode it (once its payload is here)
    NotStarted,  // a continuation frame with no message open: refused
    StartOver,   // a text or binary frame inside a message: that message is abandoned
    DropRest,    // a continuation of an abandoned message: dropped unbuffered, without an error
    TooLarge,    // a fragment that would take its message past the message limit: refused
  };
  Step step(const FrameHeader& header) const;
  // Reports `error` for the frame and skips it, abandoning the message it belongs to; a frame
  // that cannot be skipped loses the stream instead.
  FrameEvent refuse(const FrameHeader& header, FrameError error);
  // The whole frame is buffered: unmasks its payload, takes it out and moves the message on.
  Frame take(const FrameHeader& header);

  Role role_;
  std::size_t max_payload_;
  std::size_t max_message_;
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t skip_ = 0;  // payload bytes of a refused frame still to drop
  Message message_ = Message::None;
  Opcode message_kind_ = Opcode::Binary;
  std::uint64_t message_size_ = 0;  // payload bytes of the open message so far
  bool lost_ = false;
};

// Writes the header of one frame with FIN set as given into `out` and returns its length.
std::size_t write_header(std::span<std::uint8_t, kMaxHeader> out, Opcode op, bool fin, std::uint64_t length,
                         const std::optional<MaskKey>& mask);

// The status code with which a client answers a Close frame whose payload is `payload`: none for
// an empty payload (the answer is empty too); the hub's own code when it is one that may be sent
// (1000 to 1003, 1007 to 1014, 3000 to 4999) and the reason after it is UTF-8; otherwise the
// code of what is wrong with the frame: 1007 for a reason that is not UTF-8, 1002 (protocol error)
// for a one-byte payload or a code that may not appear in a Close frame.
std::optional<std::uint16_t> close_reply_code(std::span<const std::uint8_t> payload);

// The payload of a Close frame with `code` (two bytes, network order), or an empty one.
std::vector<std::uint8_t> close_payload(std::optional<std::uint16_t> code);

// Masks (or unmasks) `data` in place with `key`, as if it started at payload offset 0.
void apply_mask(std::span<std::uint8_t> data, const MaskKey& key);

// A whole frame as bytes: header, then the payload masked with `mask` when given. For test
// peers, fuzz seeds and benchmarks; the session writes header and payload without joining them.
std::vector<std::uint8_t> encode_frame(Opcode op, bool fin, std::span<const std::uint8_t> payload,
                                       const std::optional<MaskKey>& mask = std::nullopt);

}  // namespace plovan::net
