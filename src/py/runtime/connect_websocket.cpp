#include "py/runtime/connect_websocket.hpp"

#include "base/forced_unwind.hpp"
#include "net/report.hpp"
#include "net/shared_loop.hpp"
#include "py/runtime/queues.hpp"
#include "py/sdk/client_message.hpp"
#include "py/sdk/command_results.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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

// Set by the request thread when the program closes the connection (None on the request queue,
// or the queue's get failing), before the absent item it sends; the response thread then knows
// why it stops without waiting for the session's outcome.
using ClosedByProgram = std::shared_ptr<std::atomic<bool>>;

// The request pump: takes objects from the request queue until None, sends a copy of every
// ClientMessage's content on the outgoing channel and ignores everything else.
void request_pump(const ConnectionValue& connection, net::Sender<Incoming> incoming, net::Sender<Outgoing> outgoing,
                  const ClosedByProgram& closed) {
  for (;;) {
    {
      Gil gil;
      Ref item = Ref::steal(guarded([&] {
        return PyObject_CallMethodObjArgs(connection.request_queue.get(), get_name(), nullptr);
      }));
      if (!item) {
        PyErr_Clear();  // get raised: the pump ends and drops its senders
        closed->store(true);
        return;
      }
      if (item.get() != Py_None) {
        if (const ClientMessageValue* message = peek<ClientMessageValue>(item.get())) {
          outgoing.send(Outgoing(message->msg));  // the session may be gone: then dropped
        }
        continue;
      }
    }
    closed->store(true);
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

// Tells the logger "plovan.sdk.connection" how the handshake went, when it is enabled for the
// level: "connection to <url> opened" (INFO) or "connection to <url> failed: <reason>" (WARNING),
// as an ordinary logger.log call: the record carries no object of the connection, and levels and
// disabled loggers are respected. The package gives "plovan.sdk" a NullHandler, so nothing is
// printed unless the program configures logging. A failing call is ignored.
void log_connection_event(const ConnectionValue& connection, const char* event, const std::string& reason) {
  const bool failed = !reason.empty();
  const int level = failed ? 30 : 20;
  std::string message = "connection to " + connection.url + " " + event;
  if (failed) message += ": " + reason;
  Gil gil;
  guarded([&] {
    Ref logging = Ref::steal(PyImport_ImportModule("logging"));
    Ref logger = logging ? Ref::steal(PyObject_CallMethod(logging.get(), "getLogger", "s", "plovan.sdk.connection"))
                         : Ref();
    Ref enabled = logger ? Ref::steal(PyObject_CallMethod(logger.get(), "isEnabledFor", "i", level)) : Ref();
    const int on = enabled ? PyObject_IsTrue(enabled.get()) : -1;
    Ref done = on == 1 ? Ref::steal(PyObject_CallMethod(logger.get(), "log", "is#", level, message.data(),
                                                        static_cast<Py_ssize_t>(message.size())))
                       : Ref();
    if (on < 0 || (on == 1 && !done)) PyErr_Clear();
  });
}

plovan_end_kind end_kind_of(net::EndKind kind) {
  switch (kind) {
    case net::EndKind::Closed: return PLOVAN_END_CLOSED;
    case net::EndKind::Handshake: return PLOVAN_END_HANDSHAKE;
    case net::EndKind::Hub: return PLOVAN_END_HUB;
    case net::EndKind::Network: return PLOVAN_END_NETWORK;
    case net::EndKind::Liveness: return PLOVAN_END_LIVENESS;
    case net::EndKind::Protocol: return PLOVAN_END_PROTOCOL;
    case net::EndKind::Internal: return PLOVAN_END_INTERNAL;
  }
  return PLOVAN_END_INTERNAL;
}

plovan_loss_kind loss_kind_of(net::LossKind kind) {
  switch (kind) {
    case net::LossKind::FrameTooLarge: return PLOVAN_LOST_FRAME_TOO_LARGE;
    case net::LossKind::MessageTooLarge: return PLOVAN_LOST_MESSAGE_TOO_LARGE;
    case net::LossKind::FrameError: return PLOVAN_LOST_FRAME_ERROR;
    case net::LossKind::Undecodable: return PLOVAN_LOST_UNDECODABLE;
  }
  return PLOVAN_LOST_FRAME_ERROR;
}

constexpr std::string_view kSessionFailed = "the session thread stopped by an error";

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
                   const std::shared_ptr<net::SharedLoop>& shared, const std::shared_ptr<Sink>& sink,
                   const ClosedByProgram& closed, size_t max_modules) {
  ModuleFields fields;
  FieldStrings strings;
  DataState data;
  if (sink) data.sink.emplace(sink);
  data.max_modules = max_modules;
  std::optional<net::SessionOutcome> outcome;  // once the session's outcome has come
  bool finish_gone = false;                     // the session thread ended without one
  std::vector<std::int64_t> times;
  times.reserve(kBatchItems);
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
        if (!sink) log_connection_event(connection, "opened", {});
        continue;
      }
      if (event) {
        outcome = std::get<net::SessionOutcome>(std::move(*event));
        const auto& failure = outcome->handshake_failure;
        if (!failure.empty() && !sink) log_connection_event(connection, "failed", failure);
      } else {
        finish_gone = true;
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
        times.clear();
        for (; i < batch.size() && data_of(batch[i]) != nullptr; ++i) {
          run.push_back(std::move(*data_of(batch[i])));
          times.push_back(std::get<net::WsResponse::Binary>(batch[i]->value).received_ns);
        }
        stop = data_run_handler(run, times, connection, fields, strings, data);
        run.clear();
      } else {
        stop = response_handler(std::move(*batch[i]), connection, fields, strings, data);
        ++i;
      }
    }
  }
  batch.clear();
  if (!sink && !outcome && !finish_gone) {
    // Stopped by the program's None or the session's end: what the session has already told is
    // still logged (nothing is waited for).
    while (auto event = finish.try_recv()) {
      if (std::holds_alternative<Opened>(*event)) {
        log_connection_event(connection, "opened", {});
        continue;
      }
      const auto& failure = std::get<net::SessionOutcome>(*event).handshake_failure;
      if (!failure.empty()) log_connection_event(connection, "failed", failure);
      break;
    }
  }
  if (sink) {
    // Why the connection ended, told before the quit notice: the program's close is known at
    // once; otherwise the session is ending or has ended, and its outcome says why.
    if (!data.unknown_module.empty()) {
      sink->ended(PLOVAN_END_UNKNOWN_MODULE,
                  "the hub sent data for a module it never described: " + data.unknown_module);
    } else {
      // An outcome already there is the truth (the hub may have closed just before the program
      // did); otherwise the program's close needs no waiting, and any other end has its outcome
      // on the way (the session is ending).
      const bool by_program = closed->load();
      while (!outcome && !finish_gone) {
        auto event = by_program ? finish.try_recv() : finish.recv();
        if (!event) break;
        if (std::holds_alternative<Opened>(*event)) continue;
        outcome = std::get<net::SessionOutcome>(std::move(*event));
      }
      if (outcome) {
        sink->ended(end_kind_of(outcome->kind), outcome->reason);
      } else if (by_program) {
        sink->ended(PLOVAN_END_CLOSED, {});
      } else {
        sink->ended(PLOVAN_END_INTERNAL, kSessionFailed);
      }
    }
  }
  inform_python_of_quit(connection);
}

}  // namespace

bool response_handler(net::WsResponse item, const ConnectionValue& connection, ModuleFields& fields,
                      FieldStrings& strings, DataState& data) {
  if (auto* binary = std::get_if<net::WsResponse::Binary>(&item.value)) {
    if (auto* block = std::get_if<talk::DataBlock>(&binary->update.value)) {
      return data_run_handler(std::span<talk::DataBlock>(block, 1), std::span<const std::int64_t>(&binary->received_ns, 1),
                              connection, fields, strings, data);
    }
    return update_handler(std::move(std::get<talk::Update>(binary->update.value)), binary->received_ns, connection,
                          fields, strings, data);
  }
  auto& text = std::get<net::WsResponse::Text>(item.value);
  Gil gil;
  Ref response = object_or_none([&] { return make_instance(answer_response(std::move(text.answer))); });
  put(connection.response_queue.get(), response.get());
  return false;
}

namespace {

// A time limit in seconds as milliseconds, from 1 ms to a day; `fallback` for anything else.
std::chrono::milliseconds limit_ms(double seconds, std::chrono::milliseconds fallback) {
  if (!(seconds > 0) || !std::isfinite(seconds)) return fallback;
  return std::chrono::milliseconds(static_cast<int64_t>(std::ceil(std::min(seconds, 86400.0) * 1000.0)));
}

// A byte limit a sink asked for: zero keeps `fallback`; at most net::kMaxLimitSetting.
size_t limit_bytes(uint64_t asked, size_t fallback) {
  if (asked == 0) return fallback;
  return static_cast<size_t>(std::min<uint64_t>(asked, net::kMaxLimitSetting));
}

}  // namespace

Ref ConnectWebsocket::call(Exclusive<ConnectionValue> connection) {
  if (!connection->request_queue) raise(PyExc_RuntimeError, kConnectionCleared);
  net::LinkOptions options = net::from_environment();
  // A native sink as data queue: its settings govern this connection, and it hears how the
  // connection opens and ends and what was lost.
  std::shared_ptr<Sink> sink = Sink::find(connection->data_queue.get());
  size_t max_modules = kDefaultMaxModules;
  if (sink) {
    const plovan_sink_settings_v2 settings = sink->settings();
    options.handshake_limit = limit_ms(settings.handshake_timeout_s, options.handshake_limit);
    options.liveness = limit_ms(settings.liveness_s, std::chrono::milliseconds(0));
    options.max_message = limit_bytes(settings.max_message_bytes, options.max_message);
    options.max_buffered = limit_bytes(settings.max_buffered_bytes, options.max_buffered);
    options.lost = [sink](net::LossKind kind) { sink->lost(loss_kind_of(kind)); };
    if (settings.max_modules != 0) {
      max_modules = static_cast<size_t>(std::min<uint64_t>(settings.max_modules, size_t{1} << 32));
    }
  }
  auto shared = std::make_shared<net::SharedLoop>();
  options.shared = shared;
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto [outgoing_tx, outgoing_rx] = net::make_channel<Outgoing>();
  auto [incoming_tx, incoming_rx] = net::make_channel<Incoming>(0, options.max_buffered);
  std::string url = connection->url;

  spawn([c = *connection, incoming = incoming_tx, outgoing = std::move(outgoing_tx), closed]() mutable {
    thread_top(kRequestThread, [&] {
      ThreadState state;
      request_pump(c, std::move(incoming), std::move(outgoing), closed);
      state.release();
    });
  });

  // Room for both items, so the session never waits on the response thread.
  auto [finish_tx, finish_rx] = net::make_channel<Finish>(2);
  spawn([url = std::move(url), rx = std::move(outgoing_rx), tx = std::move(incoming_tx),
         finish = std::move(finish_tx), options = options, sink]() mutable {
    thread_top(kSessionThread, [&] {
      options.opened = [&finish, &sink] {
        if (sink) sink->opened();
        finish.send(Opened{});
      };
      Finish outcome = net::run_websocket<net::HubProtocol>(url, std::move(rx), std::move(tx), options);
      finish.send(std::move(outcome));  // the response thread may be gone: then dropped
    });
  });

  spawn([c = *connection, finish = std::move(finish_rx), incoming = std::move(incoming_rx), shared = std::move(shared),
         sink = std::move(sink), closed = std::move(closed), max_modules]() mutable {
    thread_top(kResponseThread, [&] {
      ThreadState state;
      response_loop(std::move(finish), std::move(incoming), c, shared, sink, closed, max_modules);
      state.release();
    });
  });
  return Ref::borrow(Py_None);
}

}  // namespace plovan::py
