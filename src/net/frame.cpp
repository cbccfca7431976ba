/*
 * Decodes and encodes WebSocket frames. FrameDecoder keeps one byte buffer, filled through prepare
 * and commit or through feed, and next() reads a header from the unread bytes, checks it against
 * the role and the payload bound, and uses step() to decide how it fits the message in progress.
 * It then returns the frame, unmasked in place as a span into the buffer, or returns an error,
 * after which the refused payload is skipped as it arrives. The message state, its running size
 * and the count of bytes to skip carry over between calls, so every fragment of one message counts
 * against max_message. The free functions build outgoing headers and frames, apply masks and
 * answer close payloads.
 */
#include "net/frame.hpp"

#include <algorithm>
#include <cstring>

#include "base/utf8.hpp"

namespace plovan::net {
namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kReservedBits = 0x70;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::size_t kMaxControlPayload = 125;

// Opcodes 8 to 15 have this bit set and are control frames; Ping, 0x9, gives 0x9 & 0x8 = 8.
bool is_control(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

// Admits 0 to 2 (continuation, text, binary) and 8 to 10 (close, ping, pong); every other value is
// refused as InvalidOpcode.
bool is_defined(std::uint8_t opcode) { return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA); }

FrameError frame_error(FrameErrorKind kind, std::uint64_t value = 0) { return FrameError{kind, value, {}}; }

// Big-endian: the bytes 0x01 0x00 give 256.
std::uint64_t read_be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// Parses the header at the start of `bytes` into `h`; false while it is incomplete.
[[gnu::always_inline]] inline bool parse_header_into(std::span<const std::uint8_t> bytes, FrameHeader& h) {
  // The header's size is known from its first two bytes: a second byte of 0xFE means masked with a
  // 126 length code, so 2 + 2 + 4 = 8 bytes. When fewer have arrived, `h` is left partly filled
  // and must not be used.
  if (bytes.size() < 2) return false;
  const std::uint8_t* p = bytes.data();
  h.fin = (p[0] & kFin) != 0;
  h.reserved = (p[0] & kReservedBits) != 0;
  h.opcode = p[0] & 0x0F;
  h.masked = (p[1] & kMaskBit) != 0;
  const std::uint8_t len7 = p[1] & 0x7F;
  const std::size_t len_bytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
  h.size = 2 + len_bytes + (h.masked ? 4 : 0);
  if (bytes.size() < h.size) return false;
  h.length = len_bytes == 0 ? len7 : read_be(p + 2, len_bytes);
  if (h.masked) std::memcpy(h.mask.data(), p + h.size - 4, 4);
  return true;
}

// The first error of a header on its own (see header_error), without building a FrameError.
struct HeaderFault {
  bool set = false;
  FrameErrorKind kind = FrameErrorKind::Io;
  std::uint64_t value = 0;
  explicit operator bool() const { return set; }
};

// Checks run in this order and the first that fails is reported, so a frame with reserved bits set
// is BadOpCode even when its opcode is undefined too.
[[gnu::always_inline]] inline HeaderFault header_fault(const FrameHeader& h, Role role, std::size_t max_payload) {
  auto fault = [](FrameErrorKind kind, std::uint64_t value = 0) { return HeaderFault{true, kind, value}; };
  if (h.reserved) return fault(FrameErrorKind::BadOpCode);
  if (!is_defined(h.opcode)) return fault(FrameErrorKind::InvalidOpcode, h.opcode);
  // A client must receive unmasked frames and a server masked ones.
  if (h.masked && role == Role::Client) return fault(FrameErrorKind::MaskedFrame);
  if (!h.masked && role == Role::Server) return fault(FrameErrorKind::UnmaskedFrame);
  // Control frames may not be fragmented and carry at most 125 bytes.
  if (is_control(h.opcode) && !h.fin) return fault(FrameErrorKind::ContinuationFragment, h.opcode);
  if (is_control(h.opcode) && h.length > kMaxControlPayload) return fault(FrameErrorKind::InvalidLength, h.length);
  // The protocol requires the top bit of a 64-bit length to be clear.
  if ((h.length >> 63) != 0) return fault(FrameErrorKind::InvalidLength, h.length);
  if (h.length > max_payload) return fault(FrameErrorKind::Overflow);
  return {};
}

}  // namespace

// "Bad" covers a value outside the enum, as from a cast of a raw opcode.
std::string_view opcode_name(Opcode op) {
  switch (op) {
    case Opcode::Continue: return "Continue";
    case Opcode::Text: return "Text";
    case Opcode::Binary: return "Binary";
    case Opcode::Close: return "Close";
    case Opcode::Ping: return "Ping";
    case Opcode::Pong: return "Pong";
  }
  return "Bad";
}

// Kinds that carry a value show it in parentheses: InvalidOpcode with value 3 gives
// "InvalidOpcode(3)", and ContinuationFragment names the opcode, so value 9 gives
// "ContinuationFragment(Ping)".
std::string describe(const FrameError& error) {
  auto with = [](std::string_view name, std::string_view arg) {
    std::string s(name);
    s.push_back('(');
    s.append(arg);
    s.push_back(')');
    return s;
  };
  switch (error.kind) {
    case FrameErrorKind::UnmaskedFrame: return "UnmaskedFrame";
    case FrameErrorKind::MaskedFrame: return "MaskedFrame";
    case FrameErrorKind::InvalidOpcode: return with("InvalidOpcode", std::to_string(error.value));
    case FrameErrorKind::InvalidLength: return with("InvalidLength", std::to_string(error.value));
    case FrameErrorKind::BadOpCode: return "BadOpCode";
    case FrameErrorKind::Overflow: return "Overflow";
    case FrameErrorKind::ContinuationNotStarted: return "ContinuationNotStarted";
    case FrameErrorKind::ContinuationStarted: return "ContinuationStarted";
    case FrameErrorKind::ContinuationFragment:
      return with("ContinuationFragment", opcode_name(static_cast<Opcode>(error.value)));
    case FrameErrorKind::MessageTooLarge: return "MessageTooLarge";
    case FrameErrorKind::Io: return with("Io", error.detail);
  }
  return "Unknown";
}

FrameDecoder::FrameDecoder(Role role, std::size_t max_payload, std::size_t max_message)
    : role_(role), max_payload_(max_payload), max_message_(max_message) {}

// Moves the unread bytes to the front first, then grows to the larger of what is needed and double
// the capacity: capacity 16, 10 held and n 20 give max(30, 32) = 32. Both steps move the bytes, so
// spans from earlier frames are stale after this call.
std::span<std::uint8_t> FrameDecoder::prepare(std::size_t n) {
  const std::size_t held = end_ - begin_;
  if (begin_ != 0) {
    if (held != 0) std::memmove(data_.get(), data_.get() + begin_, held);
    begin_ = 0;
    end_ = held;
  }
  if (capacity_ - end_ < n) {
    const std::size_t want = std::max(end_ + n, capacity_ * 2);
    auto bigger = std::make_unique_for_overwrite<std::uint8_t[]>(want);
    if (held != 0) std::memcpy(bigger.get(), data_.get(), held);
    data_ = std::move(bigger);
    capacity_ = want;
  }
  return {data_.get() + end_, n};
}

// Clamps `n` to the room left, so end_ never passes the buffer's end.
void FrameDecoder::commit(std::size_t n) { end_ += std::min(n, capacity_ - end_); }

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

std::optional<FrameHeader> parse_header(std::span<const std::uint8_t> bytes) {
  FrameHeader h;
  if (!parse_header_into(bytes, h)) return std::nullopt;
  return h;
}

std::optional<FrameError> header_error(const FrameHeader& header, Role role, std::size_t max_payload) {
  const HeaderFault fault = header_fault(header, role, max_payload);
  if (!fault) return std::nullopt;
  return frame_error(fault.kind, fault.value);
}

// The order matters: a continuation with no message is NotStarted, a new text or binary frame
// while one is open or discarded is StartOver, and a continuation of a discarded message is
// DropRest. Only fragmented data frames are held to max_message: with max_message 100 and 70 so
// far, a 40-byte continuation exceeds 100 - 70 = 30 and is TooLarge. The min stops the subtraction
// from wrapping.
[[gnu::always_inline]] inline FrameDecoder::Step FrameDecoder::step(const FrameHeader& h) const {
  const auto op = static_cast<Opcode>(h.opcode);
  if (op == Opcode::Continue && message_ == Message::None) return Step::NotStarted;
  if ((op == Opcode::Text || op == Opcode::Binary) && message_ != Message::None) return Step::StartOver;
  if (op == Opcode::Continue && message_ == Message::Discarding) return Step::DropRest;
  const bool fragment = op == Opcode::Continue || !h.fin;
  const std::uint64_t so_far = op == Opcode::Continue ? message_size_ : 0;
  if (!is_control(h.opcode) && fragment && h.length > max_message_ - std::min<std::uint64_t>(so_far, max_message_)) {
    return Step::TooLarge;
  }
  return Step::Take;
}

// A payload longer than both bounds is not skipped: with max_payload 64 KiB and max_message 1 MiB,
// a 2 MiB frame sets lost_, and next() returns nullopt from then on.
FrameEvent FrameDecoder::refuse(const FrameHeader& h, FrameError error) {
  const std::uint64_t skip_limit = std::max<std::uint64_t>(max_payload_, max_message_);
  if ((h.length >> 63) != 0 || h.length > skip_limit) {
    lost_ = true;  // skipping would swallow the rest of the stream: nothing after it is read
    return error;
  }
  // A refused data frame abandons the message it belongs to (a control frame or a reserved
  // opcode leaves it as it is).
  if (!is_control(h.opcode) && is_defined(h.opcode)) {
    // A refused continuation ends the message if it was the last fragment and otherwise discards
    // the rest. A refused first frame discards the open message or its own later fragments; a lone
    // final frame with no message open leaves the state as it was.
    if (h.opcode == static_cast<std::uint8_t>(Opcode::Continue)) {
      if (message_ != Message::None) message_ = h.fin ? Message::None : Message::Discarding;
    } else if (message_ != Message::None || !h.fin) {
      message_ = Message::Discarding;
    }
  }
  // skip_ is the count of payload bytes that next() drops as they arrive.
  begin_ += h.size;
  skip_ = h.length;
  return error;
}

// Needs the whole payload buffered. A first fragment opens the message and records its kind and
// size; each continuation adds its size and reports the first fragment's kind.
[[gnu::always_inline]] inline Frame FrameDecoder::take(const FrameHeader& h) {
  const auto op = static_cast<Opcode>(h.opcode);
  const auto size = static_cast<std::size_t>(h.length);
  std::uint8_t* payload = data_.get() + begin_ + h.size;
  if (h.masked) apply_mask({payload, size}, h.mask);
  begin_ += h.size + size;
  const std::span<const std::uint8_t> bytes(payload, size);
  switch (op) {
    case Opcode::Text:
    case Opcode::Binary:
      if (h.fin) return Frame{op == Opcode::Text ? FrameKind::Text : FrameKind::Binary, op, bytes};
      message_ = Message::Open;
      message_kind_ = op;
      message_size_ = size;
      return Frame{FrameKind::First, op, bytes};
    case Opcode::Continue:
      message_size_ += size;
      if (h.fin) message_ = Message::None;
      return Frame{h.fin ? FrameKind::Last : FrameKind::Middle, message_kind_, bytes};
    case Opcode::Ping: return Frame{FrameKind::Ping, op, bytes};
    case Opcode::Pong: return Frame{FrameKind::Pong, op, bytes};
    case Opcode::Close: return Frame{FrameKind::Close, op, bytes};
  }
  return Frame{FrameKind::Close, op, bytes};  // not reached: header_error admits defined opcodes only
}

// Loops only after DropRest, to read the next header; nullopt means more bytes are needed or the
// stream is lost.
std::optional<FrameEvent> FrameDecoder::next() {
  for (;;) {
    if (lost_) return std::nullopt;
    if (skip_ != 0) {
      // Drops only what is buffered, and waits for more while bytes are still owed.
      const std::uint64_t n = std::min<std::uint64_t>(skip_, end_ - begin_);
      begin_ += static_cast<std::size_t>(n);
      skip_ -= n;
      if (skip_ != 0) return std::nullopt;
    }
    FrameHeader h;
    if (!parse_header_into({data_.get() + begin_, end_ - begin_}, h)) return std::nullopt;
    if (const HeaderFault fault = header_fault(h, role_, max_payload_)) {
      return refuse(h, frame_error(fault.kind, fault.value));
    }
    switch (step(h)) {
      case Step::Take: break;
      case Step::NotStarted: return refuse(h, frame_error(FrameErrorKind::ContinuationNotStarted));
      case Step::StartOver:
        // The peer started over: the open message is dropped and this frame, left in the buffer,
        // is decoded again as the first of a new message.
        message_ = Message::None;
        // Nothing is consumed, so the next call reads the same frame again with no message open.
        return frame_error(FrameErrorKind::ContinuationStarted);
      case Step::DropRest:
        // The rest of an abandoned message: dropped as it streams past, never buffered.
        if (h.fin) message_ = Message::None;
        begin_ += h.size;
        skip_ = h.length;
        continue;
      case Step::TooLarge: return refuse(h, frame_error(FrameErrorKind::MessageTooLarge));
    }
    // The header was parsed, so at least h.size bytes are held and this subtraction cannot wrap.
    if (end_ - begin_ - h.size < h.length) return std::nullopt;
    return take(h);
  }
}

// A length of 300 does not fit the 7-bit form, so it becomes the code 126 with bytes 1 and 44 and
// n = 4, or n = 8 with a mask. Returns the header's size in bytes.
std::size_t write_header(std::span<std::uint8_t, kMaxHeader> out, Opcode op, bool fin, std::uint64_t length,
                         const std::optional<MaskKey>& mask) {
  out[0] = static_cast<std::uint8_t>((fin ? kFin : 0) | static_cast<std::uint8_t>(op));
  const std::uint8_t mask_bit = mask ? kMaskBit : 0;
  std::size_t n = 2;
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(mask_bit | length);
  } else if (length <= 0xFFFF) {
    out[1] = mask_bit | 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    n = 4;
  } else {
    out[1] = mask_bit | 127;
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
    n = 10;
  }
  if (mask) {
    std::memcpy(out.data() + n, mask->data(), 4);
    n += 4;
  }
  return n;
}

// An empty payload has no code to answer, one byte is a protocol error, and a code outside the
// sendable ranges or a reason that is not UTF-8 gives 1002 or 1007. Otherwise the code is echoed:
// 0x03 0xE8 gives 1000.
std::optional<std::uint16_t> close_reply_code(std::span<const std::uint8_t> payload) {
  constexpr std::uint16_t kProtocolError = 1002;
  constexpr std::uint16_t kNotUtf8 = 1007;
  if (payload.empty()) return std::nullopt;
  if (payload.size() == 1) return kProtocolError;
  const auto code = static_cast<std::uint16_t>(payload[0] << 8 | payload[1]);
  const bool sendable = (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
  if (!sendable) return kProtocolError;
  if (!utf8::check(payload.data() + 2, payload.size() - 2).ok) return kNotUtf8;
  return code;
}

// The code goes big-endian with no reason; no code gives an empty payload.
std::vector<std::uint8_t> close_payload(std::optional<std::uint16_t> code) {
  if (!code) return {};
  return {static_cast<std::uint8_t>(*code >> 8), static_cast<std::uint8_t>(*code)};
}

// Every 8-byte block starts at a multiple of four, so the doubled key lines up with it. The word
// is built from bytes in memory order, so byte order plays no part. For 11 bytes, one word is
// masked and then bytes 8, 9 and 10 with key[0], key[1] and key[2].
void apply_mask(std::span<std::uint8_t> data, const MaskKey& key) {
  std::uint8_t* p = data.data();
  std::size_t n = data.size();
  // Eight bytes at a time: the key repeats every four bytes, so a doubled key masks a word.
  std::uint8_t wide[8];
  for (int i = 0; i < 8; ++i) wide[i] = key[i & 3];
  std::uint64_t k;
  std::memcpy(&k, wide, 8);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    w ^= k;
    std::memcpy(p + i, &w, 8);
  }
  for (; i < n; ++i) p[i] ^= key[i & 3];
}

// Only the copied payload is masked, so the caller's bytes are left as they were.
std::vector<std::uint8_t> encode_frame(Opcode op, bool fin, std::span<const std::uint8_t> payload,
                                       const std::optional<MaskKey>& mask) {
  std::array<std::uint8_t, kMaxHeader> header;
  const std::size_t n = write_header(header, op, fin, payload.size(), mask);
  std::vector<std::uint8_t> out;
  out.reserve(n + payload.size());
  out.insert(out.end(), header.begin(), header.begin() + n);
  out.insert(out.end(), payload.begin(), payload.end());
  if (mask) apply_mask({out.data() + n, payload.size()}, *mask);
  return out;
}

}  // namespace plovan::net
