/*
 * Forwards a reader's wait to the runtime's driver while counting the calls in progress under the
 * mutex, so that detach can set its flag and then block until the count is zero; after that, drive
 * declines at once and wake does nothing.
 */
#include "stream/driver_link.hpp"

namespace plovan::stream {

DriverLink::Drove DriverLink::drive(std::optional<std::chrono::steady_clock::time_point> deadline,
                                    int (*ready)(void*), void* arg) {
  {
    std::lock_guard lock(mutex_);
    if (detached_) return Drove::Declined;
    ++calls_;
  }
  // -1 tells the driver there is no deadline.
  const std::int64_t deadline_ns =
      deadline ? std::chrono::duration_cast<std::chrono::nanoseconds>(deadline->time_since_epoch()).count() : -1;
  const int result = driver_.drive(driver_.context, deadline_ns, ready, arg);
  {
    std::lock_guard lock(mutex_);
    --calls_;
  }
  // The notify comes after the count drops, so a detach waiting for zero sees it.
  idle_.notify_all();
  switch (result) {
    case PLOVAN_DRIVE_READY: return Drove::Ready;
    case PLOVAN_DRIVE_TIMEOUT: return Drove::Timeout;
    default: return Drove::Declined;
  }
}

void DriverLink::wake() {
  std::lock_guard lock(mutex_);
  if (!detached_ && calls_ > 0) driver_.wake(driver_.context);
}

void DriverLink::detach() {
  std::unique_lock lock(mutex_);
  detached_ = true;
  idle_.wait(lock, [&] { return calls_ == 0; });
}

}  // namespace plovan::stream
