#include "py/runtime/response_thread.hpp"

#include "py/sdk/command_results.hpp"

#include <algorithm>
#include <chrono>

namespace plovan::py {
namespace {

constexpr std::string_view kSessionFailed = "the session thread stopped by an error";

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
                         std::shared_ptr<net::LoopToken> token, const ClosedByProgram& closed) {
  std::optional<net::SessionOutcome> outcome;  // once the session's outcome has come
  bool finish_gone = false;                     // the session thread ended without one
  times_.reserve(kBatchItems);
  batch_.reserve(kBatchItems);
  owned_.reserve(kBatchItems);
  run_.reserve(kBatchItems);
  bool stop = false;
  net::EitherReady ready(incoming, finish);
  token_ = std::move(token);
  incoming_ = &incoming;
  ready_ = &ready;
  // The owner's delivery and the drives end before the channels go, however run() ends.
  struct Unplug {
    ResponseThread& self;
    ~Unplug() { self.unplug(); }
  } unplug_at_end{*this};
  if (sink_ && token_) {
    token_->on_deliver([this] { deliver_owned(); });
    if (sink_->drivable()) sink_->drive(plovan_driver_v1{token_.get(), &drive_entry, &wake_entry});
  }
  while (!stop) {
    const size_t which = ready.wait([this] { return has_pending_.load(std::memory_order_acquire); });
    if (which == 1) {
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
    // The right to hand on: the loop's owner hands on nothing meanwhile, so what this thread took
    // reaches the queues and the sink before anything read after it.
    std::unique_lock<std::mutex> right;
    if (token_) right = token_->delivering();
    batch_.clear();
    if (!pending_.empty()) {
      batch_.swap(pending_);  // what the owner could not hand on: before anything after it
      has_pending_.store(false, std::memory_order_release);
    } else if (!incoming.try_recv_batch(batch_, kBatchItems, kBatchBytes)) {
      if (incoming.disconnected()) break;  // every sender gone
      continue;                            // the loop's owner took them
    }
    for (size_t i = 0; i < batch_.size() && !stop;) {
      if (!batch_[i]) {
        stop = true;  // the absent item
      } else if (data_of(batch_[i]) != nullptr) {
        i = deliver_data(batch_, i, stop);
      } else {
        stop = response_handler(std::move(*batch_[i]));
        ++i;
      }
    }
  }
  unplug();  // nothing reaches the sink from the loop's owner any more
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

void ResponseThread::unplug() {
  if (!token_) return;
  token_->on_deliver({});  // waits for a delivery in progress
  token_->close();         // no drive begins, those in progress have returned
  incoming_ = nullptr;
  ready_ = nullptr;
}

bool ResponseThread::owner_may_deliver(const Incoming& item) const {
  if (!item) return false;
  const auto* binary = std::get_if<net::WsResponse::Binary>(&item->value);
  const auto* data = binary ? std::get_if<talk::DataBlock>(&binary->update.value) : nullptr;
  if (data == nullptr) return false;
  // A module the hub never described stops the response loop: this thread's to do.
  return data_.module_limit_hit || fields_.find(data->urn.text()) != fields_.end();
}

void ResponseThread::deliver_owned() {
  if (incoming_ == nullptr || ready_ == nullptr) return;
  net::deliver_front(
      *incoming_, owned_, pending_, [this](const Incoming& item) { return owner_may_deliver(item); },
      [this](std::vector<Incoming>& items) {
        bool stop = false;
        for (size_t i = 0; i < items.size();) i = deliver_data(items, i, stop);
      },
      [this] {
        has_pending_.store(true, std::memory_order_release);
        ready_->notify();
      },
      kBatchItems, kBatchBytes);
}

size_t ResponseThread::deliver_data(std::vector<Incoming>& items, size_t i, bool& stop) {
  run_.clear();
  times_.clear();
  const size_t first = i;
  for (; i < items.size() && data_of(items[i]) != nullptr; ++i) {
    run_.push_back(std::move(*data_of(items[i])));
    times_.push_back(std::get<net::WsResponse::Binary>(items[i]->value).received_ns);
  }
  try {
    stop = data_run_handler(run_, times_);
  } catch (...) {
    // Nothing of the run reached the sink (it gets a run in one call, at its end): the updates go
    // back where they were, for whoever hands them on next.
    if (data_.sink) data_.sink->discard();
    for (size_t k = 0; k < run_.size(); ++k) *data_of(items[first + k]) = std::move(run_[k]);
    run_.clear();
    throw;
  }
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

int ResponseThread::drive_entry(void* context, std::int64_t deadline_ns, int (*ready)(void*), void* arg) {
  net::LoopToken::Deadline deadline;
  if (deadline_ns >= 0) {
    using Clock = net::LoopToken::Clock;
    deadline = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(deadline_ns)));
  }
  switch (static_cast<net::LoopToken*>(context)->drive(deadline, ready, arg)) {
    case net::LoopToken::Drove::Ready: return PLOVAN_DRIVE_READY;
    case net::LoopToken::Drove::Timeout: return PLOVAN_DRIVE_TIMEOUT;
    case net::LoopToken::Drove::Declined: break;
  }
  return PLOVAN_DRIVE_DECLINED;
}

void ResponseThread::wake_entry(void* context) { static_cast<net::LoopToken*>(context)->wake(); }

ResponseThread::~ResponseThread() {
  unplug();
  if (sink_) sink_->end_by_fault();  // nothing when run() told it already
}

}  // namespace plovan::py
