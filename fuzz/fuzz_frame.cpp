// The frame decoder on arbitrary hub bytes. The first input byte picks the role (bit 7) and how
// the rest is cut into reads (low bits: 1 to 128 bytes per read, or all at once). Checks that
// no frame exceeds its limit, no message exceeds the message limit, fragments come only inside a
// message, a lost stream yields nothing more, and the decoder's buffer stays bounded whatever it
// is fed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "net/frame.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plovan::net;
  if (size == 0) return 0;
  const Role role = (data[0] & 0x80) ? Role::Server : Role::Client;
  const std::size_t pick = data[0] & 0x7F;
  ++data;
  --size;
  const std::size_t step = pick == 0 ? (size == 0 ? 1 : size) : pick;
  constexpr std::size_t kLimit = 4096;  // small limits reach the overflow paths with small inputs
  constexpr std::size_t kMessageLimit = 3 * kLimit;
  FrameDecoder decoder(role, kLimit, kMessageLimit);
  std::size_t message_size = 0;
  // Whether a fragmented message is open; after an error inside one the decoder may have
  // abandoned it, so either answer is then fine until the next frame settles it.
  enum class Message { Closed, Open, Unknown } message = Message::Closed;
  for (std::size_t i = 0; i < size; i += step) {
    const std::size_t n = step < size - i ? step : size - i;
    if (decoder.lost()) {
      // The session stops reading here; a decoder fed anyway must stay silent.
      decoder.feed({data + i, n});
      check(!decoder.next().has_value());
      return 0;
    }
    decoder.feed({data + i, n});
    while (auto event = decoder.next()) {
      if (auto* f = std::get_if<Frame>(&*event)) {
        check(f->payload.size() <= kLimit);
        switch (f->kind) {
          case FrameKind::Text:
          case FrameKind::Binary:
            check(message != Message::Open);
            message = Message::Closed;
            break;
          case FrameKind::First:
            check(message != Message::Open);
            message = Message::Open;
            message_size = f->payload.size();
            break;
          case FrameKind::Middle:
            check(message != Message::Closed);
            message = Message::Open;
            message_size += f->payload.size();
            break;
          case FrameKind::Last:
            check(message != Message::Closed);
            message = Message::Closed;
            message_size += f->payload.size();
            break;
          default: check(f->payload.size() <= 125); break;
        }
        check(message_size <= kMessageLimit);
        if (f->kind == FrameKind::Text || f->kind == FrameKind::Binary || f->kind == FrameKind::Last) {
          check(!decoder.message_open());
        } else if (f->kind == FrameKind::First || f->kind == FrameKind::Middle) {
          check(decoder.message_open());
        }
      } else {
        check(!describe(std::get<FrameError>(*event)).empty());
        if (message == Message::Open) message = Message::Unknown;
        if (std::get<FrameError>(*event).kind == FrameErrorKind::ContinuationStarted) {
          message = Message::Closed;  // the peer started over: the open message is gone
          check(!decoder.message_open());
        }
      }
    }
    check(decoder.buffered() <= kLimit + kMaxHeader + step);
  }
  return 0;
}
