/*
 * Tests the wire codec: little-endian fixed-width numbers, 8-byte length prefixes for text, byte
 * strings and sequences, a tag byte before each optional, and 4-byte variant indexes, along with
 * the rendering of each decoding error. The global allocation operators are replaced so that a
 * Tracking scope can count allocations and record the largest single request. That lets tests
 * check that huge declared counts reserve little memory and that encoding allocates once.
 * decode_error turns a decode result into "ok" or its error rendering, so each table row compares
 * one string.
 */
#include "talk/codec.hpp"

#include <gtest/gtest.h>

#include "wire_bytes.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

#include "base/debug.hpp"
#include "talk/update.hpp"

// Every allocation of this test binary goes through here, so that the tests below can see the
// largest single request made while decoding and the number made while encoding.
namespace {
// Allocations are recorded only while this is set; all other allocations of the binary pass
// through unrecorded.
std::atomic<bool> g_tracking{false};
std::atomic<std::size_t> g_largest{0};
std::atomic<std::size_t> g_count{0};

void* track(std::size_t size) {
  if (g_tracking.load(std::memory_order_relaxed)) {
    g_count.fetch_add(1, std::memory_order_relaxed);
    std::size_t seen = g_largest.load(std::memory_order_relaxed);
    // Raises g_largest to size unless a larger value is already stored; a failed exchange reloads
    // seen, so the loop ends once seen is at least size.
    while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
    }
  }
  // malloc(0) may return null, which would wrongly throw bad_alloc, so a zero-byte request asks
  // for one byte.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t size) { return track(size); }
void* operator new[](std::size_t size) { return track(size); }
// Memory comes from malloc, so every delete form, sized or not, releases it with free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace plovan::talk {
namespace {

using namespace test_bytes;

struct Tracking {
  Tracking() {
    // Counters are cleared before tracking starts, so each scope sees only its own allocations;
    // the destructor stops tracking when the scope ends.
    g_largest = 0;
    g_count = 0;
    g_tracking = true;
  }
  ~Tracking() { g_tracking = false; }
};


template <class T>
std::string decode_error(const Bytes& b) {
  auto r = wire::decode<T>(b);
  return r.ok() ? "ok" : debug::to_string(r.error());
}

// One failing input per decoding error kind, for the types that can raise it.
struct ErrorCase {
  const char* name;
  // Points at one decode_error instantiation, so a single table can hold rows for different target
  // types.
  std::string (*decode)(const Bytes&);
  Bytes input;
  std::string rendering;
};

class CodecErrors : public testing::TestWithParam<ErrorCase> {};

TEST_P(CodecErrors, RenderTheKindAndItsDetails) { EXPECT_EQ(GetParam().decode(GetParam().input), GetParam().rendering); }

// A length of 2^40 followed by only 92 bytes must end in UnexpectedEnd. InvalidUtf8 gives the
// count of valid bytes before the fault and the length of the bad sequence, or None when the input
// ends inside a sequence; for 'a', 'b', 0x80, 'c' that is (2, Some(1)). The last argument names
// each generated test after its row.
INSTANTIATE_TEST_SUITE_P(
    Table, CodecErrors,
    testing::Values(
        ErrorCase{"empty_u32", decode_error<std::uint32_t>, {}, "UnexpectedEnd"},
        ErrorCase{"short_u64", decode_error<std::uint64_t>, {1, 2, 3, 4, 5, 6, 7}, "UnexpectedEnd"},
        ErrorCase{"bool_2", decode_error<bool>, {2}, "InvalidBool(2)"},
        ErrorCase{"bool_255", decode_error<bool>, {255}, "InvalidBool(255)"},
        ErrorCase{"option_tag_2", decode_error<std::optional<bool>>, {2}, "InvalidOptionTag(2)"},
        ErrorCase{"option_missing", decode_error<std::optional<bool>>, {1}, "UnexpectedEnd"},
        ErrorCase{"text_short", decode_error<std::string>, cat({le64(3), {'a', 'b'}}), "UnexpectedEnd"},
        ErrorCase{"text_2_40", decode_error<std::string>, cat({le64(1ull << 40), Bytes(92, 'a')}), "UnexpectedEnd"},
        ErrorCase{"bytes_2_40", decode_error<Bytes>, cat({le64(1ull << 40), Bytes(92, 1)}), "UnexpectedEnd"},
        ErrorCase{"seq_2_40", decode_error<std::vector<std::string>>, cat({le64(1ull << 40), Bytes(92, 0)}),
                  "UnexpectedEnd"},
        ErrorCase{"u64s_2_40", decode_error<std::vector<std::uint64_t>>, cat({le64(1ull << 40), Bytes(92, 0)}),
                  "UnexpectedEnd"},
        ErrorCase{"map_2_40", decode_error<std::map<std::string, std::vector<Subscription>>>,
                  cat({le64(1ull << 40), Bytes(92, 0)}), "UnexpectedEnd"},
        ErrorCase{"utf8_lone_continuation", decode_error<std::string>, cat({le64(4), {'a', 'b', 0x80, 'c'}}),
                  "InvalidUtf8(2, Some(1))"},
        ErrorCase{"utf8_truncated_at_end", decode_error<std::string>, cat({le64(3), {'a', 0xe2, 0x82}}),
                  "InvalidUtf8(1, None)"},
        ErrorCase{"utf8_bad_third", decode_error<std::string>, cat({le64(4), {'a', 0xe2, 0x82, 'x'}}),
                  "InvalidUtf8(1, Some(2))"},
        ErrorCase{"utf8_surrogate", decode_error<std::string>, cat({le64(3), {0xed, 0xa0, 0x80}}),
                  "InvalidUtf8(0, Some(1))"},
        ErrorCase{"utf8_overlong", decode_error<std::string>, cat({le64(2), {0xc0, 0x80}}), "InvalidUtf8(0, Some(1))"},
        ErrorCase{"utf8_above_max", decode_error<std::string>, cat({le64(4), {0xf4, 0x90, 0x80, 0x80}}),
                  "InvalidUtf8(0, Some(1))"},
        ErrorCase{"utf8_bad_fourth", decode_error<std::string>,
                  cat({le64(13), {'0', '1', '2', '3', '4', '5', '6', '7', '8', 0xf0, 0x9f, 0x98, 'x'}}),
                  "InvalidUtf8(9, Some(3))"},
        ErrorCase{"enum_index", decode_error<Dtype>, {9, 0, 0, 0},
                  "InvalidValue(\"invalid value: integer `9`, expected variant index 0 <= i < 9\")"},
        ErrorCase{"union_index", decode_error<Update>, {7, 0, 0, 0},
                  "InvalidValue(\"invalid value: integer `7`, expected variant index 0 <= i < 5\")"},
        ErrorCase{"union_index_max", decode_error<TransportType>, {0xff, 0xff, 0xff, 0xff},
                  "InvalidValue(\"invalid value: integer `4294967295`, expected variant index 0 <= i < 3\")"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Codec, ValidUtf8IsAccepted) {
  // Empty, long ASCII and multi-byte texts must decode back to the same string after encoding.
  const std::string texts[] = {"", "plain ascii that is longer than eight bytes", "\xc3\xa9", "\xe2\x82\xac",
                               "\xf0\x9f\x98\x80", "\xf4\x8f\xbf\xbf", "ab\xed\x9f\xbfz"};
  for (const std::string& t : texts) {
    auto r = wire::decode<std::string>(wire::encode(t));
    ASSERT_TRUE(r.ok()) << t;
    EXPECT_EQ(*r, t);
  }
}

TEST(Codec, FixedWidthIntegersAreLittleEndian) {
  EXPECT_EQ(wire::encode(std::uint32_t{3}), (Bytes{3, 0, 0, 0}));
  EXPECT_EQ(wire::encode(std::int16_t{-2}), (Bytes{0xfe, 0xff}));
  EXPECT_EQ(wire::encode(std::uint64_t{0x0102030405060708}), (Bytes{8, 7, 6, 5, 4, 3, 2, 1}));
  // 1.5f is the IEEE single-precision pattern 0x3fc00000, written low byte first.
  EXPECT_EQ(wire::encode(1.5f), (Bytes{0, 0, 0xc0, 0x3f}));
  EXPECT_EQ(wire::encode(true), (Bytes{1}));
}

TEST(Codec, EmptyTextAndSequenceAreEightZeroBytes) {
  // An empty text, sequence or byte string is nothing but its 8-byte zero length.
  EXPECT_EQ(wire::encode(std::string()), Bytes(8, 0));
  EXPECT_EQ(wire::encode(std::vector<std::string>()), Bytes(8, 0));
  EXPECT_EQ(wire::encode(Bytes()), Bytes(8, 0));
}

TEST(Codec, OptionalTakesATagByte) {
  EXPECT_EQ(wire::encode(std::optional<std::uint8_t>()), (Bytes{0}));
  EXPECT_EQ(wire::encode(std::optional<std::uint8_t>(7)), (Bytes{1, 7}));
}

TEST(Codec, TrailingBytesAreIgnored) {
  // The decoder reads the declared two bytes and leaves the three 0xff bytes after them unread.
  auto r = wire::decode<std::string>(cat({le64(2), {'h', 'i', 0xff, 0xff, 0xff}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "hi");
}

TEST(Codec, RepeatedMapKeyKeepsTheLaterEntry) {
  using Map = std::map<std::string, std::uint8_t>;
  // Two entries, both keyed "k" (an 8-byte length of 1 and the byte), with values 1 then 2.
  Bytes in = cat({le64(2), le64(1), {'k', 1}, le64(1), {'k', 2}});
  auto r = wire::decode<Map>(in);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, (Map{{"k", 2}}));
}

TEST(Codec, LastVariantIndexIsAccepted) {
  // Dtype has 9 variants, as the enum_index row shows, so 8 is the highest accepted index.
  auto r = wire::decode<Dtype>(Bytes{8, 0, 0, 0});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, Dtype::Double);
}

TEST(Codec, HugeDeclaredCountsReserveAtMostOneMebibyte) {
  using Decode = std::string (*)(const Bytes&);
  const Decode decoders[] = {decode_error<std::string>, decode_error<Bytes>, decode_error<std::vector<std::string>>,
                             decode_error<std::vector<Subscription>>, decode_error<std::vector<std::uint64_t>>,
                             decode_error<std::map<std::string, std::vector<Subscription>>>};
  // A count of 2^40 followed by 92 bytes of small valid elements (empty texts or zero numbers).
  Bytes in = cat({le64(1ull << 40), Bytes(92, 0)});
  // Each decoder must fail with UnexpectedEnd while its largest single allocation stays within
  // wire::MAX_RESERVE, so a declared count only bounds what is reserved up front.
  for (Decode d : decoders) {
    std::string result;
    {
      // The scope closes before the checks, so allocations made by the assertions are not counted.
      Tracking t;
      result = d(in);
    }
    EXPECT_EQ(result, "UnexpectedEnd");
    EXPECT_LE(g_largest.load(), wire::MAX_RESERVE);
  }
}

TEST(Codec, EncodingAllocatesOnceAtTheExactSize) {
  ModuleUpdate m{DeviceUrn{PlovanUrn{"urn:plovan.dev/device/d"}},
                 {Module{ModuleUrn{PlovanUrn{"m"}}, 5, {Field{FieldUrn{PlovanUrn{"f"}}, "n", "u", {}}}}},
                 std::vector<MetadataUpdate>{}};
  Update u{UpdateBody{UpdateBody::Module{m}}};
  // size_of runs before tracking starts, so any allocation it makes stays out of the count.
  std::size_t size = wire::size_of(u);
  Bytes out;
  {
    Tracking t;
    out = wire::encode(u);
  }
  // One allocation of exactly size_of bytes means the output buffer is reserved once at its final
  // size and never grows.
  EXPECT_EQ(g_count.load(), 1u);
  EXPECT_EQ(g_largest.load(), size);
  EXPECT_EQ(out.size(), size);
}

TEST(Codec, VariantIndexMessage) {
  EXPECT_EQ(variant_index_message(7, 5), "invalid value: integer `7`, expected variant index 0 <= i < 5");
}

}  // namespace
}  // namespace plovan::talk
