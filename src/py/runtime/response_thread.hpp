#pragma once
// The response thread of one connection: everything the hub sends reaches Python's queues (or a
// native sink) from here, in the order the hub sent it. It owns what Python sees of the
// connection: the queues, the module fields that data updates decode against, the cached field
// strings and the state kept from one run of data updates to the next.
#include "base/diag.hpp"
#include "net/channel.hpp"
#include "net/hub.hpp"
#include "net/link.hpp"
#include "net/loop_token.hpp"
#include "py/runtime/datastore.hpp"
#include "py/runtime/queues.hpp"
#include "py/runtime/sink_port.hpp"
#include "py/sdk/connection.hpp"
#include "talk/data_block.hpp"
#include "talk/store.hpp"
#include "talk/update.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

namespace plovan::py {

// What the session thread and the request thread send the response thread: everything the hub
// sent, then the absent item (the end notice).
using Incoming = std::optional<net::WsResponse>;
// The handshake succeeded; sent on the finish channel before the session's outcome.
struct Opened {};
using Finish = std::variant<Opened, net::SessionOutcome>;
// Set by the request thread when the program closes the connection (None on the request queue,
// or the queue's get failing), before the absent item it sends; the response thread then knows
// why it stops without waiting for the session's outcome.
using ClosedByProgram = std::shared_ptr<std::atomic<bool>>;

// Module or plugin URN text -> a copy of its field records, in the hub's order. Data updates
// decode against it.
using ModuleFields = std::unordered_map<std::string, std::vector<talk::Field>, TextHash, std::equal_to<>>;

// Module and plugin descriptions the update handler keeps by default, and the memory they may take
// by default (their field records, texts included, as description_bytes counts it).
using net::kDefaultMaxModuleBytes;
using net::kDefaultMaxModules;

class ResponseThread {
 public:
  // `sink`: the native sink that is the data queue, or null. `limits`: the connection's settings
  // record, of which this thread keeps at most `max_modules` module and plugin descriptions, in at
  // most `max_module_bytes`: a description of a new one past
  // the count is not (descriptions of known ones replace theirs), nor one that does not fit in the
  // bytes (a known module's old description goes then as well); once that has happened data of a
  // module not kept is dropped instead of stopping the loop. `lines`: the connection's throttle for
  // lines the hub can cause per update (shared with the session; one of its own when null), flushed
  // before the quit notice.
  ResponseThread(ConnectionValue connection, std::shared_ptr<Sink> sink, const net::Limits& limits = {},
                 std::shared_ptr<diag::Throttle> lines = nullptr);
  ResponseThread(const ResponseThread&) = delete;
  ResponseThread& operator=(const ResponseThread&) = delete;
  // Closes the loop token's drives and delivery to this object (waiting for those in progress) and,
  // when run() stopped by an error before telling the sink, tells it now: its driver is then
  // detached before this object goes.
  ~ResponseThread();

  // The response loop, until the absent item, the end of every sender, the session's outcome or a
  // handler asking to stop; then, with a sink, tells it why the connection ended, and puts one None
  // into the response, module and data queues. It takes every item already waiting (never waiting
  // to fill a batch) and hands each run of consecutive data updates over with one GIL take; any
  // other item ends a run and is handled on its own. Items that arrived before the session ended
  // are served before its outcome, so nothing the hub sent before closing is lost. It never runs
  // the session's loop: the loop's owner hands data for a sink on itself (see net::LoopToken).
  void run(net::Receiver<Finish> finish, net::Receiver<Incoming> incoming, std::shared_ptr<net::LoopToken> token,
           const ClosedByProgram& closed);

  // Decides what of one received item reaches Python: binary updates through update_handler (data
  // updates through data_run_handler), command answers as a Response on the response queue. True
  // stops the response loop.
  bool response_handler(net::WsResponse item);

  // Handles one update; true asks the response loop to stop (a data update of a module the hub
  // never described). Takes the GIL only for the Python work; data stores decode before that.
  bool update_handler(talk::Update update, std::int64_t received_ns);

  // Handles a run of consecutive data updates, each as update_handler would, with one GIL take for
  // the whole run: every store is read without the GIL, then the (urn, dict) items are built and
  // put on the data queue in order. A native sink as data queue gets the decoded updates instead,
  // and the GIL is not taken for them. True asks the response loop to stop: a data update of a
  // module the hub never described ends the run; the updates before it are delivered, the ones
  // after dropped. `received` holds when each update's frame was read from the socket (steady
  // clock, ns); when it is empty, the sink is told the time of the call.
  bool data_run_handler(std::span<talk::DataBlock> run, std::span<const std::int64_t> received);

  // The native sink's driver (plovan_driver_v1): a reader thread that waits for data runs the
  // session's loop itself and hands the data updates on (net::LoopToken::drive), so that a lone
  // update wakes one thread, the one that reads it. The context is the connection's LoopToken.
  static int drive_entry(void* context, std::int64_t deadline_ns, int (*ready)(void*), void* arg);
  static void wake_entry(void* context);

 private:
  // At most this many items, and after the first at most this many bytes of frames, are taken
  // from the incoming channel at once.
  static constexpr size_t kBatchItems = 1024;
  static constexpr size_t kBatchBytes = size_t{1} << 20;
  // The data update that `item` carries, if it is one.
  static talk::DataBlock* data_of(Incoming& item);

  // The loop's owner (the session thread or a reader that drives), after a socket read, holding
  // the right to hand on (net::LoopToken::deliver): hands the data for the sink at the front of the
  // incoming channel to it, leaving anything else, and what came after it, to this thread.
  void deliver_owned();
  // Ends the owner's delivery and the drives (waiting for those in progress); once is enough.
  void unplug();
  // Whether the loop's owner may hand `item` on itself: data of a module whose description is here
  // (or dropped past the module limits), for a sink. Anything else is this thread's.
  bool owner_may_deliver(const Incoming& item) const;
  // Hands a run of data updates (all of `items`) to data_run_handler; true: stop the response loop.
  bool deliver_items(std::span<Incoming> items);

  // Takes the run of data updates at `i` of `items` to data_run_handler; returns the index after it.
  size_t deliver_data(std::vector<Incoming>& items, size_t i, bool& stop);

  bool on_response(talk::Response r);
  bool on_module(talk::ModuleUpdate u);
  bool on_metadata(talk::MetadataUpdate m);
  bool on_plugin(talk::PluginUpdate p);
  bool may_keep(std::string_view urn, size_t bytes);
  void keep(std::string urn, const std::vector<talk::Field>& fields, size_t bytes);
  // The memory of an item put on the module or metadata queue, told to a sink first.
  void tell_sink_described(size_t bytes);
  void rebuild_strings();
  void log_connection_event(const char* event, const std::string& reason);
  void tell_sink_the_end(net::Receiver<Finish>& finish, std::optional<net::SessionOutcome> outcome, bool finish_gone,
                         const ClosedByProgram& closed);
  void inform_python_of_quit();

  ConnectionValue connection_;
  std::shared_ptr<Sink> sink_;
  std::shared_ptr<diag::Throttle> lines_;
  ModuleFields fields_;
  // The Python str of every kept field's URN.
  FieldStrings strings_;

  // What is kept from one run of data updates to the next: the data queue's way in, the Python
  // str of each module URN, and storage reused by every run. Made and dropped with the GIL or
  // without it (its references are Refs).
  struct DataState {
    std::optional<QueuePort> data_queue;  // made by the first run that puts something
    // A native sink as data queue gets the decoded updates without the GIL, and the count of data
    // stores that could not be read.
    std::optional<SinkPort> sink;
    // The module URN of the data update that stopped the loop (a module the hub never described).
    std::string unknown_module;
    size_t max_modules = kDefaultMaxModules;
    size_t max_module_bytes = kDefaultMaxModuleBytes;
    size_t kept_bytes = 0;  // of the kept descriptions
    bool module_limit_hit = false;  // a description was not kept (either limit)
    bool count_limit_said = false;
    bool bytes_limit_said = false;
    // The field string cache is rebuilt from the kept descriptions when it grows past this many
    // strings or bytes (field names of replaced descriptions would otherwise stay in it).
    size_t strings_limit = kDefaultMaxModules;
    size_t strings_bytes = 0;
    size_t strings_bytes_limit = kDefaultMaxModuleBytes;
    FieldStrings module_keys;
    std::vector<talk::StoreLayout> layouts;
    struct Decoded {
      const std::vector<talk::Field>* fields = nullptr;
      bool ok = false;
    };
    std::vector<Decoded> decoded;
    std::vector<Ref> items;
  };
  DataState data_;

  std::shared_ptr<net::LoopToken> token_;
  net::Receiver<Incoming>* incoming_ = nullptr;            // during run()
  net::EitherReady<Incoming, Finish>* ready_ = nullptr;     // during run()
  // Storage of one batch of received items, reused (this thread's, and the owner's). Both are used
  // only with the right to hand on (LoopToken::delivering), as is everything the handlers touch.
  std::vector<Incoming> batch_;
  std::vector<Incoming> owned_;
  // Items the owner took but could not hand on (its delivery failed): served before the channel.
  std::vector<Incoming> pending_;
  std::atomic<bool> has_pending_{false};
  std::vector<talk::DataBlock> run_;
  std::vector<std::int64_t> times_;
};

}  // namespace plovan::py
