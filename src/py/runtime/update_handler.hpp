#pragma once
// What the response thread does with each update the hub sends in a binary frame: responses,
// module and plugin descriptions, metadata and data reach their Python queues.
#include "py/runtime/datastore.hpp"
#include "py/runtime/queues.hpp"
#include "py/runtime/sink_port.hpp"
#include "py/sdk/connection.hpp"
#include "talk/data_block.hpp"
#include "talk/store.hpp"
#include "talk/update.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace plovan::py {

// Module or plugin URN text -> a copy of its field records, in the hub's order. Owned by the
// response thread; data updates decode against it.
using ModuleFields = std::unordered_map<std::string, std::vector<talk::Field>, TextHash, std::equal_to<>>;

// Module and plugin descriptions the update handler keeps by default (see DataState::max_modules).
inline constexpr size_t kDefaultMaxModules = 65536;

// What the response thread keeps from one run of data updates to the next: the data queue's way
// in, the Python str of each module URN, and storage reused by every run. Owned by the response
// thread; made and dropped with the GIL or without it (its references are Refs).
struct DataState {
  std::optional<QueuePort> data_queue;  // made by the first run that puts something
  // A native sink as data queue gets the decoded updates without the GIL (found by
  // connect_websocket), and the count of data stores that could not be read.
  std::optional<SinkPort> sink;
  // The module URN of the data update that stopped the loop (a module the hub never described).
  std::string unknown_module;
  // At most this many module and plugin descriptions are kept: a description of a new one past it
  // is not (descriptions of known ones replace theirs), and once that has happened data of a
  // module the handler does not know is dropped instead of stopping the loop.
  size_t max_modules = kDefaultMaxModules;
  bool module_limit_hit = false;
  // The field string cache is rebuilt from the kept descriptions when it grows past this (field
  // names of replaced descriptions would otherwise stay in it).
  size_t strings_limit = kDefaultMaxModules;
  FieldStrings module_keys;
  std::vector<talk::StoreLayout> layouts;
  struct Decoded {
    const std::vector<talk::Field>* fields = nullptr;
    bool ok = false;
  };
  std::vector<Decoded> decoded;
  std::vector<Ref> items;
};

// Handles one update; true asks the response loop to stop (a data update of a module the hub
// never described). Takes the GIL only for the Python work; data stores decode before that.
bool update_handler(talk::Update update, std::int64_t received_ns, const ConnectionValue& connection, ModuleFields& fields,
                    FieldStrings& strings, DataState& data);

// Handles a run of consecutive data updates, each as update_handler would, with one GIL take for
// the whole run: every store is read without the GIL, then the (urn, dict) items are built and put
// on the data queue in order. A native sink as data queue gets the decoded updates instead, and
// the GIL is not taken for them (only once, to recognise the sink). True asks the response loop to stop: a data update of a module the
// hub never described ends the run; the updates before it are delivered, the ones after dropped.
// `received` holds when each update's frame was read from the socket (steady clock, ns); when it
// is empty, the sink is told the time of the call.
bool data_run_handler(std::span<talk::DataBlock> run, std::span<const std::int64_t> received,
                      const ConnectionValue& connection, const ModuleFields& fields, const FieldStrings& strings,
                      DataState& data);

}  // namespace plovan::py
