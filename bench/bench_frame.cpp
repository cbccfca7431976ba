// Throughput of the connection's byte paths: decoding hub frames, masking and framing outgoing
// records, the incoming channel between two threads, and a whole session over loopback (hub
// frames in, items on the incoming channel out).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "../tests/cpp/loopback_peer.hpp"
#include "net/channel.hpp"
#include "net/frame.hpp"
#include "net/session.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using plovan::test::Bytes;
using namespace plovan::net;

// Runs `work` (which handles `bytes` bytes or items per call) until a round takes 100 ms, then
// prints the best of five rounds.
template <class F>
void measure(const char* name, double units_per_call, const char* unit, F&& work) {
  // Doubles the calls per round until one round passes 100 ms: work of 1 us a call stops at
  // 131,072 calls, since 65,536 calls take only about 66 ms.
  std::size_t per_round = 1;
  for (;;) {
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < per_round; ++i) work();
    if (Clock::now() - t0 > std::chrono::milliseconds(100)) break;
    per_round *= 2;
  }
  // Five rounds at that count; the fastest round's seconds per call is kept.
  double best = 1e300;
  for (int round = 0; round < 5; ++round) {
    auto t0 = Clock::now();
    for (std::size_t i = 0; i < per_round; ++i) work();
    const double s = std::chrono::duration<double>(Clock::now() - t0).count() / static_cast<double>(per_round);
    if (s < best) best = s;
  }
  // Millions of units per second: 1,048,576 bytes a call at 0.5 ms a call prints about 2097 MB/s.
  std::printf("%-34s %10.1f %s/s  (%.2f us per call)\n", name, units_per_call / best / 1e6, unit, best * 1e6);
}

Bytes stream_of(std::size_t frames, std::size_t payload) {
  Bytes out;
  // One frame is encoded once and copied; every frame in the stream is identical.
  const Bytes one = encode_frame(Opcode::Binary, true, Bytes(payload, 0x5a));
  for (std::size_t i = 0; i < frames; ++i) out.insert(out.end(), one.begin(), one.end());
  return out;
}

void decode(const char* name, std::size_t frames, std::size_t payload) {
  const Bytes stream = stream_of(frames, payload);
  // The decoder outlives the calls, so each call feeds it the whole stream again, decoding as the
  // client.
  FrameDecoder decoder(Role::Client);
  measure(name, static_cast<double>(stream.size()), "MB", [&] {
    for (std::size_t i = 0; i < stream.size(); i += 65536) {
      // Feeds 64 KiB slices, the last one shorter; frames can straddle slices, so the decoder must
      // carry partial frames between feeds.
      decoder.feed({stream.data() + i, std::min<std::size_t>(65536, stream.size() - i)});
      while (auto event = decoder.next()) {
        // Any decode error aborts the run, so only a fully decoding stream is ever timed.
        if (!std::holds_alternative<Frame>(*event)) std::abort();
      }
    }
  });
}

void mask(const char* name, std::size_t payload) {
  // The payload is not reset between calls; only the time of framing and masking matters here.
  Bytes data(payload, 0x33);
  std::array<std::uint8_t, kMaxHeader> header;
  const MaskKey key{1, 2, 3, 4};
  measure(name, static_cast<double>(payload), "MB", [&] {
    write_header(header, Opcode::Binary, true, data.size(), key);
    apply_mask(data, key);
  });
}

void channel_between_threads() {
  constexpr std::size_t kItems = 100000;
  // Each call makes a fresh channel and thread, so thread start and join are inside the measured
  // time.
  measure("channel, 2 threads (items)", kItems, "M items", [] {
    auto [tx, rx] = make_channel<std::optional<std::string>>();
    // The producer owns the only sender and sends only engaged strings, so the drain below stops
    // through the channel itself once that sender is gone.
    std::thread producer([tx = std::move(tx)]() mutable {
      for (std::size_t i = 0; i < kItems; ++i) tx.send(std::string("0123456789abcdef0123456789abcdef"));
    });
    while (rx.recv()) {
    }
    producer.join();
  });
}

// A pass-through policy: records and answers stay strings and updates stay raw bytes, so the
// session's own work is what gets measured.
struct PassPolicy {
  using Record = std::string;
  using Update = std::vector<std::uint8_t>;
  using Answer = std::string;
  static bool is_leave(const Record&) { return false; }
  static std::optional<std::vector<std::uint8_t>> encode(const Record& r) { return Bytes(r.begin(), r.end()); }
  static std::optional<Update> decode_update(std::span<const std::uint8_t> b) { return Update(b.begin(), b.end()); }
  static std::optional<Answer> decode_answer(std::string_view t) { return Answer(t); }
};

// Hub frames over a real loopback socket to items on the incoming channel.
void session_over_loopback(const char* name, std::size_t payload) {
  // Throughput counts payload bytes only, not frame headers.
  constexpr std::size_t kFrames = 2000;
  const Bytes burst = stream_of(kFrames, payload);
  plovan::test::LoopbackPeer peer;
  auto [out_tx, out_rx] = make_channel<std::optional<WsMessageOf<PassPolicy>>>();
  auto [in_tx, in_rx] = make_channel<std::optional<WsResponseOf<PassPolicy>>>();
  std::thread session([url = peer.url(), out_rx = std::move(out_rx), in_tx = std::move(in_tx)]() mutable {
    run_websocket<PassPolicy>(url, std::move(out_rx), std::move(in_tx));
  });
  // The handshake comes before measuring, so the timed calls carry only data frames.
  peer.handshake();
  measure(name, static_cast<double>(kFrames * payload), "MB", [&] {
    peer.send(burst);
    // A call ends only once the session has delivered as many items as frames were sent.
    for (std::size_t i = 0; i < kFrames; ++i) in_rx.recv();
  });
  // The empty message is the only thing sent outward; join then waits for run_websocket to return.
  out_tx.send(std::nullopt);
  session.join();
}

}  // namespace

int main() {
  // Each stream carries 1 MiB of payload: 16,384 × 64, 1,024 × 1,024 and 16 × 65,536 bytes.
  decode("decode 64 B frames", 16384, 64);
  decode("decode 1 KiB frames", 1024, 1024);
  decode("decode 64 KiB frames", 16, 65536);
  mask("frame+mask 1 KiB record", 1024);
  mask("frame+mask 64 KiB record", 65536);
  channel_between_threads();
  session_over_loopback("session loopback, 1 KiB frames", 1024);
  session_over_loopback("session loopback, 16 KiB frames", 16384);
  return 0;
}
