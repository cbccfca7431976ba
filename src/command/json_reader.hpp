#pragma once
// Reads one JSON document into a flat list of nodes (a tape) that the answer decoder walks. The
// reader checks the JSON grammar, UTF-8, the nesting limit and what follows the document; it
// keeps the forms of numbers apart so that the decoder can tell 1 from 1.0 and -0 from 0.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace plovan::command {

// Arrays and objects nest at most this deep, the envelope's own object included.
inline constexpr std::size_t kMaxDepth = 127;

// What a node of the tape holds.
enum class NodeType : std::uint8_t {
  Null,
  False,
  True,
  UInt,     // non-negative integer literal that fits 64 bits; value in `v`
  NegInt,   // negative integer literal that fits 64 bits; value in `v` as two's complement
  NegZero,  // the literal -0
  Float,    // literal with fraction or exponent; text in the tape's text store
  BigInt,   // integer literal outside both 64-bit ranges; text in the tape's text store
  String,   // decoded text in the tape's text store
  Key,      // an object member's decoded name in the tape's text store
  Array,    // element count and end of the subtree in `v`
  Object,   // member count and end of the subtree in `v`; the members follow as Key, value
};

// One node. Texts are (offset, length) into the text store and containers (count, end), the low
// 32 bits first; `end` is the index one past the container's last descendant.
struct Node {
  NodeType type;
  std::uint64_t v;

  std::uint32_t lo() const { return static_cast<std::uint32_t>(v); }
  std::uint32_t hi() const { return static_cast<std::uint32_t>(v >> 32); }
};

// Why a document could not be read.
enum class ReadFault : std::uint8_t {
  None,
  Syntax,    // not JSON: grammar, invalid UTF-8, bad escapes
  TooDeep,   // arrays and objects nested deeper than kMaxDepth
  Trailing,  // something other than whitespace after the document
  TooLarge,  // a payload of 4 GiB or more, beyond the tape's 32-bit offsets
};

// A document read into nodes; node 0 is the top-level value.
class Tape {
 public:
  // Reads `payload`; on failure returns false and tells why through fault() and detail().
  bool read(std::string_view payload);
  // Gives back memory beyond what a frame of `bytes` needs.
  void trim(std::size_t bytes);

  const Node& operator[](std::size_t i) const { return nodes_[i]; }
  std::size_t size() const { return size_; }
  // The text of a Float, BigInt, String or Key node.
  std::string_view text(const Node& n) const { return std::string_view(text_).substr(n.lo(), n.hi()); }
  // The index after the subtree that starts at `i`.
  std::size_t next(std::size_t i) const {
    const Node& n = nodes_[i];
    return n.type == NodeType::Array || n.type == NodeType::Object ? n.hi() : i + 1;
  }

  ReadFault fault() const { return fault_; }
  // The reader's own words for a syntax fault.
  const std::string& detail() const { return detail_; }

  // Used while reading; see json_reader.cpp.
  struct Builder;

 private:
  [[gnu::noinline]] void grow();

  // Sized from the payload before each read and kept between reads.
  std::unique_ptr<Node[]> nodes_;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
  std::string text_;
  ReadFault fault_ = ReadFault::None;
  std::string detail_;
};

}  // namespace plovan::command
