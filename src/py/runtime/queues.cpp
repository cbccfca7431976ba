#include "py/runtime/queues.hpp"

#include "py/bind/convert.hpp"

#include <algorithm>

namespace plovan::py {
namespace {

PyObject* put_name() {
  static PyObject* name = PyUnicode_InternFromString("put");  // kept for the process
  return name;
}

std::string repr_of(PyObject* obj) {
  if (obj == nullptr) return "None";
  try {
    return str_to_utf8(check(PyObject_Repr(obj)).get());
  } catch (const PyErrSet&) {
    PyErr_Clear();
    return "<unrepresentable object>";
  }
}

PyObject* interned(const char* text) {
  PyObject* s = PyUnicode_InternFromString(text);  // callers keep it for the process
  if (!s) raise_current();
  return s;
}

// Names and types the fast paths use, looked up once (GIL held) and kept for the process.
struct QueueTypes {
  PyObject* simple_queue = nullptr;
  PyObject* queue = nullptr;
  PyObject* deque = nullptr;
  PyObject* lock = nullptr;
  PyObject* condition = nullptr;
  PyObject* s_mutex = interned("mutex");
  PyObject* s_queue = interned("queue");
  PyObject* s_not_empty = interned("not_empty");
  PyObject* s_maxsize = interned("maxsize");
  PyObject* s_unfinished = interned("unfinished_tasks");
  PyObject* s_is_shutdown = interned("is_shutdown");
  PyObject* s_acquire = interned("acquire");
  PyObject* s_release = interned("release");
  PyObject* s_append = interned("append");
  PyObject* s_notify = interned("notify");
  PyObject* s_waiters = interned("_waiters");
  PyObject* s_lock = interned("_lock");
  PyObject* s_remove = interned("remove");
  PyObject* s_shutdown = interned("shutdown");

  static PyObject* attr_of(const char* module, const char* name) {
    Ref m = check(PyImport_ImportModule(module));
    return check(PyObject_GetAttrString(m.get(), name)).release();
  }
  QueueTypes() {
    simple_queue = attr_of("queue", "SimpleQueue");
    queue = attr_of("queue", "Queue");
    deque = attr_of("collections", "deque");
    lock = attr_of("_thread", "LockType");
    condition = attr_of("threading", "Condition");
  }
};

const QueueTypes* queue_types() {
  static const QueueTypes* types = [] {
    try {
      return new QueueTypes();  // kept for the process
    } catch (const PyErrSet&) {
      PyErr_Clear();
      return static_cast<QueueTypes*>(nullptr);
    }
  }();
  return types;
}

bool is_exactly(PyObject* obj, PyObject* type) { return reinterpret_cast<PyObject*>(Py_TYPE(obj)) == type; }

}  // namespace

QueuePort::QueuePort(PyObject* queue) : queue_(Ref::borrow(queue)) {
  const QueueTypes* t = queue_types();
  if (t == nullptr || queue == nullptr) return;
  const Kind kind = is_exactly(queue, t->simple_queue) ? Kind::Simple : is_exactly(queue, t->queue) ? Kind::Queue : Kind::Other;
  if (kind == Kind::Other) return;
  put_ = Ref::steal(PyObject_GetAttr(queue, put_name()));
  if (!put_) {
    PyErr_Clear();
    return;
  }
  kind_ = kind;
  if (kind == Kind::Queue) {
    // Queue.shutdown came with Python 3.13; only then does a put read is_shutdown.
    has_shutdown_ = PyObject_HasAttr(t->queue, t->s_shutdown) == 1;
    PyErr_Clear();
  }
}

void QueuePort::put_all(std::span<const Ref> items) {
  size_t done = 0;
  while (done < items.size()) {
    if (kind_ == Kind::Queue && queue_append_(items, done)) {
      if (done == items.size()) return;
    } else if (kind_ == Kind::Queue) {
      kind_ = Kind::Other;  // not as Queue makes it: from now on through put
    }
    // Full (or no fast way in): one item through put, which waits for room.
    PyObject* item = items[done++].get();
    if (kind_ == Kind::Other) {
      put(queue_.get(), item);
      continue;
    }
    PyObject* result = guarded([&] { return PyObject_CallFunctionObjArgs(put_.get(), item, nullptr); });
    if (result == nullptr) {
      PyErr_Clear();
    } else {
      Py_DECREF(result);
    }
  }
}

bool QueuePort::queue_parts_(PyObject* mutex, PyObject* dq, PyObject* not_empty) {
  if (mutex == mutex_.get() && dq == deque_.get() && not_empty == not_empty_.get()) return true;
  const QueueTypes* t = queue_types();
  mutex_ = deque_ = not_empty_ = acquire_ = release_ = append_ = notify_ = waiters_ = Ref();
  if (!is_exactly(mutex, t->lock) || !is_exactly(dq, t->deque) || !is_exactly(not_empty, t->condition)) return false;
  // The condition must be over the mutex (as Queue.__init__ makes it), or notifying it while
  // holding the mutex is not what notify allows.
  Ref cond_lock = Ref::steal(PyObject_GetAttr(not_empty, t->s_lock));
  Ref acquire = Ref::steal(PyObject_GetAttr(mutex, t->s_acquire));
  Ref release = Ref::steal(PyObject_GetAttr(mutex, t->s_release));
  Ref append = Ref::steal(PyObject_GetAttr(dq, t->s_append));
  Ref notify = Ref::steal(PyObject_GetAttr(not_empty, t->s_notify));
  Ref waiters = Ref::steal(PyObject_GetAttr(not_empty, t->s_waiters));
  PyErr_Clear();
  if (cond_lock.get() != mutex || !acquire || !release || !append || !notify) return false;
  mutex_ = Ref::borrow(mutex);
  deque_ = Ref::borrow(dq);
  not_empty_ = Ref::borrow(not_empty);
  acquire_ = std::move(acquire);
  release_ = std::move(release);
  append_ = std::move(append);
  notify_ = std::move(notify);
  if (waiters && is_exactly(waiters.get(), t->deque)) waiters_ = std::move(waiters);
  return true;
}

// What Condition.notify(n) does (the same in every Python from 3.9): release the oldest waiters'
// locks, n of them, and take them off the deque; a lock already released is passed over.
void QueuePort::queue_notify_(size_t n) {
  const QueueTypes* t = queue_types();
  if (!waiters_) {
    Ref count = Ref::steal(PyLong_FromSize_t(n));
    Ref notified = Ref::steal(count ? PyObject_CallFunctionObjArgs(notify_.get(), count.get(), nullptr) : nullptr);
    PyErr_Clear();
    return;
  }
  while (n > 0) {
    const Py_ssize_t waiting = PyObject_Length(waiters_.get());
    if (waiting <= 0) break;
    Ref waiter = Ref::steal(PySequence_GetItem(waiters_.get(), 0));
    if (!waiter) break;
    Ref released = Ref::steal(PyObject_CallMethodObjArgs(waiter.get(), t->s_release, nullptr));
    if (released) {
      --n;
    } else if (!PyErr_ExceptionMatches(PyExc_RuntimeError)) {
      break;
    }
    PyErr_Clear();
    Ref removed = Ref::steal(PyObject_CallMethodObjArgs(waiters_.get(), t->s_remove, waiter.get(), nullptr));
    if (!removed) {
      if (!PyErr_ExceptionMatches(PyExc_ValueError)) break;
      PyErr_Clear();
    }
  }
  PyErr_Clear();
}

// Queue.put, for a run of items: with its mutex held, append while there is room, count the
// unfinished tasks, wake the consumers once. The queue's parts are checked to be what Queue.__init__
// makes (their bound methods are kept while they stay the same objects), so that nothing a
// subclass or a caller changed is bypassed.
bool QueuePort::queue_append_(std::span<const Ref> items, size_t& done) {
  const QueueTypes* t = queue_types();
  PyObject* q = queue_.get();
  Ref mutex = Ref::steal(PyObject_GetAttr(q, t->s_mutex));
  Ref dq = Ref::steal(PyObject_GetAttr(q, t->s_queue));
  Ref not_empty = Ref::steal(PyObject_GetAttr(q, t->s_not_empty));
  Ref maxsize_obj = Ref::steal(PyObject_GetAttr(q, t->s_maxsize));
  if (!mutex || !dq || !not_empty || !maxsize_obj) {
    PyErr_Clear();
    return false;
  }
  if (!PyLong_Check(maxsize_obj.get()) || !queue_parts_(mutex.get(), dq.get(), not_empty.get())) return false;
  // Queue.shutdown (Python 3.13): put then raises, which only put itself should do.
  if (has_shutdown_) {
    Ref shut = Ref::steal(PyObject_GetAttr(q, t->s_is_shutdown));
    if (!shut || PyObject_IsTrue(shut.get()) != 0) {
      PyErr_Clear();
      return false;
    }
  }
  const long long maxsize = PyLong_AsLongLong(maxsize_obj.get());
  if (maxsize == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  return guarded([&] {
    Ref acquired = Ref::steal(PyObject_CallObject(acquire_.get(), nullptr));
    if (!acquired) {
      PyErr_Clear();
      return false;
    }
    size_t added = 0;
    const Py_ssize_t held = PyObject_Length(dq.get());
    if (held >= 0) {
      size_t room = items.size() - done;
      if (maxsize > 0) room = std::min<size_t>(room, maxsize > held ? static_cast<size_t>(maxsize - held) : 0);
      for (size_t i = 0; i < room; ++i) {
        PyObject* r = PyObject_CallFunctionObjArgs(append_.get(), items[done + i].get(), nullptr);
        if (!r) break;
        Py_DECREF(r);
        ++added;
      }
    }
    PyErr_Clear();
    if (added > 0) {
      Ref unfinished = Ref::steal(PyObject_GetAttr(q, t->s_unfinished));
      Ref count = Ref::steal(PyLong_FromSize_t(added));
      Ref sum = Ref::steal(unfinished && count ? PyNumber_Add(unfinished.get(), count.get()) : nullptr);
      if (sum) PyObject_SetAttr(q, t->s_unfinished, sum.get());
      PyErr_Clear();
      queue_notify_(added);
    }
    Ref released = Ref::steal(PyObject_CallObject(release_.get(), nullptr));
    PyErr_Clear();
    done += added;
    return true;
  });
}

void put(PyObject* queue, PyObject* item) {
  PyObject* result = guarded([&] { return PyObject_CallMethodObjArgs(queue, put_name(), item, nullptr); });
  if (result == nullptr) {
    PyErr_Clear();
  } else {
    Py_DECREF(result);
  }
}

std::string take_error_text() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref t = Ref::steal(type), v = Ref::steal(value), tb = Ref::steal(traceback);
  std::string out = "PyErr { type: " + repr_of(t.get()) + ", value: " + repr_of(v.get()) + ", traceback: ";
  out += tb ? "Some(" + repr_of(tb.get()) + ")" : std::string("None");
  out += " }";
  return out;
}

}  // namespace plovan::py
