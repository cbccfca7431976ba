#include "py/runtime.hpp"

#include "net/forced_unwind.hpp"
#include "net/report.hpp"
#include "py/client_message.hpp"
#include "py/command_results.hpp"
#include "py/queues.hpp"

#include <system_error>
#include <thread>

namespace plovan::py {
namespace {

using Outgoing = std::optional<net::WsMessage>;
using Incoming = std::optional<net::WsResponse>;
using Finish = net::SessionOutcome;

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

// The response loop. Items that arrived before the session ended are served before its outcome,
// so nothing the hub sent before closing is lost.
void response_loop(net::Receiver<Finish> finish, net::Receiver<Incoming> incoming, const ConnectionValue& connection) {
  ModuleFields fields;
  FieldStrings strings;
  for (;;) {
    if (net::wait_any(incoming, finish) == 1) break;
    auto item = incoming.recv();
    if (!item || !*item) break;  // every sender gone, or the absent item
    if (response_handler(std::move(**item), connection, fields, strings)) break;
  }
  inform_python_of_quit(connection);
}

}  // namespace

bool response_handler(net::WsResponse item, const ConnectionValue& connection, ModuleFields& fields,
                      FieldStrings& strings) {
  if (auto* binary = std::get_if<net::WsResponse::Binary>(&item.value)) {
    return update_handler(std::move(binary->update), connection, fields, strings);
  }
  auto& text = std::get<net::WsResponse::Text>(item.value);
  Gil gil;
  Ref response = object_or_none([&] { return make_instance(answer_response(std::move(text.answer))); });
  put(connection.response_queue.get(), response.get());
  return false;
}

Ref ConnectWebsocket::call(Exclusive<ConnectionValue> connection) {
  auto [outgoing_tx, outgoing_rx] = net::make_channel<Outgoing>();
  auto [incoming_tx, incoming_rx] = net::make_channel<Incoming>();
  std::string url = connection->url;

  spawn([c = *connection, incoming = incoming_tx, outgoing = std::move(outgoing_tx)]() mutable {
    thread_top(kRequestThread, [&] {
      ThreadState state;
      request_pump(c, std::move(incoming), std::move(outgoing));
      state.release();
    });
  });

  auto [finish_tx, finish_rx] = net::make_channel<Finish>(1);
  spawn([url = std::move(url), rx = std::move(outgoing_rx), tx = std::move(incoming_tx),
         finish = std::move(finish_tx)]() mutable {
    thread_top(kSessionThread, [&] {
      Finish outcome = net::run_websocket<net::HubProtocol>(url, std::move(rx), std::move(tx));
      finish.send(std::move(outcome));  // the response thread may be gone: then dropped
    });
  });

  spawn([c = *connection, finish = std::move(finish_rx), incoming = std::move(incoming_rx)]() mutable {
    thread_top(kResponseThread, [&] {
      ThreadState state;
      response_loop(std::move(finish), std::move(incoming), c);
      state.release();
    });
  });
  return Ref::borrow(Py_None);
}

}  // namespace plovan::py
