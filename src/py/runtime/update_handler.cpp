// The response thread's handling of updates: module and plugin descriptions, metadata and data.
#include "py/runtime/response_thread.hpp"

#include "base/debug.hpp"
#include "base/diag.hpp"
#include "py/bind/console.hpp"
#include "py/runtime/queues.hpp"
#include "py/sdk/hub_values.hpp"
#include "py/sdk/response.hpp"

#include <algorithm>
#include <chrono>

namespace plovan::py {
namespace {

constexpr const char* kUnknownModule = "Could not find field ";
constexpr const char* kUndecodableStore = "Failed to decode datastore message. ";
constexpr const char* kUnconvertibleStore = "We couldn't make a python annotated datastore for ";
constexpr const char* kNoDeviceUrn = "Could not derive the device URN of plugin ";
constexpr const char* kModuleLimit = "The hub described more than ";
constexpr const char* kModuleLimitAfter =
    " modules: descriptions of new ones are not kept, and data of modules not kept is dropped";
constexpr const char* kModuleBytesLimit = "The hub's module descriptions take more than ";
constexpr const char* kModuleBytesLimitAfter =
    " bytes: descriptions that do not fit are not kept, and data of modules not kept is dropped";

// What a kept description costs besides its texts: the map's entry and the vector, and each field
// record; what a Python object costs besides its texts (an item on a queue, a Field of its list).
constexpr size_t kEntryCost = 128;
constexpr size_t kObjectCost = 128;

// The memory the field records of a description take, as the limit of descriptions counts it,
// with the field strings cached for them (a Python str and its key: twice the URN and the costs).
size_t description_bytes(std::string_view urn, const std::vector<talk::Field>& fields) {
  size_t bytes = kEntryCost + urn.size();
  for (const talk::Field& f : fields) {
    bytes += sizeof(talk::Field) + 3 * f.urn.text().size() + f.name.size() + f.units.size() + kEntryCost + kObjectCost;
    if (const auto* tensor = std::get_if<talk::TransportType::Tensor>(&f.transport.value)) {
      bytes += tensor->dims.size() * sizeof(std::uint64_t);
    }
  }
  return bytes;
}

// The memory of the Python items made of a description's fields and of a metadata message.
size_t item_bytes(const std::vector<FieldValue>& fields) {
  size_t bytes = kObjectCost;
  for (const FieldValue& f : fields) bytes += kObjectCost + f.urn.size() + f.name.size() + f.units.size() + f.dtype.size();
  return bytes;
}
size_t item_bytes(const ModuleValue& m) { return item_bytes(m.fields) + m.urn.size() + m.device_urn.size(); }
size_t item_bytes(const PluginValue& p) {
  return item_bytes(p.fields) + p.urn.size() + p.config.size() + p.device_urn.size();
}
size_t item_bytes(const MetadataValue& m) { return kObjectCost + m.urn.size() + m.mime_type.size() + m.msg.size(); }

// The Response a hub response becomes: urn, failure_reason and subs by the body's kind.
ResponseValue response_value(talk::Response r) {
  ResponseValue out;
  out.request_id = std::move(r.request_id);
  out.success = r.status;
  std::visit(
      [&](auto& body) {
        using B = std::decay_t<decltype(body)>;
        using RB = talk::ResponseBody;
        if constexpr (std::is_same_v<B, RB::Urn>) {
          out.urn = std::move(body.urn.value);
        } else if constexpr (std::is_same_v<B, RB::ListSubscriptions>) {
          SubsMap subs;
          for (const auto& [key, list] : body.subscriptions) {
            std::vector<SubscriptionValue> values;
            values.reserve(list.size());
            for (const talk::Subscription& s : list) values.push_back(subscription_value(s));
            subs.set(key, std::move(values));
          }
          out.subs = std::move(subs);
        } else if constexpr (std::is_same_v<B, RB::ListDevices>) {
          SubsMap subs;
          for (std::string& device : body.devices) subs.set(std::move(device), {});
          out.subs = std::move(subs);
        } else if constexpr (std::is_same_v<B, RB::ListMetadata>) {
          SubscriptionValue all;
          for (const talk::MetadataSubscription& m : body.subscriptions) all.field_urns.emplace_back(m.urn.text());
          SubsMap subs;
          subs.set("", {std::move(all)});
          out.subs = std::move(subs);
        } else if constexpr (std::is_same_v<B, RB::Reason>) {
          out.failure_reason = std::move(body.text);
        }
      },
      r.body.value);
  return out;
}

MetadataValue metadata_value(talk::MetadataUpdate m) {
  return {std::string(m.urn.text()), std::string(m.mime_type.text()), std::move(m.msg)};
}

template <class T>
void put_value(PyObject* queue, T value) {
  Ref obj = object_or_none([&] { return make_instance<T>(std::move(value)); });
  put(queue, obj.get());
}

std::int64_t steady_now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The module's field records, or none after printing the unknown-module line.
const std::vector<talk::Field>* module_fields(std::string_view urn, const ModuleFields& fields) {
  auto entry = fields.find(urn);
  if (entry != fields.end()) return &entry->second;
  std::vector<std::string_view> known;
  known.reserve(fields.size());
  for (const auto& kv : fields) known.push_back(kv.first);
  std::string keys;
  debug::write_sequence(keys, known.begin(), known.end());
  diag::err_line(kUnknownModule + std::string(urn) + " in " + keys);
  return nullptr;
}

// The Python str of a module URN, made once per module. GIL held.
PyObject* module_key(std::string_view urn, FieldStrings& keys) {
  auto it = keys.find(urn);
  if (it == keys.end()) it = keys.emplace(std::string(urn), new_str(urn)).first;
  return it->second.get();
}

}  // namespace


// Whether the description of `urn`, of `bytes`, may be kept: a known module's while the bytes allow
// its new one, a new one's while fewer than the limit are kept and the bytes allow it. One that may
// not is counted, and the first of each limit is reported; a known module's old description goes.
bool ResponseThread::may_keep(std::string_view urn, size_t bytes) {
  auto kept = fields_.find(urn);
  const size_t old = kept == fields_.end() ? 0 : description_bytes(urn, kept->second);
  if (kept == fields_.end() && fields_.size() >= data_.max_modules) {
    if (!data_.count_limit_said) {
      data_.count_limit_said = true;
      diag::err_line(kModuleLimit + std::to_string(data_.max_modules) + kModuleLimitAfter);
    }
  } else if (data_.kept_bytes - old + bytes > data_.max_module_bytes) {
    if (!data_.bytes_limit_said) {
      data_.bytes_limit_said = true;
      diag::err_line(kModuleBytesLimit + std::to_string(data_.max_module_bytes) + kModuleBytesLimitAfter);
    }
    if (kept != fields_.end()) {
      data_.kept_bytes -= old;
      fields_.erase(kept);  // data of the module no longer decodes against it
    }
  } else {
    return true;
  }
  data_.module_limit_hit = true;
  if (data_.sink) data_.sink->sink().lost(PLOVAN_LOST_MODULE_LIMIT);
  return false;
}

// Keeps a description that may_keep allowed. GIL held (the field strings are made here).
void ResponseThread::keep(std::string urn, const std::vector<talk::Field>& fields, size_t bytes) {
  auto kept = fields_.find(urn);
  if (kept != fields_.end()) data_.kept_bytes -= description_bytes(urn, kept->second);
  data_.kept_bytes += bytes;
  fields_.insert_or_assign(std::move(urn), fields);
}

void ResponseThread::tell_sink_described(size_t bytes) {
  if (data_.sink) data_.sink->sink().described(bytes);
}

// The field strings of every kept description, made again: drops those of replaced descriptions.
// GIL held.
void ResponseThread::rebuild_strings() {
  strings_.clear();
  data_.strings_bytes = 0;
  for (const auto& [urn, list] : fields_) {
    for (const talk::Field& f : list) {
      if (strings_.find(f.urn.text()) != strings_.end()) continue;
      Ref text = object_or_none([&] { return new_str(f.urn.text()); });
      strings_.emplace(std::string(f.urn.text()), std::move(text));
      data_.strings_bytes += kEntryCost + 2 * f.urn.text().size();
    }
  }
  data_.strings_limit = std::max(kDefaultMaxModules, 2 * strings_.size());
  data_.strings_bytes_limit = std::max(std::max(kDefaultMaxModuleBytes, data_.max_module_bytes), 2 * data_.strings_bytes);
}

bool ResponseThread::on_response(talk::Response r) {
  Gil gil;
  put_value(connection_.response_queue.get(), response_value(std::move(r)));
  return false;
}

bool ResponseThread::on_module(talk::ModuleUpdate u) {
  Gil gil;
  for (talk::Module& m : u.modules) {
    std::string urn(m.urn.text());
    const size_t bytes = description_bytes(urn, m.fields);
    if (may_keep(urn, bytes)) {
      keep(urn, m.fields, bytes);
      // The field strings are the dicts' keys of data updates for Python; a sink takes the data
      // without them.
      for (const talk::Field& f : data_.sink ? std::span<const talk::Field>() : std::span<const talk::Field>(m.fields)) {
        Ref text = object_or_none([&] { return new_str(f.urn.text()); });
        auto [entry, added] = strings_.insert_or_assign(std::string(f.urn.text()), std::move(text));
        if (added) data_.strings_bytes += kEntryCost + 2 * f.urn.text().size();
      }
      if (strings_.size() > data_.strings_limit || data_.strings_bytes > data_.strings_bytes_limit) rebuild_strings();
    }
    ModuleValue value{std::move(urn), std::string(u.urn.text()), m.rate_us, field_values(m.fields)};
    tell_sink_described(item_bytes(value));
    put_value(connection_.module_queue.get(), std::move(value));
  }
  if (u.metadata) {
    for (talk::MetadataUpdate& m : *u.metadata) {
      MetadataValue value = metadata_value(std::move(m));
      tell_sink_described(item_bytes(value));
      put_value(connection_.metadata_queue.get(), std::move(value));
    }
  }
  return false;
}

bool ResponseThread::on_metadata(talk::MetadataUpdate m) {
  Gil gil;
  MetadataValue value = metadata_value(std::move(m));
  tell_sink_described(item_bytes(value));
  put_value(connection_.metadata_queue.get(), std::move(value));
  return false;
}

bool ResponseThread::on_plugin(talk::PluginUpdate p) {
  auto device = p.urn.device_urn();
  if (!device) {
    // The hub sent a plugin URN that names no device this system can address.
    lines_->line(diag::Stream::Err, kNoDeviceUrn + debug::to_string(p.urn.text()) + ": " + device.error().message);
    return false;
  }
  Gil gil;
  std::string urn(p.urn.text());
  const size_t bytes = description_bytes(urn, p.fields);
  if (may_keep(urn, bytes)) keep(urn, p.fields, bytes);
  PluginValue value{std::move(urn), std::move(p.config), field_values(p.fields), std::string(device->text())};
  tell_sink_described(item_bytes(value));
  put_value(connection_.module_queue.get(), std::move(value));
  return false;
}


bool ResponseThread::update_handler(talk::Update update, std::int64_t received_ns) {
  return std::visit(
      [&](auto& body) {
        using B = std::decay_t<decltype(body)>;
        using UB = talk::UpdateBody;
        if constexpr (std::is_same_v<B, UB::Response>) {
          return on_response(std::move(body.response));
        } else if constexpr (std::is_same_v<B, UB::Module>) {
          return on_module(std::move(body.update));
        } else if constexpr (std::is_same_v<B, UB::Metadata>) {
          return on_metadata(std::move(body.update));
        } else if constexpr (std::is_same_v<B, UB::Data>) {
          talk::DataBlock block = talk::DataBlock::from_store(body.update.msg);
          block.urn = std::move(body.update.urn);
          return data_run_handler(std::span<talk::DataBlock>(&block, 1), std::span<const std::int64_t>(&received_ns, 1));
        } else {
          return on_plugin(std::move(body.update));
        }
      },
      update.body.value);
}

bool ResponseThread::data_run_handler(std::span<talk::DataBlock> run, std::span<const std::int64_t> received) {
  // Without the GIL: find each update's module and read its store in place.
  if (data_.layouts.size() < run.size()) data_.layouts.resize(run.size());
  data_.decoded.assign(run.size(), {});
  size_t end = 0;
  bool stop = false;
  for (; end < run.size(); ++end) {
    const talk::DataBlock& d = run[end];
    if (data_.module_limit_hit && fields_.find(d.urn.text()) == fields_.end()) {
      // Perhaps a module whose description was not kept: dropped, counted with them.
      data_.decoded[end] = {};
      if (data_.sink) data_.sink->sink().lost(PLOVAN_LOST_MODULE_LIMIT);
      continue;
    }
    const std::vector<talk::Field>* f = module_fields(d.urn.text(), fields_);
    if (f == nullptr) {
      data_.unknown_module = std::string(d.urn.text());
      stop = true;
      break;
    }
    auto& decoded = data_.decoded[end];
    decoded.fields = f;
    decoded.ok = data_.layouts[end].read(d.store, f->size());
    if (!decoded.ok) {
      lines_->line(diag::Stream::Err, kUndecodableStore + debug::to_string(data_.layouts[end].error()));
      if (data_.sink) data_.sink->sink().lost(PLOVAN_LOST_BAD_STORE);
    }
  }
  if (end == 0) return stop;

  if (data_.sink) {
    const std::int64_t now = received.size() == run.size() ? 0 : steady_now_ns();
    for (size_t i = 0; i < end; ++i) {
      if (data_.decoded[i].ok) {
        data_.sink->add(run[i], *data_.decoded[i].fields, data_.layouts[i], received.size() == run.size() ? received[i] : now);
      }
    }
    data_.sink->flush();
    return stop;
  }

  // One GIL take: build every item, then put them all.
  Gil gil;
  if (!data_.data_queue) data_.data_queue.emplace(connection_.data_queue.get());
  for (size_t i = 0; i < end; ++i) {
    if (!data_.decoded[i].ok) continue;
    const talk::DataBlock& d = run[i];
    try {
      Ref dict = store_dict(strings_, *data_.decoded[i].fields, d, data_.layouts[i]);
      PyObject* key = module_key(d.urn.text(), data_.module_keys);
      data_.items.push_back(check(PyTuple_Pack(2, key, dict.get())));
    } catch (const PyErrSet&) {
      std::string error = take_error_text();
      std::string line = kUnconvertibleStore + ("\"" + std::string(d.urn.text()) + "\": ") + error;
      if (lines_->admit(diag::Stream::Err, line)) print_stderr(line);
    }
  }
  data_.data_queue->put_all(data_.items);
  data_.items.clear();
  return stop;
}

}  // namespace plovan::py
