#pragma once
// The runtime's driver of one connection (see plovan_driver_v1 in data_sink.h), shared by the
// buffers its router feeds: a reader waiting on one of them runs the connection itself. Detached
// when the connection ends, after which no call reaches the runtime. Plain C++, no Python.
#include "stream/data_sink.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>

namespace plovan::stream {

class DriverLink {
 public:
  explicit DriverLink(const plovan_driver_v1& driver) : driver_(driver) {}
  DriverLink(const DriverLink&) = delete;
  DriverLink& operator=(const DriverLink&) = delete;

  enum class Drove { Ready, Timeout, Declined };
  // Runs the connection on this thread until ready(arg) is nonzero, or `deadline` passes;
  // Declined (at once) when the runtime lets it not, or once detached: the caller then waits as it
  // would without a driver.
  Drove drive(std::optional<std::chrono::steady_clock::time_point> deadline, int (*ready)(void*), void* arg);
  // Makes a drive in progress ask its ready() again.
  void wake();
  // No call of the driver begins after this, and those in progress have returned.
  void detach();

 private:
  const plovan_driver_v1 driver_;
  std::mutex mutex_;
  std::condition_variable idle_;
  size_t calls_ = 0;
  bool detached_ = false;
};

}  // namespace plovan::stream
