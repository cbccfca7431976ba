#pragma once
// A native sink passed as the data queue (see stream/data_sink.h): recognised once with the GIL,
// then handed every decoded data update without it, no Python object per update.
#include "py/ref.hpp"
#include "stream/data_sink.h"
#include "talk/data_block.hpp"
#include "talk/store.hpp"

#include <memory>
#include <vector>

namespace plovan::py {

class SinkPort {
 public:
  // GIL held: the sink that `queue` is, or null when it is any other object. An object whose type
  // offers a sink table of another version is not a sink here (it gets put() as any queue does).
  static std::unique_ptr<SinkPort> find(PyObject* queue);
  ~SinkPort();
  SinkPort(const SinkPort&) = delete;
  SinkPort& operator=(const SinkPort&) = delete;

  // No GIL: adds one update read in place (`layout`, read from data.store against `fields`).
  void add(const talk::DataBlock& data, const std::vector<talk::Field>& fields, const talk::StoreLayout& layout);
  // No GIL: hands the updates added since the last flush to the sink, oldest first.
  void flush();

 private:
  SinkPort(const plovan_data_sink_v1* api, void* handle) : api_(api), handle_(handle) {}
  const plovan_data_sink_v1* api_;
  void* handle_;
  // Storage reused by every flush; updates refer to columns and columns to items by index until
  // flush sets the pointers.
  std::vector<plovan_update_v1> updates_;
  std::vector<size_t> first_column_;
  std::vector<plovan_column_v1> columns_;
  std::vector<size_t> first_item_;
  std::vector<plovan_item_v1> items_;
};

}  // namespace plovan::py
