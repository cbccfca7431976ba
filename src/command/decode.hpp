#pragma once
// Decoding of the hub's command answers. Sans-I/O: bytes of one text frame in, a ServerMessage
// or a reason out. A document that breaks any rule fails as a whole; nothing partial comes out.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "command/packet.hpp"

namespace plovan::command {

// The kinds of decoding failure.
enum class Fault : std::uint8_t {
  Syntax,            // not a JSON document (grammar, UTF-8, escapes)
  TooDeep,           // nested deeper than kMaxDepth
  TrailingData,      // more than whitespace after the document
  TooLarge,          // a payload of 4 GiB or more
  OutOfMemory,       // the document's values did not fit in memory
  WrongType,         // a JSON value of the wrong type
  NotInteger,        // a number with fraction or exponent where an integer belongs
  OutOfRange,        // an integer outside its member's range
  DuplicateMember,   // a declared member given twice
  MissingMember,     // a required member absent
  WrongLength,       // an array of the wrong length
  BadMapKey,         // a map key that is not a decimal 0..255
  UnknownKind,       // a union kind name that does not exist
  NotOneMember,      // a union object without exactly one member
  MissingPayload,    // a kind with payload written as a bare string
  BadUuid,           // a text that is not a UUID
};

// Why an answer could not be decoded: the kind, and what it concerns (a member or kind name,
// an expected type or length, the reader's own words).
struct DecodeFailure {
  Fault fault = Fault::Syntax;
  std::string detail;

  // A short description, e.g. `duplicate member: "id"`.
  std::string describe() const;
};

// The fixed text of each failure kind.
std::string_view fault_text(Fault f);

// Decodes the payload of one text frame; what the session calls. The reason of a failure is
// never shown there, so it is not built.
std::optional<ServerMessage> decode_server_message(std::string_view payload);

// Decodes like the above and, on failure, tells why.
std::optional<ServerMessage> decode_server_message(std::string_view payload, DecodeFailure& failure);

// For an answer that does not decode but still names the command it answers (an "id" that is a
// UUID, in the envelope's object or at the top level): an Error answer to that command whose
// message says why it could not be read, so that whoever waits for that answer learns at once.
// Nothing when the answer decodes or names no command.
std::optional<ServerMessage> failed_answer(std::string_view payload);

// The start of the message of such an Error answer.
inline constexpr std::string_view kUnreadableAnswer = "the hub's answer could not be read: ";

}  // namespace plovan::command
