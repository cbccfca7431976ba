#include "py/runtime.hpp"

#include "base/forced_unwind.hpp"
#include "net/report.hpp"
#include "py/client_message.hpp"
#include "py/command_results.hpp"
#include "py/queues.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

namespace plovan::py {
namespace {

using Outgoing = std::optional<net::WsMessage>;
using Incoming = std::optional<net::WsResponse>;
// The handshake succeeded; sent on the finish channel before the session's outcome.
struct Opened {};
using Finish = std::variant<Opened, net::SessionOutcome>;

constexpr std::string_view kRequestThread = "request";
constexpr std::string_view kSessionThread = "session";
constexpr std::string_view kResponseThread = "response";
constexpr const char* kSpawnFailed = "failed to spawn thread";

// The top of every thread of the runtime: nothing escapes it. The unwind with which the
// interpreter ends a thread at exit passes through; once the interpreter is exiting the thread
// ends quietly; anything else is reported in one line and ends the thread.
template <class F>
PLOVAN_CATCHES_FORCED_UNWIND void thread_top(std::string_view name, F&& body) {
  net::report::name_this_thread(name);
  try {
    body();
  } catch (plovan::ForcedUnwind&) {
    throw;
  } catch (const InterpreterExiting&) {
  } catch (const std::exception& e) {
    net::report::thread_failed(name, e.what());
  } catch (...) {
    plovan::end_thread_on_forced_unwind();
    net::report::thread_failed(name, net::report::kUnknownError);
  }
}

template <class F>
void spawn(F&& body) {
  try {
    std::thread(std::forward<F>(body)).detach();
  } catch (const std::system_error&) {
    throw Fatal(kSpawnFailed);
  }
}

PyObject* get_name() {
  static PyObject* name = PyUnicode_InternFromString("get");  // kept for the process
  return name;
}

// The request pump: takes objects from the request queue until None, sends a copy of every
// ClientMessage's content on the outgoing channel and ignores everything else.
void request_pump(const ConnectionValue& connection, net::Sender<Incoming> incoming, net::Sender<Outgoing> outgoing) {
  for (;;) {
    {
      Gil gil;
      Ref item = Ref::steal(guarded([&] {
        return PyObject_CallMethodObjArgs(connection.request_queue.get(), get_name(), nullptr);
      }));
      if (!item) {
        PyErr_Clear();  // get raised: the pump ends and drops its senders
        return;
      }
      if (item.get() != Py_None) {
        if (const ClientMessageValue* message = peek<ClientMessageValue>(item.get())) {
          outgoing.send(Outgoing(message->msg));  // the session may be gone: then dropped
        }
        continue;
      }
    }
    outgoing.send(std::nullopt);
    incoming.send(std::nullopt);
    return;
  }
}

// One None into the response, module and data queues: the connection has ended.
void inform_python_of_quit(const ConnectionValue& connection) {
  Gil gil;
  put(connection.response_queue.get(), Py_None);
  put(connection.module_queue.get(), Py_None);
  put(connection.data_queue.get(), Py_None);
}

// Tells Python how the handshake went: one record on the logger "plovan.sdk.connection" (INFO when
// opened, WARNING when failed), handed to the logger directly so that its filters see it whatever
// the levels, with the attributes `connection` (the Connection object), `event` ("opened" or
// "failed") and `reason`. The package gives "plovan.sdk" a NullHandler, so nothing is printed
// unless the program configures logging. A record that cannot be made is dropped.
void log_connection_event(const ConnectionValue& connection, PyObject* connection_object, const char* event,
                          const std::string& reason) {
  const bool failed = !reason.empty();
  std::string message = "connection to " + connection.url + " " + event;
  if (failed) message += ": " + reason;
  Gil gil;
  guarded([&] {
    Ref attrs = Ref::steal(Py_BuildValue(
        "{s:s,s:i,s:s,s:s#,s:O,s:s,s:s#}", "name", "plovan.sdk.connection", "levelno", failed ? 30 : 20, "levelname",
        failed ? "WARNING" : "INFO", "msg", message.data(), static_cast<Py_ssize_t>(message.size()), "connection",
        connection_object, "event", event, "reason", reason.data(), static_cast<Py_ssize_t>(reason.size())));
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    Ref logger = logging ? Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "plovan.sdk.connection"))
                         : Ref();
    Ref record = logger && attrs ? Ref::steal(PyObject_CallMethod(logging.get(), "makeLogRecord", "O", attrs.get()))
                                 : Ref();
    Ref done = record ? Ref::steal(PyObject_CallMethod(logger.get(), "handle", "O", record.get())) : Ref();
    if (!done) PyErr_Clear();
  });
}

// At most this many items, and after the first at most this many bytes of frames, are taken
// from the incoming channel at once.
constexpr size_t kBatchItems = 1024;
constexpr size_t kBatchBytes = size_t{1} << 20;

// After this long with nothing to deliver the response thread runs the session's loop itself
// (see net::SharedLoop), so that the next frame is read, decoded and delivered on this thread.
// While items keep coming faster than that, the session thread reads and this one delivers.
constexpr std::chrono::microseconds kIdleBeforeReading{250};

// The data update that `item` carries, if it is one.
talk::DataBlock* data_of(Incoming& item) {
  if (!item) return nullptr;
  auto* binary = std::get_if<net::WsResponse::Binary>(&item->value);
  return binary ? std::get_if<talk::DataBlock>(&binary->update.value) : nullptr;
}

// The response loop. It takes every item already waiting (never waiting to fill a batch) and
// hands each run of consecutive data updates over with one GIL take; any other item ends a run
// and is handled on its own, so every queue sees its items in the order the hub sent them.
// Items that arrived before the session ended are served before its outcome, so nothing the hub
// sent before closing is lost.
void response_loop(net::Receiver<Finish> finish, net::Receiver<Incoming> incoming, const ConnectionValue& connection,
                   const Ref& connection_object, const std::shared_ptr<net::SharedLoop>& shared) {
  ModuleFields fields;
  FieldStrings strings;
  DataState data;
  std::vector<Incoming> batch;
  batch.reserve(kBatchItems);
  std::vector<talk::DataBlock> run;
  run.reserve(kBatchItems);
  bool stop = false;
  net::EitherReady ready(incoming, finish, [shared] { shared->interrupt(); });
  // After running the session's loop (below) this thread holds it, and nothing reads the socket,
  // until it gives it back: before anything that could wait (the GIL), else at the batch's end.
  struct Kept {
    net::SharedLoop& shared;
    bool held = false;
    void give_back() {
      if (held) shared.give_back();
      held = false;
    }
    ~Kept() { give_back(); }
  };
  while (!stop) {
    Kept kept{*shared};
    std::optional<size_t> which = ready.wait_for(kIdleBeforeReading);
    if (!which) {
      // Idle: run the session's loop until something is here.
      const auto lent = shared->run_until([&] { return ready.ready(); });
      if (lent == net::SharedLoop::Lent::Returned) continue;
      kept.held = lent == net::SharedLoop::Lent::Kept;
      which = ready.wait();  // at once when kept; otherwise there was no loop to run
    }
    if (*which == 1) {
      kept.give_back();
      auto event = finish.recv();
      if (event && std::holds_alternative<Opened>(*event)) {
        log_connection_event(connection, connection_object.get(), "opened", {});
        continue;
      }
      if (event) {
        const auto& failure = std::get<net::SessionOutcome>(*event).handshake_failure;
        if (!failure.empty()) log_connection_event(connection, connection_object.get(), "failed", failure);
      }
      break;
    }
    batch.clear();
    if (!incoming.recv_batch(batch, kBatchItems, kBatchBytes)) break;  // every sender gone
    // Data for a native sink takes no GIL: it is handed on first (waking its reader before the
    // session thread); anything else gets the loop back before it is handled.
    if (!data.sink || !std::all_of(batch.begin(), batch.end(), [](Incoming& item) { return data_of(item) != nullptr; })) {
      kept.give_back();
    }
    for (size_t i = 0; i < batch.size() && !stop;) {
      if (!batch[i]) {
        stop = true;  // the absent item
      } else if (data_of(batch[i]) != nullptr) {
        run.clear();
        for (; i < batch.size() && data_of(batch[i]) != nullptr; ++i) run.push_back(std::move(*data_of(batch[i])));
        stop = data_run_handler(run, connection, fields, strings, data);
        run.clear();
      } else {
        stop = response_handler(std::move(*batch[i]), connection, fields, strings, data);
        ++i;
      }
    }
  }
  batch.clear();
  inform_python_of_quit(connection);
}

}  // namespace

bool response_handler(net::WsResponse item, const ConnectionValue& connection, ModuleFields& fields,
                      FieldStrings& strings, DataState& data) {
  if (auto* binary = std::get_if<net::WsResponse::Binary>(&item.value)) {
    if (auto* block = std::get_if<talk::DataBlock>(&binary->update.value)) {
      return data_run_handler(std::span<talk::DataBlock>(block, 1), connection, fields, strings, data);
    }
    return update_handler(std::move(std::get<talk::Update>(binary->update.value)), connection, fields, strings, data);
  }
  auto& text = std::get<net::WsResponse::Text>(item.value);
  Gil gil;
  Ref response = object_or_none([&] { return make_instance(answer_response(std::move(text.answer))); });
  put(connection.response_queue.get(), response.get());
  return false;
}

Ref ConnectWebsocket::call(Exclusive<ConnectionValue> connection) {
  if (connection->started) raise(PyExc_RuntimeError, kAlreadyConnected);
  if (!connection->request_queue) raise(PyExc_RuntimeError, kConnectionCleared);
  connection->started = true;
  net::LinkOptions options = net::from_environment();
  auto shared = std::make_shared<net::SharedLoop>();
  options.shared = shared;
  auto [outgoing_tx, outgoing_rx] = net::make_channel<Outgoing>();
  auto [incoming_tx, incoming_rx] = net::make_channel<Incoming>(0, options.max_buffered);
  std::string url = connection->url;

  spawn([c = *connection, incoming = incoming_tx, outgoing = std::move(outgoing_tx)]() mutable {
    thread_top(kRequestThread, [&] {
      ThreadState state;
      request_pump(c, std::move(incoming), std::move(outgoing));
      state.release();
    });
  });

  // Room for both items, so the session never waits on the response thread.
  auto [finish_tx, finish_rx] = net::make_channel<Finish>(2);
  spawn([url = std::move(url), rx = std::move(outgoing_rx), tx = std::move(incoming_tx),
         finish = std::move(finish_tx), options = options]() mutable {
    thread_top(kSessionThread, [&] {
      options.opened = [&finish] { finish.send(Opened{}); };
      Finish outcome = net::run_websocket<net::HubProtocol>(url, std::move(rx), std::move(tx), options);
      finish.send(std::move(outcome));  // the response thread may be gone: then dropped
    });
  });

  spawn([c = *connection, object = Ref::borrow(connection.object()), finish = std::move(finish_rx),
         incoming = std::move(incoming_rx), shared = std::move(shared)]() mutable {
    thread_top(kResponseThread, [&] {
      ThreadState state;
      response_loop(std::move(finish), std::move(incoming), c, object, shared);
      state.release();
    });
  });
  return Ref::borrow(Py_None);
}

}  // namespace plovan::py
