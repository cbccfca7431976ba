#pragma once
// A native sink passed as the data queue (see stream/data_sink.h): recognised once with the GIL in
// connect_websocket, then told how the connection opens and ends and what was lost, and handed
// every decoded data update, all without the GIL and without a Python object per update.
#include "net/limits.hpp"
#include "py/bind/ref.hpp"
#include "stream/data_sink.h"
#include "talk/data_block.hpp"
#include "talk/store.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

namespace plovan::py {

// The sink's handle, shared by the runtime's threads; given back (release) when the last of them
// drops it. Events after `ended` are dropped, so the sink sees nothing but release after it.
class Sink {
 public:
  // GIL held: the sink that `queue` is, or null when it is any other object. An object whose type
  // offers a sink table of another version is not a sink here (it gets put() as any queue does).
  // Raises (throws) the sink's own error when it refuses to open.
  static std::shared_ptr<Sink> find(PyObject* queue);
  ~Sink();
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  // GIL held, right after find: the connection's settings record, asked of the sink once.
  net::Limits limits() const;
  // No GIL: the memory of the next Module, Plugin or Metadata item put on its queue.
  void described(std::uint64_t bytes);
  // No GIL, any thread.
  void opened();
  void lost(plovan_loss_kind kind, std::uint64_t count = 1);
  void ended(plovan_end_kind kind, std::string_view reason);
  // Ends it as internal (the runtime stopped by an error), unless it has ended.
  void end_by_fault();
  void append(const plovan_update_v2* updates, size_t n);
  // Whether the sink takes a driver (its table has the entry), and gives it one: the response
  // thread's, before any append.
  bool drivable() const;
  void drive(const plovan_driver_v1& driver);

 private:
  Sink(const plovan_data_sink_v3* api, void* handle) : api_(api), handle_(handle) {}
  const plovan_data_sink_v3* api_;
  void* handle_;
  std::mutex mutex_;  // orders opened, lost and ended (rare events) across threads
  bool ended_ = false;
};

// The response thread's way of handing a run of data updates to a sink.
class SinkPort {
 public:
  explicit SinkPort(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}
  Sink& sink() { return *sink_; }

  // No GIL: adds one update read in place (`layout`, read from data.store against `fields`),
  // whose frame was read from the socket at `received_ns` (CLOCK_MONOTONIC).
  void add(const talk::DataBlock& data, const std::vector<talk::Field>& fields, const talk::StoreLayout& layout,
           std::int64_t received_ns);
  // No GIL: hands the updates added since the last flush to the sink, oldest first.
  void flush();
  // No GIL: forgets the updates added since the last flush (their delivery failed).
  void discard();

 private:
  std::shared_ptr<Sink> sink_;
  // Storage reused by every flush; updates refer to columns and columns to items by index until
  // flush sets the pointers.
  std::vector<plovan_update_v2> updates_;
  std::vector<size_t> first_column_;
  std::vector<plovan_column_v1> columns_;
  std::vector<size_t> first_item_;
  std::vector<plovan_item_v1> items_;
};

}  // namespace plovan::py
