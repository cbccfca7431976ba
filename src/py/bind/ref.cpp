#include "py/bind/ref.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace plovan::py {
namespace {

thread_local int t_gil_count = 0;
std::atomic<bool> g_exiting{false};
thread_local bool t_dying = false;

// Reference changes made by threads that did not hold the GIL, applied at the next entry into
// the module. Leaked on purpose: background threads may still use it while the process exits.
struct Deferred {
  std::mutex mutex;
  std::vector<PyObject*> increments;
  std::vector<PyObject*> decrements;
  std::atomic<bool> dirty{false};
};

Deferred& deferred() {
  static Deferred* d = new Deferred;
  return *d;
}

void apply_deferred() {
  Deferred& d = deferred();
  if (!d.dirty.exchange(false, std::memory_order_acq_rel)) return;
  std::vector<PyObject*> inc, dec;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    inc.swap(d.increments);
    dec.swap(d.decrements);
  }
  for (PyObject* o : inc) Py_INCREF(o);
  for (PyObject* o : dec) Py_DECREF(o);
}

void enter_frame() noexcept {
  ++t_gil_count;
  apply_deferred();
}

void leave_frame() noexcept { --t_gil_count; }

void push_deferred(PyObject* obj, bool increment) noexcept {
  Deferred& d = deferred();
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    (increment ? d.increments : d.decrements).push_back(obj);
  }
  d.dirty.store(true, std::memory_order_release);
}

}  // namespace

bool gil_held() noexcept { return t_gil_count > 0 && !t_dying; }
void mark_dying() noexcept { t_dying = true; }
bool dying() noexcept { return t_dying; }

void incref(PyObject* obj) noexcept {
  if (t_dying) return;
  if (gil_held()) {
    Py_INCREF(obj);
  } else {
    push_deferred(obj, true);
  }
}

void decref(PyObject* obj) noexcept {
  if (t_dying) return;  // the interpreter is gone or going: leak rather than touch it
  if (gil_held()) {
    Py_DECREF(obj);
  } else {
    push_deferred(obj, false);
  }
}

Scope::Scope() noexcept { enter_frame(); }
Scope::~Scope() { leave_frame(); }

void mark_interpreter_exiting() noexcept { g_exiting.store(true, std::memory_order_release); }

Gil::Gil() {
  if (t_gil_count > 0) return;
  // After the interpreter has finalised, PyGILState_Ensure would touch freed state.
  if (g_exiting.load(std::memory_order_acquire)) throw InterpreterExiting{};
  state_ = guarded([] { return PyGILState_Ensure(); });
  acquired_ = true;
  enter_frame();
}

Gil::~Gil() {
  if (!acquired_ || t_dying) return;
  leave_frame();
  PyGILState_Release(state_);
}

ThreadState::ThreadState() {
  if (g_exiting.load(std::memory_order_acquire)) throw InterpreterExiting{};
  outer_ = guarded([] { return PyGILState_Ensure(); });
  idle_ = PyEval_SaveThread();
}

void ThreadState::release() {
  if (!idle_ || t_dying || g_exiting.load(std::memory_order_acquire)) return;
  guarded([this] { PyEval_RestoreThread(idle_); });
  idle_ = nullptr;
  PyGILState_Release(outer_);
}

}  // namespace plovan::py
