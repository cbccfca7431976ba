#pragma once
// The media type of a metadata update, e.g. "application/json; charset=utf-8". The hub's text is
// checked when the update is decoded and kept as received for display.
#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "talk/codec.hpp"

namespace plovan::talk {

// Why a text is not a media type: the parser's description of the fault.
struct MediaTypeError {
  std::string description;
  friend bool operator==(const MediaTypeError&, const MediaTypeError&) = default;
};

// A media type: type "/" subtype, then optional parameters (token "=" token or quoted string),
// as RFC 2045 and RFC 6838 write it. On the wire it is a text; a text that does not parse fails
// the whole update with "mime parse error: " and the fault.
class MediaType {
 public:
  MediaType() = default;

  // Parses `text`, keeping a copy of it unchanged when it is a media type.
  static Result<MediaType, MediaTypeError> parse(std::string_view text);

  std::string_view text() const { return text_; }
  std::string_view type() const { return std::string_view(text_).substr(0, slash_); }
  std::string_view subtype() const { return std::string_view(text_).substr(slash_ + 1, subtype_end_ - slash_ - 1); }

  static constexpr bool wire_custom = true;
  std::size_t wire_size() const { return 8 + text_.size(); }
  void wire_put(wire::Writer& w) const;
  static bool wire_get(wire::Reader& r, MediaType& out);

  friend bool operator==(const MediaType& a, const MediaType& b) { return a.text_ == b.text_; }

 private:
  std::string text_;
  std::size_t slash_ = 0;
  std::size_t subtype_end_ = 1;
};

// Renders as the quoted text.
void debug_render(std::string& out, const MediaType& v);

}  // namespace plovan::talk
