/*
 * Checks media type text with a hand-written parser and carries it on the wire as a
 * length-prefixed text. `MediaType::parse` runs `Parser`, which stores the slash position and the
 * subtype end into the new value; only then is the text copied. `wire_get` parses what it reads,
 * so a malformed text fails the reader with "mime parse error: " and the parser's description.
 * `Parser` keeps one cursor that each step advances, and the first step that cannot match returns
 * the fault with its byte position.
 */
#include "talk/media_type.hpp"

#include <cstdio>

namespace plovan::talk {
namespace {

constexpr std::string_view kMimeParseError = "mime parse error: ";
constexpr std::string_view kExpectedToken = "expected a token at position ";
constexpr std::string_view kMissingSlash = "missing '/' between type and subtype";
constexpr std::string_view kMissingEquals = "missing '=' after parameter name at position ";
constexpr std::string_view kUnterminatedQuote = "unterminated quoted string starting at position ";
constexpr std::string_view kUnexpectedByte = "unexpected byte ";
constexpr std::string_view kAtPosition = " at position ";

// RFC 2045 token characters: printable ASCII except blanks and the tspecials.
bool token_char(unsigned char c) {
  // Control bytes, the space and bytes from 0x7f up fail the range check; the string lists the
  // tspecials.
  return c > 0x20 && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

MediaTypeError at(std::string_view what, std::size_t pos) {
  return {std::string(what) + std::to_string(pos)};
}

MediaTypeError unexpected(unsigned char byte, std::size_t pos) {
  char hex[8];
  std::snprintf(hex, sizeof hex, "0x%02x", byte);
  return {std::string(kUnexpectedByte) + hex + std::string(kAtPosition) + std::to_string(pos)};
}

// A recursive-descent reader over the text; each step returns the fault or nothing.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::optional<MediaTypeError> run(std::size_t& slash, std::size_t& subtype_end) {
    if (!token()) return at(kExpectedToken, i_);
    if (i_ == s_.size() || s_[i_] != '/') return MediaTypeError{std::string(kMissingSlash)};
    // `type()` and `subtype()` slice the kept text by these two positions.
    slash = i_++;
    if (!token()) return at(kExpectedToken, i_);
    subtype_end = i_;
    // Each parameter must follow a ';', with blanks allowed only around the ';'. For "text/plain
    // x", the parser skips the blank to position 11 and reports "unexpected byte 0x78 at position
    // 11".
    while (i_ < s_.size()) {
      skip_blanks();
      if (i_ == s_.size() || s_[i_] != ';') return unexpected_here();
      ++i_;
      skip_blanks();
      if (!token()) return at(kExpectedToken, i_);
      // No blanks are allowed between the name and '='.
      if (i_ == s_.size() || s_[i_] != '=') return at(kMissingEquals, i_);
      ++i_;
      if (i_ < s_.size() && s_[i_] == '"') {
        if (auto fault = quoted()) return fault;
      } else if (!token()) {
        return at(kExpectedToken, i_);
      }
    }
    return std::nullopt;
  }

 private:
  bool token() {
    std::size_t start = i_;
    while (i_ < s_.size() && token_char(static_cast<unsigned char>(s_[i_]))) ++i_;
    return i_ > start;
  }
  void skip_blanks() {
    while (i_ < s_.size() && blank(s_[i_])) ++i_;
  }
  MediaTypeError unexpected_here() const {
    // A blank at the very end is reported where it starts.
    std::size_t pos = i_ == s_.size() ? s_.find_last_not_of(" \t") + 1 : i_;
    return unexpected(static_cast<unsigned char>(s_[pos]), pos);
  }
  // quoted-string: '"' *(qtext / "\" CHAR) '"', ASCII only, no CR.
  std::optional<MediaTypeError> quoted() {
    std::size_t start = i_++;
    while (i_ < s_.size()) {
      unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        ++i_;
        return std::nullopt;
      }
      if (c == '\\') {
        // A backslash as the last byte ends the loop, so the fault is the unterminated quote at
        // its opening position.
        if (++i_ == s_.size()) break;
        c = static_cast<unsigned char>(s_[i_]);
      } else if (c == '\r') {
        return unexpected(c, i_);
      }
      // Non-ASCII bytes are rejected whether or not they follow a backslash.
      if (c >= 0x80) return unexpected(c, i_);
      ++i_;
    }
    return at(kUnterminatedQuote, start);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

Result<MediaType, MediaTypeError> MediaType::parse(std::string_view text) {
  MediaType m;
  // On a fault the text is not kept and `m` is dropped.
  if (auto fault = Parser(text).run(m.slash_, m.subtype_end_)) return std::move(*fault);
  m.text_.assign(text);
  return m;
}

void MediaType::wire_put(wire::Writer& w) const {
  // A u64 length and then the raw bytes, which is the 8 + size that `wire_size` reports.
  w.fixed<std::uint64_t>(text_.size());
  w.bytes(text_.data(), text_.size());
}

bool MediaType::wire_get(wire::Reader& r, MediaType& out) {
  std::string_view text;
  if (!wire::get_text_view(r, text)) return false;
  auto parsed = parse(text);
  if (!parsed) return r.fail_value(std::string(kMimeParseError) + parsed.error().description);
  out = std::move(parsed).value();
  return true;
}

void debug_render(std::string& out, const MediaType& v) { debug::quoted(out, v.text()); }

}  // namespace plovan::talk
