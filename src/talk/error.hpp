#pragma once
// The talk library's error: what went wrong with a value from the hub. This system produces it
// only for data store payloads that do not decode; the update handler prints it and goes on.
#include <string>
#include <variant>
#include <vector>

#include "talk/wire.hpp"

namespace plovan::talk {

// Why a talk operation failed; the variant order is the wire's and never changes.
struct Why {
#define PLOVAN_WHY_UNIT(Name)                                               \
  struct Name {                                                             \
    static constexpr auto wire_layout() { return wire::unit<Name>(#Name); } \
  }
#define PLOVAN_WHY_TEXT(Name, Type)                                                 \
  struct Name {                                                                     \
    Type text;                                                                      \
    static constexpr auto wire_layout() { return wire::tuple(#Name, &Name::text); } \
  }
  PLOVAN_WHY_UNIT(Internal);
  PLOVAN_WHY_TEXT(DeserializationFailed, std::string);
  PLOVAN_WHY_TEXT(InvalidUrn, std::string);
  PLOVAN_WHY_TEXT(FieldsDoNotMatch, std::string);
  PLOVAN_WHY_TEXT(ConnectionMessages, std::vector<std::string>);
  PLOVAN_WHY_TEXT(FieldValidationFailed, std::string);
  PLOVAN_WHY_TEXT(NoSuchModule, std::string);
  PLOVAN_WHY_TEXT(ProcessorMappingToSameModule, std::string);
  PLOVAN_WHY_TEXT(NoDecoderForMessage, std::string);
  PLOVAN_WHY_UNIT(NoEncoderForMessage);
  PLOVAN_WHY_UNIT(ThreadTerminated);
  PLOVAN_WHY_UNIT(Unknown);
#undef PLOVAN_WHY_UNIT
#undef PLOVAN_WHY_TEXT

  using Variant = std::variant<Internal, DeserializationFailed, InvalidUrn, FieldsDoNotMatch, ConnectionMessages,
                               FieldValidationFailed, NoSuchModule, ProcessorMappingToSameModule,
                               NoDecoderForMessage, NoEncoderForMessage, ThreadTerminated, Unknown>;
  Variant value;
};

// The error record: PlovanTalkError { why: .. }.
struct PlovanTalkError {
  Why why;
  static constexpr auto wire_layout() { return wire::record("PlovanTalkError", wire::field("why", &PlovanTalkError::why)); }
};

// The one way a payload that cannot be decoded is reported.
inline PlovanTalkError deserialization_failed(std::string text) {
  return PlovanTalkError{Why{Why::DeserializationFailed{std::move(text)}}};
}

}  // namespace plovan::talk
