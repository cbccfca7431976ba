// The response thread lends the session's loop, and the delivery of data to the native sink, to a
// reader thread that waits for data (see ResponseThread::drive_entry).
#include "base/forced_unwind.hpp"
#include "py/runtime/response_thread.hpp"

#include <algorithm>
#include <iterator>

namespace plovan::py {

int ResponseThread::drive_entry(void* context, std::int64_t deadline_ns, int (*ready)(void*), void* arg) {
  Deadline deadline;
  if (deadline_ns >= 0) {
    deadline = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(deadline_ns)));
  }
  return static_cast<ResponseThread*>(context)->drive(deadline, ready, arg);
}

void ResponseThread::wake_entry(void* context) {
  auto* self = static_cast<ResponseThread*>(context);
  if (self->running_.shared) self->running_.shared->interrupt();
}

int ResponseThread::drive(Deadline deadline, int (*ready)(void*), void* arg) {
  std::unique_lock lock(lending_.mutex);
  ++lending_.callers;
  struct Leave {
    Lending& lending;
    std::unique_lock<std::mutex>& lock;
    ~Leave() {
      if (!lock.owns_lock()) lock.lock();
      --lending.callers;
      if (lending.closed.load(std::memory_order_relaxed)) lending.changed.notify_all();
    }
  } leave{lending_, lock};
  if (lending_.closed.load(std::memory_order_relaxed)) return PLOVAN_DRIVE_DECLINED;
  const auto entered = Clock::now();
  if (entered < lending_.declined_until) return PLOVAN_DRIVE_DECLINED;
  // No time left: a look, which runs what is ready when a reader keeps the loop, and never asks.
  const bool look = deadline && *deadline <= entered;
  if (look && !lending_.lent) return PLOVAN_DRIVE_DECLINED;
  if (!lending_.lent) {
    // Asks this connection's thread for the role; it answers as soon as it looks (at once when
    // it runs the loop, which the interrupt makes it leave).
    lending_.asked.store(true, std::memory_order_release);
    lock.unlock();
    running_.shared->interrupt();
    lock.lock();
    auto until = Clock::now() + kGrantWait;
    if (deadline && *deadline < until) until = *deadline;
    const auto closed = [&] { return lending_.closed.load(std::memory_order_relaxed); };
    lending_.changed.wait_until(lock, until, [&] { return lending_.lent || !lending_.asked.load() || closed(); });
    if (!lending_.lent || closed()) {
      lending_.asked.store(false, std::memory_order_release);  // not answered in time: this wait goes on without it
      return PLOVAN_DRIVE_DECLINED;
    }
  }
  if (lending_.in_drive) return PLOVAN_DRIVE_DECLINED;  // another reader runs it
  lending_.in_drive = true;
  ++lending_.drives;
  lock.unlock();
  int result = PLOVAN_DRIVE_DECLINED;
  try {
    result = drive_with_role(deadline, ready, arg);
  } catch (plovan::ForcedUnwind&) {
    throw;
  } catch (...) {
    // Storage ran out while delivering: this thread leaves the role (the loop kept, as it was
    // after the last step) and waits as it would without a driver.
    hand_back(true);
  }
  lock.lock();
  lending_.in_drive = false;
  lending_.left_at = Clock::now();
  if (lending_.wanted_back && lending_.lent) {
    hand_back_locked(true);  // work was posted meanwhile: the response thread runs the loop for it
    return result;
  }
  if (!look && result == PLOVAN_DRIVE_READY && lending_.lent && lending_.left_at - entered < kQuickDrive) {
    // The samples were there at once: a flood, which two threads take faster than one (this
    // thread builds while the response thread reads). The role goes back, the loop kept.
    lending_.declined_until = lending_.left_at + kBusyBackOff;
    hand_back_locked(true);
    return result;
  }
  if (lending_.watching) lending_.changed.notify_all();
  return result;
}

int ResponseThread::drive_with_role(Deadline deadline, int (*ready)(void*), void* arg) {
  Running& r = running_;
  auto ended = [&] {
    hand_back(true);
    return ready(arg) != 0 ? PLOVAN_DRIVE_READY : PLOVAN_DRIVE_DECLINED;
  };
  bool ran = false;  // the loop, once at least: a drive whose deadline has passed still reads what is there
  for (;;) {
    if (ready(arg) != 0) return PLOVAN_DRIVE_READY;
    if (lending_.closed.load(std::memory_order_acquire)) return ended();
    if (r.incoming->ready()) {
      batch_.clear();
      if (!r.incoming->recv_batch(batch_, kBatchItems, kBatchBytes)) return ended();  // every sender gone
      size_t i = 0;
      bool stop = false;
      while (i < batch_.size() && !stop && data_of(batch_[i]) != nullptr) i = deliver_data(i, stop);
      if (stop || i < batch_.size()) {
        // A module the hub never described, or something not for the sink (it takes the GIL, or
        // ends the connection): the response thread's, with what came after it.
        stop_pending_ = stop;
        if (!stop) pending_.assign(std::make_move_iterator(batch_.begin() + i), std::make_move_iterator(batch_.end()));
        batch_.clear();
        return ended();
      }
      batch_.clear();
      continue;
    }
    if (r.finish->ready()) return ended();  // the session's outcome: the response thread's to tell
    if (ran && deadline && Clock::now() >= *deadline) return PLOVAN_DRIVE_TIMEOUT;
    ran = true;
    const auto lent = r.shared->run_until(
        [&] { return r.ready->ready() || ready(arg) != 0 || lending_.closed.load(std::memory_order_acquire); }, deadline);
    if (lent != net::SharedLoop::Lent::Kept) {
      hand_back(false);  // the loop has ended, or there is none
      return ready(arg) != 0 ? PLOVAN_DRIVE_READY : PLOVAN_DRIVE_DECLINED;
    }
  }
}

void ResponseThread::hand_back(bool loop_kept) {
  std::lock_guard lock(lending_.mutex);
  hand_back_locked(loop_kept);
}

void ResponseThread::hand_back_locked(bool loop_kept) {
  lending_.lent = false;
  lending_.loop_kept = loop_kept;
  lending_.changed.notify_all();
}

bool ResponseThread::lend(bool loop_held) {
  if (!loop_held) {
    // The session thread runs the loop: this thread takes it first (between two handlers).
    loop_held = running_.shared->run_until([] { return true; }) == net::SharedLoop::Lent::Kept;
  }
  std::unique_lock lock(lending_.mutex);
  const bool grant = loop_held && lending_.asked.load() && !lending_.closed.load() && !stop_pending_ && pending_.empty();
  lending_.asked.store(false, std::memory_order_release);
  if (!grant) {
    lending_.changed.notify_all();  // the reader waits without it
    return loop_held;
  }
  lending_.lent = true;
  lending_.loop_kept = true;
  lending_.wanted_back = false;
  lending_.left_at = Clock::now();
  lending_.changed.notify_all();
  // Until the reader hands it back, or has not come back to drive for the lease: then this thread
  // takes it back where the reader left it (the loop kept). While drives come and go it looks once
  // a lease; during one long drive (nothing arriving) it sleeps until that drive ends.
  std::uint64_t seen = lending_.drives;
  while (lending_.lent) {
    if (lending_.wanted_back && !lending_.in_drive) {
      lending_.lent = false;  // work waits in the loop the reader keeps away
      break;
    }
    if (lending_.in_drive) {
      if (lending_.drives == seen) {
        lending_.watching = true;
        lending_.changed.wait(lock);
        lending_.watching = false;
      } else {
        seen = lending_.drives;
        lending_.changed.wait_for(lock, kLease);
      }
      continue;
    }
    const auto until = lending_.left_at + kLease;
    if (Clock::now() >= until) {
      lending_.lent = false;
      break;
    }
    lending_.changed.wait_until(lock, until);
  }
  return lending_.loop_kept;
}

void ResponseThread::work_posted() {
  std::lock_guard lock(lending_.mutex);
  if (!lending_.lent) return;
  lending_.wanted_back = true;
  if (!lending_.in_drive) lending_.changed.notify_all();
}

void ResponseThread::stop_lending() {
  if (running_.shared) running_.shared->on_kept_work(nullptr);
  std::unique_lock lock(lending_.mutex);
  lending_.closed.store(true, std::memory_order_release);
  lending_.asked.store(false, std::memory_order_release);
  lending_.changed.notify_all();
  if (lending_.callers == 0) return;
  // A reader still in drive (it ends at once now; one running the loop is made to look).
  lock.unlock();
  if (running_.shared) running_.shared->interrupt();
  lock.lock();
  lending_.changed.wait(lock, [&] { return lending_.callers == 0; });
}

ResponseThread::~ResponseThread() {
  stop_lending();
  if (sink_) sink_->end_by_fault();  // nothing when run() told it already
}

}  // namespace plovan::py
