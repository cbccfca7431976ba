#include "net/frame.hpp"

#include <algorithm>
#include <cstring>

namespace plovan::net {
namespace {

constexpr std::uint8_t kFin = 0x80;
constexpr std::uint8_t kReservedBits = 0x70;
constexpr std::uint8_t kMaskBit = 0x80;
constexpr std::size_t kMaxControlPayload = 125;

bool is_control(std::uint8_t opcode) { return (opcode & 0x8) != 0; }

bool is_defined(std::uint8_t opcode) { return opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA); }

std::uint64_t read_be(const std::uint8_t* p, std::size_t n) {
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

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

void FrameDecoder::commit(std::size_t n) { end_ += std::min(n, capacity_ - end_); }

void FrameDecoder::feed(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  auto room = prepare(bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  commit(bytes.size());
}

FrameEvent FrameDecoder::error_(FrameErrorKind kind, std::uint64_t value) {
  return FrameError{kind, value, {}};
}

std::optional<FrameEvent> FrameDecoder::next() {
  for (;;) {
    if (lost_) return std::nullopt;
    if (skip_ != 0) {
      const std::uint64_t n = std::min<std::uint64_t>(skip_, end_ - begin_);
      begin_ += static_cast<std::size_t>(n);
      skip_ -= n;
      if (skip_ != 0) return std::nullopt;
    }
    const std::size_t avail = end_ - begin_;
    if (avail < 2) return std::nullopt;
    const std::uint8_t* p = data_.get() + begin_;

    const bool fin = (p[0] & kFin) != 0;
    const std::uint8_t opcode = p[0] & 0x0F;
    const bool masked = (p[1] & kMaskBit) != 0;
    const std::uint8_t len7 = p[1] & 0x7F;
    const std::size_t len_bytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    const std::size_t header = 2 + len_bytes + (masked ? 4 : 0);
    if (avail < header) return std::nullopt;
    const std::uint64_t length = len_bytes == 0 ? len7 : read_be(p + 2, len_bytes);

    // The message-state change this frame brings if it is fine, and the abandoning one if not.
    const bool data = !is_control(opcode) && is_defined(opcode);
    auto abandon = [&] {
      if (!data) return;
      if (opcode == static_cast<std::uint8_t>(Opcode::Continue)) {
        if (message_ != Message::None) message_ = fin ? Message::None : Message::Discarding;
      } else if (message_ != Message::None || !fin) {
        message_ = Message::Discarding;
      }
    };
    const std::uint64_t skip_limit = std::max<std::uint64_t>(max_payload_, max_message_);
    auto refuse = [&](FrameErrorKind kind, std::uint64_t value = 0) {
      if ((length >> 63) != 0 || length > skip_limit) {
        lost_ = true;  // skipping would swallow the rest of the stream: nothing after it is read
        return error_(kind, value);
      }
      abandon();
      begin_ += header;
      skip_ = length;
      return error_(kind, value);
    };

    if ((p[0] & kReservedBits) != 0) return refuse(FrameErrorKind::BadOpCode);
    if (!is_defined(opcode)) return refuse(FrameErrorKind::InvalidOpcode, opcode);
    if (masked && role_ == Role::Client) return refuse(FrameErrorKind::MaskedFrame);
    if (!masked && role_ == Role::Server) return refuse(FrameErrorKind::UnmaskedFrame);
    if (is_control(opcode) && !fin) return refuse(FrameErrorKind::ContinuationFragment, opcode);
    if (is_control(opcode) && length > kMaxControlPayload) return refuse(FrameErrorKind::InvalidLength, length);
    if ((length >> 63) != 0) return refuse(FrameErrorKind::InvalidLength, length);
    if (length > max_payload_) return refuse(FrameErrorKind::Overflow);

    const auto op = static_cast<Opcode>(opcode);
    if (op == Opcode::Continue && message_ == Message::None) return refuse(FrameErrorKind::ContinuationNotStarted);
    if ((op == Opcode::Text || op == Opcode::Binary) && message_ != Message::None) {
      // The peer started over: the open message is dropped and this frame, left in the buffer,
      // is decoded again as the first of a new message.
      message_ = Message::None;
      return error_(FrameErrorKind::ContinuationStarted);
    }
    if (op == Opcode::Continue && message_ == Message::Discarding) {
      // The rest of an abandoned message: dropped as it streams past, never buffered.
      if (fin) message_ = Message::None;
      begin_ += header;
      skip_ = length;
      continue;
    }
    const bool fragment = op == Opcode::Continue || !fin;
    const std::uint64_t so_far = op == Opcode::Continue ? message_size_ : 0;
    if (!is_control(opcode) && fragment && length > max_message_ - std::min<std::uint64_t>(so_far, max_message_)) {
      return refuse(FrameErrorKind::MessageTooLarge);
    }

    if (avail - header < length) return std::nullopt;
    const auto size = static_cast<std::size_t>(length);
    std::uint8_t* payload = data_.get() + begin_ + header;
    if (masked) apply_mask({payload, size}, {p[header - 4], p[header - 3], p[header - 2], p[header - 1]});
    begin_ += header + size;
    const std::span<const std::uint8_t> bytes(payload, size);

    switch (op) {
      case Opcode::Text:
      case Opcode::Binary:
        if (fin) return Frame{op == Opcode::Text ? FrameKind::Text : FrameKind::Binary, op, bytes};
        message_ = Message::Open;
        message_kind_ = op;
        message_size_ = size;
        return Frame{FrameKind::First, op, bytes};
      case Opcode::Continue:
        message_size_ += size;
        if (fin) message_ = Message::None;
        return Frame{fin ? FrameKind::Last : FrameKind::Middle, message_kind_, bytes};
      case Opcode::Ping: return Frame{FrameKind::Ping, op, bytes};
      case Opcode::Pong: return Frame{FrameKind::Pong, op, bytes};
      case Opcode::Close: return Frame{FrameKind::Close, op, bytes};
    }
  }
}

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
