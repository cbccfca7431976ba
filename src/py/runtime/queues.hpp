#pragma once
// Handing objects to the caller's Python queues from the module's threads (GIL held).
#include "py/bind/boundary.hpp"

#include <span>

namespace plovan::py {

// Calls queue.put(item) with one positional argument; whatever it raises is discarded.
void put(PyObject* queue, PyObject* item);

// One of the caller's queues as the response thread feeds it, GIL held. Exactly queue.SimpleQueue
// and exactly queue.Queue get a faster way in; any other object (subclasses included) gets its
// put method called for every item, as put() does.
class QueuePort {
 public:
  explicit QueuePort(PyObject* queue);

  // Puts the items in order, as calling put(queue, item) for each would; whatever a put raises is
  // discarded with its item. A SimpleQueue gets its bound put (looked up once) called per item; a
  // Queue gets as many items as it has room for under one hold of its mutex, with one notify of
  // its consumers, and waits through its own put only when it is full.
  void put_all(std::span<const Ref> items);

 private:
  enum class Kind { Other, Simple, Queue };
  // Appends items[done..] while the Queue has room; false when the queue is not as Queue makes
  // it (the items then go through put).
  bool queue_append_(std::span<const Ref> items, size_t& done);

  // Looks up (again) what the Queue fast path uses when the Queue's mutex, deque or condition is
  // not the one seen last; false when they are not as Queue.__init__ makes them.
  bool queue_parts_(PyObject* mutex, PyObject* dq, PyObject* not_empty);
  // not_empty.notify(n), GIL and mutex held: done here, as Condition.notify does it, when the
  // condition's waiters are a deque of locks; otherwise through notify.
  void queue_notify_(size_t n);

  Ref queue_;
  Ref put_;  // the bound put of an exact SimpleQueue or Queue
  Kind kind_ = Kind::Other;
  // The exact Queue's parts, as seen last (their identity is checked on every put), and the bound
  // methods of them that every put calls.
  Ref mutex_, deque_, not_empty_;
  Ref acquire_, release_, append_, notify_;
  Ref waiters_;  // not_empty._waiters when it is a deque, else null (then notify_ is called)
  bool has_shutdown_ = false;  // Queue.shutdown exists (Python 3.13): is_shutdown is read per put
};

// The Python object `make()` builds, or None when it cannot be built (the error is discarded).
template <class F>
Ref object_or_none(F&& make) {
  try {
    return make();
  } catch (const PyErrSet&) {
    PyErr_Clear();
    return Ref::borrow(Py_None);
  }
}

// Renders the pending Python exception as PyErr { type: .., value: .., traceback: .. } (the reprs
// of type and value) and clears it.
std::string take_error_text();

}  // namespace plovan::py
