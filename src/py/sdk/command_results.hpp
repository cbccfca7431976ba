#pragma once
// Device command answers as Python receives them: a Response whose response_data holds the
// converted result (Version, Versions, TovaskVersion, DigitalState, TovaskSerialNumbers, or plain
// Python values).
#include "command/decode.hpp"
#include "py/bind/class.hpp"
#include "py/sdk/response.hpp"

namespace plovan::py {

// A new Python object for a generic JSON value: None, bool, int (every integer exact), float,
// str, list, dict (keys in byte order).
Ref json_value_to_py(const command::JsonValue& v);

// The Response a decoded command answer becomes: the answer's UUID bytes as request_id; an Error
// answer with success false and its msg as failure_reason; a Response answer with success true
// and its converted result.
ResponseValue answer_response(command::ServerMessage answer);

}  // namespace plovan::py

PLOVAN_DECLARE_CLASS(plovan::command::Version)
PLOVAN_DECLARE_CLASS(plovan::command::Versions)
PLOVAN_DECLARE_CLASS(plovan::command::VersionInformation)
PLOVAN_DECLARE_CLASS(plovan::command::DigitalState)
PLOVAN_DECLARE_CLASS(plovan::command::TovaskSerialNumbers)
