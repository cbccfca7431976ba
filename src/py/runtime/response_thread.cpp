#include "py/runtime/response_thread.hpp"

#include "py/sdk/command_results.hpp"

#include <algorithm>
#include <chrono>

namespace plovan::py {
namespace {

constexpr std::string_view kSessionFailed = "the session thread stopped by an error";

// After this long with nothing to deliver the response thread runs the session's loop itself
// (see net::SharedLoop), so that the next frame is read, decoded and delivered on this thread.
// While items keep coming faster than that, the session thread reads and this one delivers.
constexpr std::chrono::microseconds kIdleBeforeReading{250};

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

}  // namespace

talk::DataBlock* ResponseThread::data_of(Incoming& item) {
  if (!item) return nullptr;
  auto* binary = std::get_if<net::WsResponse::Binary>(&item->value);
  return binary ? std::get_if<talk::DataBlock>(&binary->update.value) : nullptr;
}

ResponseThread::ResponseThread(ConnectionValue connection, std::shared_ptr<Sink> sink, const net::Limits& limits,
                               std::shared_ptr<diag::Throttle> lines)
    : connection_(std::move(connection)),
      sink_(std::move(sink)),
      lines_(lines ? std::move(lines) : std::make_shared<diag::Throttle>()) {
  if (sink_) data_.sink.emplace(sink_);
  data_.max_modules = limits.max_modules;
  data_.max_module_bytes = limits.max_module_bytes;
  data_.strings_bytes_limit = std::max(kDefaultMaxModuleBytes, limits.max_module_bytes);
}

void ResponseThread::run(net::Receiver<Finish> finish, net::Receiver<Incoming> incoming,
                         const std::shared_ptr<net::SharedLoop>& shared, const ClosedByProgram& closed) {
  std::optional<net::SessionOutcome> outcome;  // once the session's outcome has come
  bool finish_gone = false;                     // the session thread ended without one
  times_.reserve(kBatchItems);
  batch_.reserve(kBatchItems);
  run_.reserve(kBatchItems);
  bool stop = false;
  net::EitherReady ready(incoming, finish, [shared] { shared->interrupt(); });
  // After running the session's loop (below) this thread holds it, and nothing reads the socket,
  // until it gives it back: before anything that could wait (the GIL) or at the end. While all it
  // takes is data for a native sink it keeps the loop and goes on running it: a lone update then
  // costs one wake of this thread (the socket) and one of the reader, as nothing else runs.
  struct Kept {
    net::SharedLoop& shared;
    bool held = false;
    void give_back() {
      if (held) shared.give_back();
      held = false;
    }
    ~Kept() { give_back(); }
  } kept{*shared};
  running_ = {&finish, &incoming, &ready, shared};
  if (sink_ && sink_->drivable()) {
    shared->on_kept_work([this] { work_posted(); });
    sink_->drive(plovan_driver_v1{this, &drive_entry, &wake_entry});
  }
  auto asked = [this] { return lending_.asked.load(std::memory_order_acquire); };
  while (!stop) {
    if (stop_pending_) break;
    if (asked() && pending_.empty()) {  // what a reader left goes first: the role waits for it
      kept.held = lend(kept.held);
      continue;
    }
    std::optional<size_t> which;
    if (!pending_.empty()) {
      which = 0;  // what a reader left: before anything that came after it
    } else {
      // Holding the loop, this thread is the one that reads: nothing to wait for before running it.
      which = kept.held ? std::nullopt : ready.wait_for(kIdleBeforeReading);
    }
    if (!which) {
      // Idle: run the session's loop until something is here, or a reader asks for it.
      const auto lent = shared->run_until([&] { return ready.ready() || asked(); });
      kept.held = lent == net::SharedLoop::Lent::Kept;
      if (lent == net::SharedLoop::Lent::Returned || asked()) continue;
      which = ready.wait();  // at once when kept; otherwise there was no loop to run
    }
    if (*which == 1) {
      kept.give_back();
      auto event = finish.recv();
      if (event && std::holds_alternative<Opened>(*event)) {
        if (!sink_) log_connection_event("opened", {});
        continue;
      }
      if (event) {
        outcome = std::get<net::SessionOutcome>(std::move(*event));
        const auto& failure = outcome->handshake_failure;
        if (!failure.empty() && !sink_) log_connection_event("failed", failure);
      } else {
        finish_gone = true;
      }
      break;
    }
    batch_.clear();
    if (!pending_.empty()) {
      batch_.swap(pending_);
    } else if (!incoming.recv_batch(batch_, kBatchItems, kBatchBytes)) {
      break;  // every sender gone
    }
    // Data for a native sink takes no GIL: it is handed on first (waking its reader before the
    // session thread); anything else gets the loop back before it is handled.
    if (!data_.sink || !std::all_of(batch_.begin(), batch_.end(), [](Incoming& item) { return data_of(item) != nullptr; })) {
      kept.give_back();
    }
    for (size_t i = 0; i < batch_.size() && !stop;) {
      if (!batch_[i]) {
        stop = true;  // the absent item
      } else if (data_of(batch_[i]) != nullptr) {
        i = deliver_data(i, stop);
      } else {
        stop = response_handler(std::move(*batch_[i]));
        ++i;
      }
    }
  }
  stop_lending();   // no reader runs the loop any more: this thread gives it back
  kept.give_back();  // the session thread ends the connection, and tells its outcome
  batch_.clear();
  pending_.clear();
  lines_->flush();  // the counts of repeats held back, before the quit notice
  if (!sink_ && !outcome && !finish_gone) {
    // Stopped by the program's None or the session's end: what the session has already told is
    // still logged (nothing is waited for).
    while (auto event = finish.try_recv()) {
      if (std::holds_alternative<Opened>(*event)) {
        log_connection_event("opened", {});
        continue;
      }
      const auto& failure = std::get<net::SessionOutcome>(*event).handshake_failure;
      if (!failure.empty()) log_connection_event("failed", failure);
      break;
    }
  }
  if (sink_) tell_sink_the_end(finish, std::move(outcome), finish_gone, closed);
  inform_python_of_quit();
}

size_t ResponseThread::deliver_data(size_t i, bool& stop) {
  run_.clear();
  times_.clear();
  for (; i < batch_.size() && data_of(batch_[i]) != nullptr; ++i) {
    run_.push_back(std::move(*data_of(batch_[i])));
    times_.push_back(std::get<net::WsResponse::Binary>(batch_[i]->value).received_ns);
  }
  stop = data_run_handler(run_, times_);
  run_.clear();
  return i;
}

// Why the connection ended, told before the quit notice: the program's close is known at once;
// otherwise the session is ending or has ended, and its outcome says why.
void ResponseThread::tell_sink_the_end(net::Receiver<Finish>& finish, std::optional<net::SessionOutcome> outcome,
                                       bool finish_gone, const ClosedByProgram& closed) {
  if (!data_.unknown_module.empty()) {
    sink_->ended(PLOVAN_END_UNKNOWN_MODULE, "the hub sent data for a module it never described: " + data_.unknown_module);
    return;
  }
  // An outcome already there is the truth (the hub may have closed just before the program did);
  // otherwise the program's close needs no waiting, and any other end has its outcome on the way
  // (the session is ending).
  const bool by_program = closed->load();
  while (!outcome && !finish_gone) {
    auto event = by_program ? finish.try_recv() : finish.recv();
    if (!event) break;
    if (std::holds_alternative<Opened>(*event)) continue;
    outcome = std::get<net::SessionOutcome>(std::move(*event));
  }
  if (outcome) {
    sink_->ended(end_kind_of(outcome->kind), outcome->reason);
  } else if (by_program) {
    sink_->ended(PLOVAN_END_CLOSED, {});
  } else {
    sink_->ended(PLOVAN_END_INTERNAL, kSessionFailed);
  }
}

// One None into the response, module and data queues: the connection has ended.
void ResponseThread::inform_python_of_quit() {
  Gil gil;
  put(connection_.response_queue.get(), Py_None);
  put(connection_.module_queue.get(), Py_None);
  put(connection_.data_queue.get(), Py_None);
}

// Tells the logger "plovan.sdk.connection" how the handshake went, when it is enabled for the
// level: "connection to <url> opened" (INFO) or "connection to <url> failed: <reason>" (WARNING),
// as an ordinary logger.log call: the record carries no object of the connection, and levels and
// disabled loggers are respected. The package gives "plovan.sdk" a NullHandler, so nothing is
// printed unless the program configures logging. A failing call is ignored.
void ResponseThread::log_connection_event(const char* event, const std::string& reason) {
  const bool failed = !reason.empty();
  const int level = failed ? 30 : 20;
  std::string message = "connection to " + connection_.url + " " + event;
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

bool ResponseThread::response_handler(net::WsResponse item) {
  if (auto* binary = std::get_if<net::WsResponse::Binary>(&item.value)) {
    if (auto* block = std::get_if<talk::DataBlock>(&binary->update.value)) {
      return data_run_handler(std::span<talk::DataBlock>(block, 1), std::span<const std::int64_t>(&binary->received_ns, 1));
    }
    return update_handler(std::move(std::get<talk::Update>(binary->update.value)), binary->received_ns);
  }
  auto& text = std::get<net::WsResponse::Text>(item.value);
  Gil gil;
  Ref response = object_or_none([&] { return make_instance(answer_response(std::move(text.answer))); });
  put(connection_.response_queue.get(), response.get());
  return false;
}

}  // namespace plovan::py
