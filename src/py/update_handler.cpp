/*
 * Routes each hub update to a handler that turns it into a Python value and puts it on one of the
 * connection's queues. Module and plugin updates store their field lists in `fields`, and module
 * updates also cache a Python string per field URN in `strings`. A later data update looks up its
 * module's list to decode its datastore, so a module must be described before its data arrives.
 * Only a data update for an undescribed module returns true. Other failures print a line and
 * return false, so the loop keeps going.
 */
#include "py/update_handler.hpp"

#include "net/diag.hpp"
#include "py/console.hpp"
#include "py/hub_values.hpp"
#include "py/queues.hpp"
#include "py/response.hpp"
#include "talk/debug.hpp"

namespace plovan::py {
namespace {

constexpr const char* kUnknownModule = "Could not find field ";
constexpr const char* kUndecodableStore = "Failed to decode datastore message. ";
constexpr const char* kUnconvertibleStore = "We couldn't make a python annotated datastore for ";
constexpr const char* kNoDeviceUrn = "Could not derive the device URN of plugin ";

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
          // Devices carry no subscriptions: each device name maps to an empty list.
          for (std::string& device : body.devices) subs.set(std::move(device), {});
          out.subs = std::move(subs);
        } else if constexpr (std::is_same_v<B, RB::ListMetadata>) {
          SubscriptionValue all;
          // Every metadata URN goes into one SubscriptionValue, which is stored under the empty
          // key below.
          for (const talk::MetadataSubscription& m : body.subscriptions) all.field_urns.emplace_back(m.urn.text());
          SubsMap subs;
          subs.set("", {std::move(all)});
          out.subs = std::move(subs);
        } else if constexpr (std::is_same_v<B, RB::Reason>) {
          // Bodies of other kinds leave urn, subs and failure_reason at their defaults.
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
  // Whatever object_or_none returns is queued, so each call puts exactly one item on the queue.
  Ref obj = object_or_none([&] { return make_instance<T>(std::move(value)); });
  put(queue, obj.get());
}

bool on_response(talk::Response r, const ConnectionValue& c) {
  Gil gil;
  put_value(c.response_queue.get(), response_value(std::move(r)));
  return false;
}

bool on_module(talk::ModuleUpdate u, const ConnectionValue& c, ModuleFields& fields, FieldStrings& strings) {
  Gil gil;
  for (talk::Module& m : u.modules) {
    std::string urn(m.urn.text());
    // insert_or_assign replaces the field list of a module that is described again, so later data
    // updates decode against the newest description.
    fields.insert_or_assign(urn, m.fields);
    for (const talk::Field& f : m.fields) {
      Ref text = object_or_none([&] { return new_str(f.urn.text()); });
      // The cached strings are keyed by field URN text and handed to from_annotated_datastore for
      // data updates. A field URN shared by two modules keeps only the newer object.
      strings.insert_or_assign(std::string(f.urn.text()), std::move(text));
    }
    put_value(c.module_queue.get(), ModuleValue{std::move(urn), std::string(u.urn.text()), m.rate_us, field_values(m.fields)});
  }
  // A module update may carry metadata too, and it is queued only after all of the modules.
  if (u.metadata) {
    for (talk::MetadataUpdate& m : *u.metadata) put_value(c.metadata_queue.get(), metadata_value(std::move(m)));
  }
  return false;
}

bool on_metadata(talk::MetadataUpdate m, const ConnectionValue& c) {
  Gil gil;
  put_value(c.metadata_queue.get(), metadata_value(std::move(m)));
  return false;
}

bool on_plugin(talk::PluginUpdate p, const ConnectionValue& c, ModuleFields& fields) {
  auto device = p.urn.device_urn();
  if (!device) {
    // The hub sent a plugin URN that names no device this system can address.
    diag::err_line(kNoDeviceUrn + debug::to_string(p.urn.text()) + ": " + device.error().message);
    // The plugin's fields are not recorded, so its data updates will later hit the unknown-module
    // branch and stop the loop.
    return false;
  }
  Gil gil;
  std::string urn(p.urn.text());
  fields.insert_or_assign(urn, p.fields);
  put_value(c.module_queue.get(), PluginValue{std::move(urn), std::move(p.config), field_values(p.fields),
                                              std::string(device->text())});
  return false;
}

bool on_data(talk::DataUpdate d, const ConnectionValue& c, ModuleFields& fields, FieldStrings& strings) {
  std::string_view urn = d.urn.text();
  auto entry = fields.find(urn);
  // Lists the known module URNs in the error line, then returns true so the response loop stops.
  if (entry == fields.end()) {
    std::vector<std::string_view> known;
    known.reserve(fields.size());
    for (const auto& kv : fields) known.push_back(kv.first);
    std::string keys;
    debug::write_sequence(keys, known.begin(), known.end());
    diag::err_line(kUnknownModule + std::string(urn) + " in " + keys);
    return true;
  }
  // Decoding needs only the cached field list, so it runs before the GIL is taken.
  auto store = talk::AnnotatedDataStore::deserialize(d.msg, entry->second);
  if (!store) {
    diag::err_line(kUndecodableStore + debug::to_string(store.error()));
    // A malformed message drops only this update.
    return false;
  }
  Gil gil;
  try {
    Ref dict = from_annotated_datastore(strings, std::move(store.value()));
    Ref key = new_str(urn);
    // Each data item is a 2-tuple of (module URN, decoded dict).
    Ref item = check(PyTuple_Pack(2, key.get(), dict.get()));
    put(c.data_queue.get(), item.get());
  } catch (const PyErrSet&) {
    std::string error = take_error_text();
    print_stderr(kUnconvertibleStore + ("\"" + std::string(urn) + "\": ") + error);
  }
  return false;
}

}  // namespace

bool update_handler(talk::Update update, const ConnectionValue& connection, ModuleFields& fields,
                    FieldStrings& strings) {
  return std::visit(
      [&](auto& body) {
        using B = std::decay_t<decltype(body)>;
        using UB = talk::UpdateBody;
        if constexpr (std::is_same_v<B, UB::Response>) {
          return on_response(std::move(body.response), connection);
        } else if constexpr (std::is_same_v<B, UB::Module>) {
          return on_module(std::move(body.update), connection, fields, strings);
        } else if constexpr (std::is_same_v<B, UB::Metadata>) {
          return on_metadata(std::move(body.update), connection);
        } else if constexpr (std::is_same_v<B, UB::Data>) {
          return on_data(std::move(body.update), connection, fields, strings);
        } else {
          // The else branch catches every remaining body kind and treats it as a plugin update.
          return on_plugin(std::move(body.update), connection, fields);
        }
      },
      update.body.value);
}

}  // namespace plovan::py
