/*
 * Recognises a native data sink that a queue's type offers as a versioned capsule table, opens it,
 * and wraps the handle so runtime threads can report open, loss and end under one mutex; the first
 * ended() latches, and later events are dropped. SinkPort gathers decoded data updates into reused
 * flat vectors, linking updates to columns and columns to items by index while adding. Only flush
 * turns those indices into pointers, because the vectors may reallocate as they grow; it then
 * hands everything over in one append and clears the storage.
 */
#include "py/runtime/sink_port.hpp"

#include "py/bind/boundary.hpp"
#include "stream/sink_settings.hpp"

#include <cstddef>
#include <cstring>

namespace plovan::py {

std::shared_ptr<Sink> Sink::find(PyObject* queue) {
  if (queue == nullptr) return nullptr;
  Ref table = Ref::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(queue)), PLOVAN_DATA_SINK_ATTR));
  if (!table) {
    PyErr_Clear();
    return nullptr;
  }
  // A capsule under any other name is not a sink: null is returned, and no error is set.
  if (!PyCapsule_IsValid(table.get(), PLOVAN_DATA_SINK_CAPSULE)) return nullptr;
  const auto* api = static_cast<const plovan_data_sink_v3*>(PyCapsule_GetPointer(table.get(), PLOVAN_DATA_SINK_CAPSULE));
  // A table made before the optional entries (drive) ends at release.
  constexpr size_t kFirstSize = offsetof(plovan_data_sink_v3, drive);
  // Only version 3 is accepted, and the table must reach at least the offset of drive, so tables
  // without the optional entries still work; the clear drops any error that the pointer lookup
  // set.
  if (api == nullptr || api->version != 3 || api->size < kFirstSize) {
    PyErr_Clear();
    return nullptr;
  }
  void* handle = api->open(queue);
  if (handle == nullptr) {
    // The sink's own Python error is raised when it set one; otherwise a generic RuntimeError is
    // raised.
    if (PyErr_Occurred()) raise_current();
    raise(PyExc_RuntimeError, "the data queue's sink could not be opened");
  }
  return std::shared_ptr<Sink>(new Sink(api, handle));
}

// The sink hears an end whatever happened: a runtime thread that stopped by an error never told it.
Sink::~Sink() {
  // This does nothing when ended() already ran, because the latch makes the first end the only one
  // the sink hears.
  end_by_fault();
  api_->release(handle_);
}

void Sink::end_by_fault() { ended(PLOVAN_END_INTERNAL, "the connection's runtime stopped by an error"); }

net::Limits Sink::limits() const {
  plovan_sink_settings_v3 settings = stream::settings_to_fill();
  api_->settings(handle_, &settings);
  return stream::read_settings(settings);
}

void Sink::opened() {
  std::lock_guard lock(mutex_);
  if (!ended_) api_->opened(handle_);
}

void Sink::lost(plovan_loss_kind kind, std::uint64_t count) {
  std::lock_guard lock(mutex_);
  if (!ended_) api_->lost(handle_, kind, count);
}

void Sink::ended(plovan_end_kind kind, std::string_view reason) {
  std::lock_guard lock(mutex_);
  if (ended_) return;
  ended_ = true;
  api_->ended(handle_, kind, reason.data(), reason.size());
}

void Sink::append(const plovan_update_v2* updates, size_t n) { api_->append(handle_, updates, n); }

// Whether the sink's table has the optional entry `member` (and it is set).
#define PLOVAN_SINK_HAS(api, member) \
  ((api)->size >= offsetof(plovan_data_sink_v3, member) + sizeof((api)->member) && (api)->member != nullptr)

// An optional entry is called only when the table is long enough to hold it and the entry is
// non-null.
void Sink::described(std::uint64_t bytes) {
  if (PLOVAN_SINK_HAS(api_, described)) api_->described(handle_, bytes);
}

bool Sink::drivable() const { return api_->size >= offsetof(plovan_data_sink_v3, drive) + sizeof(api_->drive) && api_->drive; }

void Sink::drive(const plovan_driver_v1& driver) {
  if (drivable()) api_->drive(handle_, &driver);
}

void SinkPort::add(const talk::DataBlock& data, const std::vector<talk::Field>& fields,
                   const talk::StoreLayout& layout, std::int64_t received_ns) {
  using Kind = talk::StoreLayout::Column::Kind;
  const uint8_t* base = data.store.data();
  const std::string_view urn = data.urn.text();
  plovan_update_v2& u = updates_.emplace_back();
  u.received_ns = received_ns;
  u.module_urn = urn.data();
  u.module_urn_size = urn.size();
  u.timestamps = base + layout.timestamps.offset;
  u.n_samples = layout.timestamps.count;
  u.n_columns = layout.columns.size();
  // This is the index in columns_ where this update's columns start; flush turns it into a
  // pointer.
  first_column_.push_back(columns_.size());
  for (size_t i = 0; i < layout.columns.size(); ++i) {
    const talk::StoreLayout::Column& c = layout.columns[i];
    const std::string_view field = fields[i].urn.text();
    plovan_column_v1& out = columns_.emplace_back();
    out.field_urn = field.data();
    out.field_urn_size = field.size();
    // Any kind that is neither Number nor Tensor is passed as bytes.
    out.kind = c.kind == Kind::Number ? PLOVAN_COLUMN_NUMBER : c.kind == Kind::Tensor ? PLOVAN_COLUMN_TENSOR : PLOVAN_COLUMN_BYTES;
    if (c.kind == Kind::Bytes) {
      // An index is pushed for every column, bytes or not, so first_item_[i] stays parallel with
      // columns_[i]. Example: a Number column then a Bytes column with two items gives first_item_
      // = [0, 0] and two items.
      first_item_.push_back(items_.size());
      for (size_t k = c.items_begin; k < c.items_end; ++k) {
        // The items point into the block's store rather than copying it, so the store must stay
        // alive until flush.
        items_.push_back({base + layout.items[k].offset, layout.items[k].size});
      }
      out.n_items = c.items_end - c.items_begin;
      continue;
    }
    first_item_.push_back(items_.size());
    out.value_type = c.values.type;
    out.values = base + c.values.offset;
    out.n_values = c.values.count;
    if (c.kind == Kind::Tensor) {
      out.rank = static_cast<uint32_t>(c.rank);
      out.dims = c.dims.data();
    }
  }
}

void SinkPort::flush() {
  for (size_t i = 0; i < updates_.size(); ++i) {
    updates_[i].columns = columns_.data() + first_column_[i];
    // An update with no columns gets null instead of a pointer into another update's columns.
    if (updates_[i].n_columns == 0) updates_[i].columns = nullptr;
  }
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i].kind == PLOVAN_COLUMN_BYTES) columns_[i].items = items_.data() + first_item_[i];
  }
  // An empty batch makes no append call; the storage is cleared either way.
  if (!updates_.empty()) sink_->append(updates_.data(), updates_.size());
  discard();
}

void SinkPort::discard() {
  updates_.clear();
  first_column_.clear();
  columns_.clear();
  first_item_.clear();
  items_.clear();
}

}  // namespace plovan::py
