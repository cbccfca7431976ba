// The one place where the Boost.JSON library is compiled into plovan_core: its users include its
// headers only.
#include <boost/json/src.hpp>

#include <boost/json/basic_parser_impl.hpp>
#include <limits>

#include "command/json_reader.hpp"

namespace plovan::command {

namespace bj = boost::json;
// Boost.JSON's own error_code alias is deprecated since 1.85: the parser takes Boost.System's.
using boost::system::error_code;

namespace {

// A closed container takes two bytes and a value one byte plus a separator, so a payload of n
// bytes rarely yields more than n / 2 nodes; containers left open by a broken document add at
// most kMaxDepth. The buffer grows if this ever falls short.
std::size_t node_bound(std::size_t bytes) { return bytes / 2 + kMaxDepth + 2; }

}  // namespace

// The SAX handler: appends one node per value and closes containers when they end.
struct Tape::Builder {
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  explicit Builder(Tape& tape) : tape_(tape) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_array_begin(error_code& ec) { return open(NodeType::Array, ec); }
  bool on_array_end(std::size_t n, error_code&) { return close(n); }
  bool on_object_begin(error_code& ec) { return open(NodeType::Object, ec); }
  bool on_object_end(std::size_t n, error_code&) { return close(n); }

  bool on_string_part(bj::string_view s, std::size_t, error_code&) { return text_part(s); }
  bool on_string(bj::string_view s, std::size_t, error_code&) { return text_end(NodeType::String, s); }
  bool on_key_part(bj::string_view s, std::size_t, error_code&) { return text_part(s); }
  bool on_key(bj::string_view s, std::size_t, error_code&) { return text_end(NodeType::Key, s); }

  bool on_number_part(bj::string_view s, error_code&) { return text_part(s); }
  // The reader calls this for every integer literal that fits a signed 64-bit integer, both
  // signs; only zero needs a look at the text to tell "-0" from "0".
  bool on_int64(std::int64_t i, bj::string_view s, error_code&) {
    if (in_text_) [[unlikely]] return split_integer(i, s);
    return push_integer(i, !s.empty() && s.front() == '-');
  }
  bool on_uint64(std::uint64_t u, bj::string_view, error_code&) {
    if (in_text_) [[unlikely]] drop_text();
    return push(NodeType::UInt, u);
  }
  // Boost's own double is not used: the decoder reads the text with correct rounding, at the
  // width of the member it fills.
  bool on_double(double, bj::string_view s, error_code&) {
    text_part(s);
    auto text = std::string_view(tape_.text_).substr(text_start_);
    bool integer = text.find_first_of(".eE") == std::string_view::npos;
    return text_end(integer ? NodeType::BigInt : NodeType::Float, {});
  }

  bool on_bool(bool b, error_code&) { return push(b ? NodeType::True : NodeType::False, 0); }
  bool on_null(error_code&) { return push(NodeType::Null, 0); }
  bool on_comment_part(bj::string_view, error_code&) { return true; }
  bool on_comment(bj::string_view, error_code&) { return true; }

 private:
  bool push_integer(std::int64_t i, bool negative) {
    if (i > 0 || (i == 0 && !negative)) return push(NodeType::UInt, static_cast<std::uint64_t>(i));
    if (i == 0) return push(NodeType::NegZero, 0);
    return push(NodeType::NegInt, static_cast<std::uint64_t>(i));
  }

  bool push(NodeType type, std::uint64_t v) {
    if (tape_.size_ == tape_.capacity_) [[unlikely]] tape_.grow();
    tape_.nodes_[tape_.size_++] = Node{type, v};
    return true;
  }

  bool open(NodeType type, error_code& ec) {
    if (open_.size() == kMaxDepth) {
      tape_.fault_ = ReadFault::TooDeep;
      ec = bj::error::too_deep;
      return false;
    }
    open_.push_back(static_cast<std::uint32_t>(tape_.size_));
    return push(type, 0);
  }

  bool close(std::size_t count) {
    Node& n = tape_.nodes_[open_.back()];
    open_.pop_back();
    n.v = pack(count, tape_.size_);
    return true;
  }

  bool text_part(bj::string_view s) {
    if (!in_text_) {
      text_start_ = tape_.text_.size();
      in_text_ = true;
    }
    tape_.text_.append(s.data(), s.size());
    return true;
  }

  bool text_end(NodeType type, bj::string_view s) {
    text_part(s);
    in_text_ = false;
    return push(type, pack(text_start_, tape_.text_.size() - text_start_));
  }

  // An integer literal that the reader handed over in parts: its sign is in the first part, in
  // the text store.
  [[gnu::noinline]] bool split_integer(std::int64_t i, bj::string_view s) {
    bool negative = tape_.text_.size() > text_start_ ? tape_.text_[text_start_] == '-' : s.starts_with('-');
    drop_text();
    return push_integer(i, negative);
  }

  [[gnu::noinline]] void drop_text() {
    if (!in_text_) return;
    tape_.text_.resize(text_start_);
    in_text_ = false;
  }

  static std::uint64_t pack(std::size_t low, std::size_t high) {
    return static_cast<std::uint64_t>(low) | (static_cast<std::uint64_t>(high) << 32);
  }

  Tape& tape_;
  std::vector<std::uint32_t> open_;
  std::size_t text_start_ = 0;
  bool in_text_ = false;
};

void Tape::trim(std::size_t bytes) {
  if (capacity_ > node_bound(bytes)) {
    nodes_.reset();
    capacity_ = 0;
  }
  if (text_.capacity() > bytes) std::string().swap(text_);
}

void Tape::grow() {
  std::size_t capacity = capacity_ * 2 + 16;
  auto nodes = std::make_unique_for_overwrite<Node[]>(capacity);
  std::copy(nodes_.get(), nodes_.get() + size_, nodes.get());
  nodes_ = std::move(nodes);
  capacity_ = capacity;
}

bool Tape::read(std::string_view payload) {
  size_ = 0;
  text_.clear();
  fault_ = ReadFault::None;
  detail_.clear();
  if (payload.size() >= std::numeric_limits<std::uint32_t>::max()) {
    fault_ = ReadFault::TooLarge;
    return false;
  }
  if (capacity_ < node_bound(payload.size())) {
    nodes_.reset();
    capacity_ = 0;
    nodes_ = std::make_unique_for_overwrite<Node[]>(node_bound(payload.size()));
    capacity_ = node_bound(payload.size());
  }

  bj::parse_options options;
  // One level above ours, so that the builder's own limit is the one that trips.
  options.max_depth = kMaxDepth + 1;
  bj::basic_parser<Builder> parser(options, *this);
  error_code ec;
  std::size_t used = parser.write_some(false, payload.data(), payload.size(), ec);
  if (ec) {
    if (fault_ == ReadFault::None) {
      fault_ = ReadFault::Syntax;
      detail_ = ec.message();
    }
    return false;
  }
  if (!parser.done()) {
    fault_ = ReadFault::Syntax;
    return false;
  }
  for (char c : payload.substr(used)) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      fault_ = ReadFault::Trailing;
      return false;
    }
  }
  return true;
}

}  // namespace plovan::command
