#pragma once
// Python references that native records may hold on any thread, the per-thread GIL nesting
// count, and the frame scope that every entry into the module opens.
#include "py/bind/python.hpp"

#include <exception>
#include <type_traits>
#include <utility>

#include "base/forced_unwind.hpp"

namespace plovan::py {

// True when this thread entered the module (a call from Python) or took the GIL through it.
bool gil_held() noexcept;

// Hands a reference change to the process-wide deferred queue when the GIL is not held.
void incref(PyObject* obj) noexcept;
void decref(PyObject* obj) noexcept;

// Marks this thread as being ended by the interpreter (see guarded); from then on it touches no
// Python object: references it still holds are leaked, the GIL it thinks it holds is not released.
void mark_dying() noexcept;
bool dying() noexcept;

// Runs one C-API call that may run Python code on a background thread. While the interpreter
// finalises, CPython ends such a thread inside the call by unwinding it; the unwind is let through
// (catching it would abort the process) after marking the thread as dying.
//
// Under libc++abi the unwind cannot be caught by type; it is a foreign exception, which the C++
// library does not count among uncaught exceptions. A sentinel marks the thread as dying when the
// call is left by an exception while that count stayed the same.
#if defined(__GLIBCXX__)
template <class F>
PLOVAN_CATCHES_FORCED_UNWIND decltype(auto) guarded(F&& f) {
  try {
    return f();
  } catch (plovan::ForcedUnwind&) {
    mark_dying();
    throw;
  }
}
#else
class DyingOnForeignUnwind {
 public:
  DyingOnForeignUnwind() noexcept : uncaught_(std::uncaught_exceptions()) {}
  ~DyingOnForeignUnwind() {
    if (!returned_ && std::uncaught_exceptions() == uncaught_) mark_dying();
  }
  DyingOnForeignUnwind(const DyingOnForeignUnwind&) = delete;
  DyingOnForeignUnwind& operator=(const DyingOnForeignUnwind&) = delete;
  void returned() noexcept { returned_ = true; }

 private:
  int uncaught_;
  bool returned_ = false;
};

template <class F>
decltype(auto) guarded(F&& f) {
  DyingOnForeignUnwind sentinel;
  if constexpr (std::is_void_v<decltype(f())>) {
    f();
    sentinel.returned();
  } else {
    auto result = f();
    sentinel.returned();
    return result;
  }
}
#endif

// Opens a frame scope: counts one GIL nesting level and applies the deferred reference changes.
// Every entry point from Python opens one; so does Gil below.
class Scope {
 public:
  Scope() noexcept;
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

// Thrown by Gil on a background thread once the interpreter has begun to exit: from then on the
// module's threads leave Python alone and end quietly (the thread's top catches it).
struct InterpreterExiting {};

// Called (through Python's atexit) when the interpreter begins to exit.
void mark_interpreter_exiting() noexcept;

// Takes the GIL on a background thread; nests for free when this thread already holds it.
// Never construct one in a destructor: while the interpreter finalises, taking the GIL ends the
// calling thread by unwinding it.
class Gil {
 public:
  Gil();
  ~Gil();
  Gil(const Gil&) = delete;
  Gil& operator=(const Gil&) = delete;

 private:
  bool acquired_ = false;
  PyGILState_STATE state_{};
};

// Gives a background thread one Python thread state for its whole life, so that each Gil on it
// only takes and drops the GIL: creating and deleting a thread state per Gil costs more than the
// Python work of a small update (and Python code such as Queue.put run on a fresh thread state
// allocates a new frame stack each time). Construct it at the top of the thread's work, before
// any Gil, and call release() when that work ends normally; a thread that ends by an exception,
// or once the interpreter is exiting, leaves the state to the interpreter, which frees it when
// it finalises.
class ThreadState {
 public:
  ThreadState();
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;
  void release();

 private:
  PyGILState_STATE outer_{};
  PyThreadState* idle_ = nullptr;
};

// An owned Python reference. Copies and drops without the GIL go through the deferred queue, so a
// Ref may live in records that cross threads.
class Ref {
 public:
  Ref() noexcept = default;
  // Takes over a new reference (may be null).
  static Ref steal(PyObject* obj) noexcept { return Ref(obj); }
  // Adds a reference to a borrowed one.
  static Ref borrow(PyObject* obj) noexcept {
    if (obj) incref(obj);
    return Ref(obj);
  }
  Ref(const Ref& other) noexcept : obj_(other.obj_) {
    if (obj_) incref(obj_);
  }
  Ref(Ref&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(obj_, other.obj_);
    return *this;
  }
  ~Ref() {
    if (obj_) decref(obj_);
  }

  PyObject* get() const noexcept { return obj_; }
  PyObject* release() noexcept { return std::exchange(obj_, nullptr); }
  explicit operator bool() const noexcept { return obj_ != nullptr; }

 private:
  explicit Ref(PyObject* obj) noexcept : obj_(obj) {}
  PyObject* obj_ = nullptr;
};

}  // namespace plovan::py
