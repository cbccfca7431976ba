#pragma once
// Which process an object was made in. After fork() the child has a copy of every buffer and
// router, but not the threads of the parent: a mutex one of them held at that moment stays held
// for good, a condition variable keeps waiters that will never wake, a structure one of them was
// changing stays half changed. Such an object notes the fork generation when it is made and, when
// that is no longer the process's (it is a copy in a child), behaves as closed and empty without
// touching any of it. Plain C++, no Python.
#include <cstdint>

namespace plovan::stream {

// Incremented in the child by a fork handler, once per fork.
uint64_t fork_generation() noexcept;

class ForkEpoch {
 public:
  ForkEpoch();  // registers the fork handler (once per process)
  // True in a child process forked after this object was made.
  bool stale() const noexcept { return made_ != fork_generation(); }

 private:
  uint64_t made_;
};

}  // namespace plovan::stream
