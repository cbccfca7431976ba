#pragma once
// What the response thread does with each update the hub sends in a binary frame: responses,
// module and plugin descriptions, metadata and data reach their Python queues.
#include "py/connection.hpp"
#include "py/datastore.hpp"
#include "talk/update.hpp"

#include <unordered_map>
#include <vector>

namespace plovan::py {

// Module or plugin URN text -> a copy of its field records, in the hub's order. Owned by the
// response thread; data updates decode against it.
using ModuleFields = std::unordered_map<std::string, std::vector<talk::Field>, TextHash, std::equal_to<>>;

// Handles one update; true asks the response loop to stop (a data update of a module the hub
// never described). Takes the GIL only for the Python work; data stores decode before that.
bool update_handler(talk::Update update, const ConnectionValue& connection, ModuleFields& fields,
                    FieldStrings& strings);

}  // namespace plovan::py
