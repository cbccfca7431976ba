/*
 * Tests the WebSocket frame layer: encode_frame and write_header build frames, parse_header and
 * FrameDecoder read them back, and helpers handle masking, close codes and error names.
 * FrameDecoder takes bytes through feed and gives events through next. Each event is either a
 * Frame (a whole message, or the First, Middle or Last piece of a fragmented one) or a FrameError.
 * The role sets whether incoming frames must be masked. Most errors skip only the bad frame, so
 * decoding resumes after it. A length the decoder cannot skip marks it lost and ends all output.
 * Payload and message limits bound what is buffered.
 */
#include "net/frame.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace plovan::net;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A frame as the hub would send it (unmasked), or masked when a key is given.
Bytes frame(Opcode op, bool fin, std::string_view payload, std::optional<MaskKey> mask = std::nullopt) {
  return encode_frame(op, fin, bytes_of(payload), mask);
}

// A frame with the given first byte (FIN, RSV bits, opcode) and a short payload.
Bytes raw(std::uint8_t first, std::string_view payload) {
  // The second byte is the length itself, with no mask bit, so payloads must stay under 126 bytes.
  Bytes b{first, static_cast<std::uint8_t>(payload.size())};
  return b + bytes_of(payload);
}

std::string render(const FrameEvent& event) {
  if (auto* error = std::get_if<FrameError>(&event)) return "!" + describe(*error);
  const auto& f = std::get<Frame>(event);
  // The kind is used as an index, so these names must stay in FrameKind's enumerator order.
  static constexpr const char* kKinds[] = {"Text", "Binary", "First", "Middle", "Last", "Ping", "Pong", "Close"};
  std::string s = kKinds[static_cast<int>(f.kind)];
  // Only fragments show their message opcode; a whole frame already carries it in its kind.
  if (f.kind == FrameKind::First || f.kind == FrameKind::Middle || f.kind == FrameKind::Last) {
    s += "(" + std::string(opcode_name(f.message)) + ")";
  }
  return s + ":" + std::string(f.payload.begin(), f.payload.end());
}

// Feeds `input` in pieces of `step` bytes (0: all at once) and renders every event.
std::vector<std::string> decode_all(const Bytes& input, Role role, std::size_t step) {
  FrameDecoder decoder(role);
  std::vector<std::string> out;
  auto drain = [&] {
    while (auto event = decoder.next()) out.push_back(render(*event));
  };
  // Step 0 feeds the whole input at once; otherwise the last piece may be shorter than step.
  if (step == 0) step = input.size();
  for (std::size_t i = 0; i < input.size(); i += step) {
    decoder.feed({input.data() + i, std::min(step, input.size() - i)});
    drain();
  }
  return out;
}

const MaskKey kKey{0x37, 0xfa, 0x21, 0x3d};

struct StreamCase {
  const char* name;
  Role role;
  Bytes input;
  std::vector<std::string> events;
};

// Each case is a byte stream, the role of the side decoding it and the events expected. A trailing
// next_ok shows decoding resumes after a bad frame; where "Text:ok" is missing from the expected
// events, the decoder has stopped.
std::vector<StreamCase> stream_cases() {
  const auto T = Opcode::Text, B = Opcode::Binary, C = Opcode::Continue;
  const Bytes next_ok = frame(T, true, "ok");
  // 0xC1 sets FIN, a reserved bit and opcode 1, which gives BadOpCode. In 0x93 a reserved bit is
  // set along with reserved opcode 3, and BadOpCode still wins. A data frame inside an open
  // fragmented message reports ContinuationStarted and is then treated as new, so a later
  // continuation of the old message gets ContinuationNotStarted. After an overflowing middle
  // fragment the message still counts as open until its final fragment.
  return {
      {"Text", Role::Client, frame(T, true, "hello"), {"Text:hello"}},
      {"Binary", Role::Client, frame(B, true, "\x01\x02"), {"Binary:\x01\x02"}},
      {"EmptyText", Role::Client, frame(T, true, ""), {"Text:"}},
      {"Ping", Role::Client, frame(Opcode::Ping, true, "p"), {"Ping:p"}},
      {"Pong", Role::Client, frame(Opcode::Pong, true, ""), {"Pong:"}},
      {"Close", Role::Client, frame(Opcode::Close, true, "\x03\xe8"), {"Close:\x03\xe8"}},
      {"FragmentedText", Role::Client,
       frame(T, false, "a") + frame(C, false, "b") + frame(C, true, "c"),
       {"First(Text):a", "Middle(Text):b", "Last(Text):c"}},
      {"FragmentedBinaryWithPingBetween", Role::Client,
       frame(B, false, "a") + frame(Opcode::Ping, true, "") + frame(C, true, "b"),
       {"First(Binary):a", "Ping:", "Last(Binary):b"}},
      {"TwoFragmentedMessages", Role::Client,
       frame(B, false, "a") + frame(C, true, "b") + frame(T, false, "c") + frame(C, true, "d"),
       {"First(Binary):a", "Last(Binary):b", "First(Text):c", "Last(Text):d"}},
      {"ContinuationNotStarted", Role::Client, frame(C, true, "x") + next_ok, {"!ContinuationNotStarted", "Text:ok"}},
      {"ContinuationStartedStartsTheNewMessage", Role::Client,
       frame(B, false, "a") + frame(T, false, "b") + frame(C, false, "c") + frame(C, true, "d") + next_ok,
       {"First(Binary):a", "!ContinuationStarted", "First(Text):b", "Middle(Text):c", "Last(Text):d", "Text:ok"}},
      {"WholeFrameInsideMessageIsDelivered", Role::Client,
       frame(B, false, "a") + frame(T, true, "b") + frame(C, true, "c") + next_ok,
       {"First(Binary):a", "!ContinuationStarted", "Text:b", "!ContinuationNotStarted", "Text:ok"}},
      {"NewMessageAfterAnAbandonedOneIsDelivered", Role::Client,
       frame(B, false, "a") + frame(C, false, std::string(kMaxPayload + 1, 'x')) + frame(B, true, "b") + next_ok,
       {"First(Binary):a", "!Overflow", "!ContinuationStarted", "Binary:b", "Text:ok"}},
      {"ReservedDataOpcode", Role::Client, raw(0x83, "zz") + next_ok, {"!InvalidOpcode(3)", "Text:ok"}},
      {"ReservedControlOpcode", Role::Client, raw(0x8F, "zz") + next_ok, {"!InvalidOpcode(15)", "Text:ok"}},
      {"ReservedBit", Role::Client, raw(0xC1, "zz") + next_ok, {"!BadOpCode", "Text:ok"}},
      {"ReservedBitKeepsPriorityOverOpcode", Role::Client, raw(0x93, "zz") + next_ok, {"!BadOpCode", "Text:ok"}},
      {"MaskedFromHub", Role::Client, frame(T, true, "secret", kKey) + next_ok, {"!MaskedFrame", "Text:ok"}},
      {"UnmaskedFromClient", Role::Server, frame(T, true, "plain") + frame(T, true, "ok", kKey),
       {"!UnmaskedFrame", "Text:ok"}},
      {"MaskedFromClient", Role::Server, frame(B, false, "abcdefghij", kKey) + frame(C, true, "k", MaskKey{1, 2, 3, 4}),
       {"First(Binary):abcdefghij", "Last(Binary):k"}},
      {"FragmentedPing", Role::Client, frame(Opcode::Ping, false, "p") + next_ok, {"!ContinuationFragment(Ping)", "Text:ok"}},
      {"FragmentedClose", Role::Client, frame(Opcode::Close, false, "") + next_ok,
       {"!ContinuationFragment(Close)", "Text:ok"}},
      {"ControlOverLimit", Role::Client, frame(Opcode::Ping, true, std::string(126, 'p')) + next_ok,
       {"!InvalidLength(126)", "Text:ok"}},
      {"ControlErrorKeepsMessage", Role::Client,
       frame(B, false, "a") + frame(Opcode::Pong, true, std::string(200, 'p')) + frame(C, true, "b"),
       {"First(Binary):a", "!InvalidLength(200)", "Last(Binary):b"}},
      {"TopBitOfLengthLosesTheStream", Role::Client, Bytes{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 0} + next_ok,
       {"!InvalidLength(9223372036854775808)"}},
      {"HugeLengthLosesTheStream", Role::Client, Bytes{0x82, 127, 0x40, 0, 0, 0, 0, 0, 0, 0} + next_ok,
       {"!Overflow"}},
      {"HugeControlLengthLosesTheStream", Role::Client, Bytes{0x89, 127, 0, 0, 0, 1, 0, 0, 0, 0} + next_ok,
       {"!InvalidLength(4294967296)"}},

      {"LongFormForShortLength", Role::Client, Bytes{0x81, 127, 0, 0, 0, 0, 0, 0, 0, 2} + bytes_of("ab"), {"Text:ab"}},
      {"OverflowSkipsPayload", Role::Client, frame(B, true, std::string(kMaxPayload + 1, 'x')) + next_ok,
       {"!Overflow", "Text:ok"}},
      {"OverflowInMiddleAbandonsMessage", Role::Client,
       frame(B, false, "a") + frame(C, false, std::string(kMaxPayload + 1, 'x')) + frame(C, true, "c") + next_ok,
       {"First(Binary):a", "!Overflow", "Text:ok"}},
      {"OverflowOnFirstAbandonsMessage", Role::Client,
       frame(T, false, std::string(kMaxPayload + 1, 'x')) + frame(C, false, "b") + frame(C, true, "c") + next_ok,
       {"!Overflow", "Text:ok"}},
      {"OverflowOnLastEndsMessage", Role::Client,
       frame(B, false, "a") + frame(C, true, std::string(kMaxPayload + 1, 'x')) + frame(C, true, "c") + next_ok,
       {"First(Binary):a", "!Overflow", "!ContinuationNotStarted", "Text:ok"}},
  };
}

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class FrameStream : public testing::TestWithParam<std::tuple<StreamCase, std::size_t>> {};

// Steps 1 and 7 split headers and payloads at every byte and at odd points, so partial headers and
// payloads must carry across feeds and give the same events as one feed.
TEST_P(FrameStream, DecodesTheSameWhateverTheReadSizes) {
  const auto& [c, step] = GetParam();
  EXPECT_EQ(decode_all(c.input, c.role, step), c.events);
}

// Each instance is named after the case and the step, such as Text_step7.
INSTANTIATE_TEST_SUITE_P(Frame, FrameStream, testing::Combine(testing::ValuesIn(stream_cases()), testing::Values(0, 1, 7)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_step" +
                                  std::to_string(std::get<1>(info.param));
                         });

struct HeaderCase {
  Opcode op;
  bool fin;
  std::uint64_t length;
  bool masked;
  Bytes header;
};

class FrameHeader : public testing::TestWithParam<HeaderCase> {};

TEST_P(FrameHeader, UsesTheShortestLengthForm) {
  const auto& c = GetParam();
  // The longest header is 14 bytes: 2, plus 8 for the length, plus 4 for the mask key.
  std::array<std::uint8_t, kMaxHeader> out{};
  const std::size_t n = write_header(out, c.op, c.fin, c.length, c.masked ? std::optional(kKey) : std::nullopt);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.header);
}

// The parser reads back every header the writer makes, and waits while any byte of it is missing.
TEST_P(FrameHeader, ParsesBackAndWaitsForTheWholeHeader) {
  const auto& c = GetParam();
  const auto parsed = parse_header(c.header);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->fin, c.fin);
  EXPECT_FALSE(parsed->reserved);
  EXPECT_EQ(parsed->opcode, static_cast<std::uint8_t>(c.op));
  EXPECT_EQ(parsed->masked, c.masked);
  if (c.masked) EXPECT_EQ(parsed->mask, kKey);
  EXPECT_EQ(parsed->length, c.length);
  EXPECT_EQ(parsed->size, c.header.size());
  // Every proper prefix of a header must give nullopt, even the bytes before an extended length or
  // before the mask key.
  for (std::size_t n = 0; n < c.header.size(); ++n) {
    EXPECT_FALSE(parse_header(std::span(c.header.data(), n)).has_value()) << n << " bytes";
  }
}

// 0x81 is FIN (0x80) with Text (1). Lengths 126..65535 use marker 126 and 16 big-endian bits, and
// 65536 up use marker 127 and 64 bits. Masking sets 0x80 in the second byte: 5 gives 0x85, and 300
// gives 0xFE (0x80 | 126), then 1, 44 (256 + 44 = 300), then the key. 70000 is 0x011170.
INSTANTIATE_TEST_SUITE_P(
    Frame, FrameHeader,
    testing::Values(HeaderCase{Opcode::Text, true, 0, false, {0x81, 0}},
                    HeaderCase{Opcode::Binary, false, 125, false, {0x02, 125}},
                    HeaderCase{Opcode::Continue, true, 126, false, {0x80, 126, 0, 126}},
                    HeaderCase{Opcode::Binary, true, 65535, false, {0x82, 126, 0xff, 0xff}},
                    HeaderCase{Opcode::Binary, true, 65536, false, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 0}},
                    HeaderCase{Opcode::Binary, true, 65537, false, {0x82, 127, 0, 0, 0, 0, 0, 1, 0, 1}},
                    HeaderCase{Opcode::Binary, true, 1ull << 32, false, {0x82, 127, 0, 0, 0, 1, 0, 0, 0, 0}},
                    HeaderCase{Opcode::Ping, true, 5, true, {0x89, 0x85, 0x37, 0xfa, 0x21, 0x3d}},
                    HeaderCase{Opcode::Close, true, 0, true, {0x88, 0x80, 0x37, 0xfa, 0x21, 0x3d}},
                    HeaderCase{Opcode::Pong, true, 300, true, {0x8A, 0xFE, 1, 44, 0x37, 0xfa, 0x21, 0x3d}},
                    HeaderCase{Opcode::Text, true, 70000, true,
                               {0x81, 0xFF, 0, 0, 0, 0, 0, 1, 0x11, 0x70, 0x37, 0xfa, 0x21, 0x3d}}));

class FrameRoundTrip : public testing::TestWithParam<std::tuple<Opcode, std::size_t>> {};

TEST_P(FrameRoundTrip, EveryLengthFormDecodesBack) {
  const auto [op, length] = GetParam();
  Bytes payload(length);
  // The pattern wraps every 256 bytes and changes from byte to byte, so misordered or dropped
  // bytes show up.
  for (std::size_t i = 0; i < length; ++i) payload[i] = static_cast<std::uint8_t>(i * 7 + 1);
  for (Role role : {Role::Client, Role::Server}) {
    FrameDecoder decoder(role);
    // A Server-role decoder requires masked frames and a Client-role one rejects them, so only
    // frames for the server are masked.
    decoder.feed(encode_frame(op, true, payload, role == Role::Server ? std::optional(kKey) : std::nullopt));
    auto event = decoder.next();
    ASSERT_TRUE(event.has_value());
    ASSERT_TRUE(std::holds_alternative<Frame>(*event)) << render(*event);
    const auto& f = std::get<Frame>(*event);
    EXPECT_EQ(f.message, op);
    EXPECT_EQ(Bytes(f.payload.begin(), f.payload.end()), payload);
    EXPECT_FALSE(decoder.next().has_value());
    // Nothing of the frame remains buffered once it is delivered.
    EXPECT_EQ(decoder.buffered(), 0u);
  }
}

// 125/126 and 65535/65536 straddle the changes between the three length forms.
INSTANTIATE_TEST_SUITE_P(Data, FrameRoundTrip,
                         testing::Combine(testing::Values(Opcode::Text, Opcode::Binary),
                                          testing::Values(0, 1, 125, 126, 65535, 65536)));
// Control payloads may not exceed 125 bytes, so only the short form is tried.
INSTANTIATE_TEST_SUITE_P(Control, FrameRoundTrip,
                         testing::Combine(testing::Values(Opcode::Close, Opcode::Ping, Opcode::Pong),
                                          testing::Values(0, 1, 125)));

TEST(Frame, OversizeFrameIsSkippedWithoutBuffering) {
  FrameDecoder decoder(Role::Client);
  const Bytes big = frame(Opcode::Binary, true, std::string(10 * kMaxPayload, 'x')) + frame(Opcode::Text, true, "ok");
  std::vector<std::string> events;
  for (std::size_t i = 0; i < big.size(); i += 4096) {
    decoder.feed({big.data() + i, std::min<std::size_t>(4096, big.size() - i)});
    while (auto event = decoder.next()) events.push_back(render(*event));
    // The bound shows an oversize payload is dropped as it arrives instead of being held until its
    // end.
    ASSERT_LE(decoder.buffered(), 4096u);
  }
  EXPECT_EQ(events, (std::vector<std::string>{"!Overflow", "Text:ok"}));
}

// Lengths the decoder cannot skip: it reports the frame, stops, and stays stopped.
TEST(Frame, LostStreamYieldsNothingMore) {
  // The lengths are 2^63 + 1 (top bit set), 2^24 + 1, and 2^62 on an unfinished continuation
  // frame. Each gives one event, and then even a valid frame yields nothing.
  for (const Bytes& header : {Bytes{0x82, 127, 0x80, 0, 0, 0, 0, 0, 0, 1}, Bytes{0x82, 127, 0, 0, 0, 0, 0x01, 0, 0, 1},
                              Bytes{0x00, 127, 0x40, 0, 0, 0, 0, 0, 0, 0}}) {
    FrameDecoder decoder(Role::Client);
    decoder.feed(header);
    ASSERT_TRUE(decoder.next().has_value());
    EXPECT_TRUE(decoder.lost());
    decoder.feed(frame(Opcode::Text, true, "ok"));
    EXPECT_FALSE(decoder.next().has_value());
  }
  // A length at the skip limit (the message limit) is still skipped.
  FrameDecoder fine(Role::Client);
  // The header announces 2^24 bytes and exactly kMaxMessage bytes follow, so "Text:ok" decodes
  // only if the two agree.
  fine.feed(Bytes{0x82, 127, 0, 0, 0, 0, 0x01, 0, 0, 0} + Bytes(kMaxMessage, 'x') + frame(Opcode::Text, true, "ok"));
  EXPECT_EQ(render(*fine.next()), "!Overflow");
  EXPECT_FALSE(fine.lost());
  EXPECT_EQ(render(*fine.next()), "Text:ok");
}

// A decoder with a message limit of `limit` bytes, fed `input` at once.
std::vector<std::string> decode_limited(const Bytes& input, std::size_t limit) {
  // The second argument is the per-frame payload limit and the third the limit on a fragmented
  // message's total.
  FrameDecoder decoder(Role::Client, kMaxPayload, limit);
  decoder.feed(input);
  std::vector<std::string> out;
  while (auto event = decoder.next()) out.push_back(render(*event));
  return out;
}

TEST(Frame, MessageLimitDropsTheMessageOnceAndSkipsTheRest) {
  const auto B = Opcode::Binary, C = Opcode::Continue;
  // With a limit of 5, ab+cd+e (5 bytes) is delivered. ab+cd+ef reaches 6 at the third fragment,
  // and everything up to the final fragment is dropped. A first fragment of 6 fails before any
  // First event, while a single 6-byte frame passes. abc+def fails on the final fragment, which
  // closes the message, so the stray x gets ContinuationNotStarted.
  const Bytes ok = frame(Opcode::Text, true, "ok");
  // Exactly at the limit: delivered.
  EXPECT_EQ(decode_limited(frame(B, false, "ab") + frame(C, false, "cd") + frame(C, true, "e") + ok, 5),
            (std::vector<std::string>{"First(Binary):ab", "Middle(Binary):cd", "Last(Binary):e", "Text:ok"}));
  // One byte over: one error, the remaining fragments dropped, the next message delivered.
  EXPECT_EQ(decode_limited(frame(B, false, "ab") + frame(C, false, "cd") + frame(C, false, "ef") +
                               frame(C, false, "gh") + frame(C, true, "ij") + ok,
                           5),
            (std::vector<std::string>{"First(Binary):ab", "Middle(Binary):cd", "!MessageTooLarge", "Text:ok"}));
  // The first fragment alone too large; a single-frame message is bounded by the frame limit only.
  EXPECT_EQ(decode_limited(frame(B, false, "abcdef") + frame(C, true, "g") + frame(B, true, "abcdef"), 5),
            (std::vector<std::string>{"!MessageTooLarge", "Binary:abcdef"}));
  // Over the limit on the last fragment: the message ends there.
  EXPECT_EQ(decode_limited(frame(B, false, "abc") + frame(C, true, "def") + frame(C, true, "x") + ok, 5),
            (std::vector<std::string>{"First(Binary):abc", "!MessageTooLarge", "!ContinuationNotStarted", "Text:ok"}));
  // Each message counts from zero.
  EXPECT_EQ(decode_limited(frame(B, false, "abc") + frame(C, true, "de") + frame(B, false, "fgh") + frame(C, true, "ij"), 5),
            (std::vector<std::string>{"First(Binary):abc", "Last(Binary):de", "First(Binary):fgh", "Last(Binary):ij"}));
}

TEST(Frame, EndlessMessageIsSkippedWithoutBuffering) {
  // With the limit at four payloads, the first fragment plus three middles reach exactly 4 *
  // kMaxPayload, and the next continuation goes over.
  FrameDecoder decoder(Role::Client, kMaxPayload, 4 * kMaxPayload);
  const Bytes piece = frame(Opcode::Continue, false, std::string(kMaxPayload, 'x'));
  decoder.feed(frame(Opcode::Binary, false, std::string(kMaxPayload, 'x')));
  std::vector<std::string> events;
  for (int i = 0; i < 64; ++i) {
    for (std::size_t at = 0; at < piece.size(); at += 4096) {
      decoder.feed({piece.data() + at, std::min<std::size_t>(4096, piece.size() - at)});
      while (auto event = decoder.next()) events.push_back(render(*event).substr(0, 16));
    }
    // The first rounds hold whole fragments before they are delivered. After the error, the later
    // fragments are skipped as they come, so at most one read stays buffered.
    if (i > 4) {
      ASSERT_LE(decoder.buffered(), 4096u);
    }
  }
  EXPECT_EQ(events, (std::vector<std::string>{"First(Binary):xx", "Middle(Binary):x", "Middle(Binary):x",
                                              "Middle(Binary):x", "!MessageTooLarge"}));
}

TEST(Frame, PayloadLimitIsConfigurable) {
  EXPECT_EQ(decode_all(frame(Opcode::Binary, true, "abcd"), Role::Client, 0), (std::vector<std::string>{"Binary:abcd"}));
  // The default limit takes a 4-byte payload; a limit of 3 turns the same frame into Overflow.
  FrameDecoder decoder(Role::Client, 3);
  decoder.feed(frame(Opcode::Binary, true, "abcd"));
  EXPECT_EQ(render(*decoder.next()), "!Overflow");
}

TEST(Frame, MaskIsItsOwnInverseAndRepeatsEveryFourBytes) {
  for (std::size_t n = 0; n < 40; ++n) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i);
    Bytes masked = data;
    apply_mask(masked, kKey);
    // Byte i is XORed with key byte i % 4, so applying the mask twice gives back the data.
    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(masked[i], data[i] ^ kKey[i % 4]) << n << " " << i;
    apply_mask(masked, kKey);
    EXPECT_EQ(masked, data);
  }
}

// The answer to a hub's Close: its own code when that may be sent back, else the code of what is
// wrong with the frame; nothing for an empty payload.
TEST(Frame, CloseReplyCode) {
  using Code = std::optional<std::uint16_t>;
  // Codes are two big-endian bytes: 0x03,0xe8 is 1000 and 0x13,0x87 is 4999. In these cases 1000,
  // 1001, 1003, 1007, 1014, 3000 and 4999 are sent back. 1004, 1005, 1006, 1015, 999 and 5000 get
  // 1002, and a reason that is not UTF-8 gets 1007.
  const std::pair<std::vector<std::uint8_t>, Code> cases[] = {
      {{}, std::nullopt},
      {{0x03}, 1002},                       // one byte: no whole code
      {{0x03, 0xe8}, 1000},                 // normal closure
      {{0x03, 0xe9, 'b', 'y', 'e'}, 1001},  // going away, with a reason
      {{0x03, 0xeb}, 1003},
      {{0x03, 0xec}, 1002},                 // 1004: reserved
      {{0x03, 0xed}, 1002},                 // 1005: never sent in a frame
      {{0x03, 0xee}, 1002},                 // 1006: never sent in a frame
      {{0x03, 0xef}, 1007},
      {{0x03, 0xf6}, 1014},
      {{0x03, 0xf7}, 1002},                 // 1015: never sent in a frame
      {{0x03, 0xe7}, 1002},                 // 999
      {{0x0b, 0xb8}, 3000},
      {{0x13, 0x87}, 4999},
      {{0x13, 0x88}, 1002},                 // 5000
      {{0x03, 0xe9, 0xff}, 1007},           // a reason that is not UTF-8
      {{0x03, 0xe9, 0xc3, 0xa9}, 1001},     // a UTF-8 reason
  };
  for (const auto& [payload, code] : cases) EXPECT_EQ(close_reply_code(payload), code) << testing::PrintToString(payload);
  // No code gives an empty payload; a code is written as two big-endian bytes.
  EXPECT_EQ(close_payload(std::nullopt), std::vector<std::uint8_t>{});
  EXPECT_EQ(close_payload(1001), (std::vector<std::uint8_t>{0x03, 0xe9}));
}

TEST(Frame, ErrorNames) {
  // describe appends the number to InvalidOpcode and InvalidLength. For ContinuationFragment the
  // number is an opcode shown by name, so 10 prints as Pong. Io shows its text.
  const std::pair<FrameError, const char*> cases[] = {
      {{FrameErrorKind::UnmaskedFrame, 0, {}}, "UnmaskedFrame"},
      {{FrameErrorKind::MaskedFrame, 0, {}}, "MaskedFrame"},
      {{FrameErrorKind::InvalidOpcode, 4, {}}, "InvalidOpcode(4)"},
      {{FrameErrorKind::InvalidLength, 126, {}}, "InvalidLength(126)"},
      {{FrameErrorKind::BadOpCode, 0, {}}, "BadOpCode"},
      {{FrameErrorKind::Overflow, 0, {}}, "Overflow"},
      {{FrameErrorKind::ContinuationNotStarted, 0, {}}, "ContinuationNotStarted"},
      {{FrameErrorKind::ContinuationStarted, 0, {}}, "ContinuationStarted"},
      {{FrameErrorKind::ContinuationFragment, 10, {}}, "ContinuationFragment(Pong)"},
      {{FrameErrorKind::MessageTooLarge, 0, {}}, "MessageTooLarge"},
      {{FrameErrorKind::Io, 0, "Connection reset by peer"}, "Io(Connection reset by peer)"},
  };
  for (const auto& [error, name] : cases) EXPECT_EQ(describe(error), name);
}

}  // namespace
