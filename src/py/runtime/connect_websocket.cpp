#include "py/runtime/connect_websocket.hpp"

#include "base/forced_unwind.hpp"
#include "net/report.hpp"
#include "net/loop_token.hpp"
#include "py/runtime/queues.hpp"
#include "py/runtime/response_thread.hpp"
#include "py/sdk/client_message.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

namespace plovan::py {
namespace {

using Outgoing = std::optional<net::WsMessage>;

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

plovan_loss_kind loss_kind_of(net::LossKind kind) {
  switch (kind) {
    case net::LossKind::FrameTooLarge: return PLOVAN_LOST_FRAME_TOO_LARGE;
    case net::LossKind::MessageTooLarge: return PLOVAN_LOST_MESSAGE_TOO_LARGE;
    case net::LossKind::FrameError: return PLOVAN_LOST_FRAME_ERROR;
    case net::LossKind::Undecodable: return PLOVAN_LOST_UNDECODABLE;
  }
  return PLOVAN_LOST_FRAME_ERROR;
}

}  // namespace

Ref ConnectWebsocket::call(Exclusive<ConnectionValue> connection) {
  if (!connection->request_queue) raise(PyExc_RuntimeError, kConnectionCleared);
  net::LinkOptions options;
  // The connection's settings record: the defaults, or a native sink's as data queue. The session
  // thread (the link and its frame decoder, the incoming bound) and the response thread (the
  // descriptions kept) take their limits from this one record.
  std::shared_ptr<Sink> sink = Sink::find(connection->data_queue.get());
  if (sink) {
    // The sink also hears how the connection opens and ends and what was lost.
    options.limits = sink->limits();
    options.lost = [sink](net::LossKind kind) { sink->lost(loss_kind_of(kind)); };
    options.failed_answers = true;  // the Client fails the command at once
  }
  auto token = std::make_shared<net::LoopToken>();
  options.token = token;
  // One throttle for the lines the hub can cause, whichever thread prints them.
  auto lines = std::make_shared<diag::Throttle>();
  options.diagnostics = lines;
  auto closed = std::make_shared<std::atomic<bool>>(false);
  auto [outgoing_tx, outgoing_rx] = net::make_channel<Outgoing>();
  auto [incoming_tx, incoming_rx] = net::make_channel<Incoming>(0, options.limits.max_buffered);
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

  spawn([c = *connection, finish = std::move(finish_rx), incoming = std::move(incoming_rx), token = std::move(token),
         sink = std::move(sink), closed = std::move(closed), limits = options.limits,
         lines = std::move(lines)]() mutable {
    thread_top(kResponseThread, [&] {
      ThreadState state;
      {
        ResponseThread thread(std::move(c), std::move(sink), limits, std::move(lines));
        thread.run(std::move(finish), std::move(incoming), std::move(token), closed);
      }
      state.release();
    });
  });
  return Ref::borrow(Py_None);
}

}  // namespace plovan::py
