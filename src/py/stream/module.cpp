// plovan.sdk._stream: native per-module sample buffers for the Client's streams, and the router
// that the runtime of plovan.sdk._sdk feeds through the C interface of stream/data_sink.h (passed
// as its data queue), without the GIL and without a Python object per update.
#include "py/bind/convert.hpp"
#include "py/bind/error.hpp"
#include "py/bind/numpy_bridge.hpp"
#include "stream/data_sink.h"
#include "stream/router.hpp"
#include "stream/sample_buffer.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>

namespace plovan::py::stream_module {
namespace {

using plovan::stream::Router;
using plovan::stream::SampleBuffer;
using plovan::stream::Taken;

constexpr std::array<int, 9> kTypeNums{7, 8, 12, 5, 6, 11, 2, 3, 4};  // by plovan_value_type
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

struct BufferObject {
  PyObject_HEAD
  std::shared_ptr<SampleBuffer> core;
  PyObject* module_urn;
  // The field URNs (a tuple of str) of the fields last read, made once per field set.
  std::shared_ptr<const plovan::stream::Schema> keys_schema;
  PyObject* keys;
};

struct RouterObject {
  PyObject_HEAD
  std::shared_ptr<Router> core;
};

PyTypeObject* g_buffer_type = nullptr;  // kept for the process
PyTypeObject* g_router_type = nullptr;

BufferObject* as_buffer(PyObject* self) { return reinterpret_cast<BufferObject*>(self); }
RouterObject* as_router(PyObject* self) { return reinterpret_cast<RouterObject*>(self); }

PyObject* chunk_class() {
  static PyObject* cls = nullptr;  // kept for the process
  if (cls == nullptr) {
    Ref module = check(PyImport_ImportModule("plovan.sdk._chunk"));
    cls = check(PyObject_GetAttrString(module.get(), "Chunk")).release();
  }
  return cls;
}

// A Chunk made as Chunk(module_urn, timestamps, columns) makes it, without running __init__ as
// Python code: Chunk's __init__ only stores the three into its slots, which this does directly.
// It runs on every read, right after the reader wakes (when it is on the latency's path).
Ref new_chunk(PyObject* module_urn, PyObject* timestamps, PyObject* columns) {
  static PyObject* names[3] = {PyUnicode_InternFromString("module_urn"), PyUnicode_InternFromString("timestamps"),
                               PyUnicode_InternFromString("columns")};  // kept for the process
  PyObject* cls = chunk_class();
  if (!PyType_Check(cls) || names[0] == nullptr || names[1] == nullptr || names[2] == nullptr) {
    PyErr_Clear();
    return check(PyObject_CallFunctionObjArgs(cls, module_urn, timestamps, columns, nullptr));
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref chunk = check(alloc(type, 0));
  PyObject* values[3] = {module_urn, timestamps, columns};
  for (int i = 0; i < 3; ++i) check_status(PyObject_GenericSetAttr(chunk.get(), names[i], values[i]));
  return chunk;
}

// The field URNs of `t`'s fields as str, kept by the buffer while its fields stay the same.
PyObject* keys_of(BufferObject* b, const Taken& t) {
  if (b->keys != nullptr && b->keys_schema == t.schema) return b->keys;
  const auto& columns = t.schema->columns;
  Ref keys = check(PyTuple_New(static_cast<Py_ssize_t>(columns.size())));
  for (size_t c = 0; c < columns.size(); ++c) {
    PyObject* key = PyUnicode_FromStringAndSize(columns[c].urn.data(), static_cast<Py_ssize_t>(columns[c].urn.size()));
    if (!key) raise_current();
    PyTuple_SetItem(keys.get(), static_cast<Py_ssize_t>(c), key);
  }
  Py_XDECREF(b->keys);
  b->keys = keys.release();
  b->keys_schema = t.schema;
  return b->keys;
}

// The Chunk of samples copied out of a buffer: every array a view into the one block of the take,
// which the arrays keep alive (also after the buffer and its client are gone).
Ref chunk_of(BufferObject* b, Taken& t) {
  PyObject* module_urn = b->module_urn;
  numpy::ensure_api();
  const auto n = static_cast<intptr_t>(t.n);
  Ref owner = numpy::owner(std::shared_ptr<void>(t.block, t.block.get()));
  Ref timestamps = numpy::view(owner.get(), t.timestamp_data(), kTypeNums[PLOVAN_U64], 8, std::span<const intptr_t>(&n, 1));
  Ref columns = check(PyDict_New());
  if (t.schema) {
    PyObject* keys = keys_of(b, t);
    for (size_t c = 0; c < t.schema->columns.size(); ++c) {
      const auto& spec = t.schema->columns[c];
      PyObject* key = PyTuple_GetItem(keys, static_cast<Py_ssize_t>(c));
      Ref value;
      if (spec.kind == PLOVAN_COLUMN_BYTES) {
        value = check(PyList_New(static_cast<Py_ssize_t>(t.bytes[c].size())));
        for (size_t i = 0; i < t.bytes[c].size(); ++i) {
          const std::string& item = t.bytes[c][i];
          PyObject* b = PyBytes_FromStringAndSize(item.data(), static_cast<Py_ssize_t>(item.size()));
          if (!b) raise_current();
          PyList_SetItem(value.get(), static_cast<Py_ssize_t>(i), b);
        }
      } else {
        std::array<intptr_t, plovan::stream::kMaxSampleDims + 1> shape{};
        shape[0] = n;
        for (size_t d = 0; d < spec.dims.size(); ++d) shape[d + 1] = static_cast<intptr_t>(spec.dims[d]);
        value = numpy::view(owner.get(), t.column_data(c), kTypeNums[spec.type], plovan::stream::value_size(spec.type),
                            std::span<const intptr_t>(shape.data(), spec.dims.size() + 1));
      }
      check_status(PyDict_SetItem(columns.get(), key, value.get()));
    }
  }
  return new_chunk(module_urn, timestamps.get(), columns.get());
}

size_t count_arg(PyObject* value, const char* what, bool none_is_all) {
  if (value == nullptr || value == Py_None) {
    if (none_is_all) return std::numeric_limits<size_t>::max();
    raise(PyExc_TypeError, std::string(what) + " must be an int");
  }
  const long long n = PyLong_AsLongLong(value);
  if (n == -1 && PyErr_Occurred()) raise_current();
  if (n < 0) raise(PyExc_ValueError, std::string(what) + " must not be negative");
  return static_cast<size_t>(n);
}

// -- Buffer -------------------------------------------------------------------------------------

// A buffer's limit in bytes: a positive int, None for the default.
size_t max_bytes_of(PyObject* value) {
  if (value == Py_None) return plovan::stream::kDefaultMaxBytes;
  if (!PyLong_Check(value)) raise(PyExc_TypeError, "max_bytes must be an int or None");
  const unsigned long long n = PyLong_AsUnsignedLongLong(value);
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise(PyExc_ValueError, "max_bytes must be a positive number of bytes");
  }
  if (n < 1) raise(PyExc_ValueError, "max_bytes must be a positive number of bytes");
  return static_cast<size_t>(std::min<unsigned long long>(n, std::numeric_limits<size_t>::max()));
}

PyObject* buffer_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static const char* names[] = {"module_urn", "capacity", "max_bytes", nullptr};
    PyObject* urn = nullptr;
    Py_ssize_t capacity = 0;
    PyObject* max_bytes_arg = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "Un|O:Buffer", const_cast<char**>(names), &urn, &capacity,
                                     &max_bytes_arg)) {
      raise_current();
    }
    if (capacity < 1) raise(PyExc_ValueError, "a stream buffer holds at least one sample");
    const size_t max_bytes = max_bytes_of(max_bytes_arg);
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref self = check(alloc(type, 0));
    BufferObject* b = as_buffer(self.get());
    new (&b->core)
        std::shared_ptr<SampleBuffer>(std::make_shared<SampleBuffer>(static_cast<size_t>(capacity), max_bytes));
    new (&b->keys_schema) std::shared_ptr<const plovan::stream::Schema>();
    b->keys = nullptr;
    Py_INCREF(urn);
    b->module_urn = urn;
    return self;
  });
}

void buffer_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  BufferObject* b = as_buffer(self);
  b->core.~shared_ptr();
  b->keys_schema.~shared_ptr();
  Py_XDECREF(b->keys);
  Py_XDECREF(b->module_urn);
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

PyObject* buffer_take(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static const char* names[] = {"max_samples", nullptr};
    PyObject* max = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:take", const_cast<char**>(names), &max)) raise_current();
    const size_t n = count_arg(max, "max_samples", true);
    BufferObject* b = as_buffer(self);
    Taken t = b->core->take(n);
    if (t.n == 0 && t.ended) return Ref::borrow(Py_None);
    return chunk_of(b, t);
  });
}

PyObject* buffer_latest(PyObject* self, PyObject* arg) {
  return boundary([&] {
    const size_t n = count_arg(arg, "n", false);
    BufferObject* b = as_buffer(self);
    Taken t = b->core->latest(n);
    return chunk_of(b, t);
  });
}

// The deadline of a wait of `timeout` seconds (None: no deadline).
std::optional<std::chrono::steady_clock::time_point> deadline_of(PyObject* timeout) {
  if (timeout == nullptr || timeout == Py_None) return std::nullopt;
  const double seconds = PyFloat_AsDouble(timeout);
  if (seconds == -1.0 && PyErr_Occurred()) raise_current();
  if (std::isnan(seconds)) raise(PyExc_ValueError, "timeout must be a number");
  const double capped = std::min(std::max(seconds, 0.0), 1e9);
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(capped));
}

// Runs `wait(slice)` with the GIL released until it returns true, or the deadline passes (false),
// in slices, so that a signal (Ctrl-C) interrupts the wait.
template <class Wait>
bool wait_released(std::optional<std::chrono::steady_clock::time_point> deadline, Wait wait) {
  for (;;) {
    std::chrono::nanoseconds slice = kWaitSlice;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      if (left < slice) slice = std::max(left, std::chrono::steady_clock::duration::zero());
    }
    PyThreadState* state = PyEval_SaveThread();
    const bool ready = wait(slice);
    PyEval_RestoreThread(state);
    if (ready) return true;
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
    if (PyErr_CheckSignals() < 0) raise_current();
  }
}

// Until a sample is buffered or the buffer is closed (true), or the deadline passes (false).
bool wait_released(const std::shared_ptr<SampleBuffer>& core,
                   std::optional<std::chrono::steady_clock::time_point> deadline) {
  return wait_released(deadline, [&](std::chrono::nanoseconds slice) { return core->wait(slice); });
}

PyObject* buffer_wait(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static const char* names[] = {"timeout", nullptr};
    PyObject* timeout = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:wait", const_cast<char**>(names), &timeout)) raise_current();
    auto deadline = deadline_of(timeout);
    std::shared_ptr<SampleBuffer> core = as_buffer(self)->core;
    return Ref::borrow(wait_released(core, deadline) ? Py_True : Py_False);
  });
}

// take() after waiting (GIL released) for a sample, the end or the timeout: one call per read.
PyObject* buffer_read(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static const char* names[] = {"max_samples", "timeout", nullptr};
    PyObject* max = Py_None;
    PyObject* timeout = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:read", const_cast<char**>(names), &max, &timeout)) {
      raise_current();
    }
    const size_t n = count_arg(max, "max_samples", true);
    auto deadline = deadline_of(timeout);
    BufferObject* b = as_buffer(self);
    std::shared_ptr<SampleBuffer> core = b->core;
    Taken t = core->take(n);
    if (t.n == 0 && !t.ended && n > 0 && wait_released(core, deadline)) t = core->take(n);
    if (t.n == 0 && t.ended) return Ref::borrow(Py_None);
    return chunk_of(b, t);
  });
}

// -- read_rows: samples straight into a caller's array, row by row ------------------------------

// The array interface type strings of the row formats, in plovan::stream::RowFormat's order.
constexpr std::array<const char*, 6> kRowTypestrs{"<f4", "<f8", "|i1", "<i2", "<i4", "<i8"};

// The memory and shape of a writeable C-ordered NumPy array, from its __array_interface__ (the
// stable ABI of Python 3.9 has no buffer protocol); `format` is the index of its type string in
// `types` (ValueError when it is none of them).
struct ArrayMemory {
  void* data = nullptr;
  std::array<size_t, 2> shape{};
  size_t format = 0;
};

ArrayMemory writeable_array(PyObject* array, const char* what, int ndim, std::span<const char* const> types) {
  Ref iface = Ref::steal(PyObject_GetAttrString(array, "__array_interface__"));
  if (!iface || !PyDict_Check(iface.get())) {
    PyErr_Clear();
    raise(PyExc_TypeError, std::string(what) + " must be a NumPy array");
  }
  PyObject* strides = PyDict_GetItemString(iface.get(), "strides");
  PyObject* shape = PyDict_GetItemString(iface.get(), "shape");
  PyObject* data = PyDict_GetItemString(iface.get(), "data");
  PyObject* typestr = PyDict_GetItemString(iface.get(), "typestr");
  if ((strides != nullptr && strides != Py_None) || shape == nullptr || !PyTuple_Check(shape) ||
      PyTuple_Size(shape) != ndim || data == nullptr || !PyTuple_Check(data) || PyTuple_Size(data) != 2 ||
      typestr == nullptr || !PyUnicode_Check(typestr)) {
    raise(PyExc_ValueError, std::string(what) + " must be a C-contiguous array of " + std::to_string(ndim) +
                                (ndim == 1 ? " dimension" : " dimensions"));
  }
  ArrayMemory m;
  m.format = types.size();
  for (size_t i = 0; i < types.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(typestr, types[i]) == 0) m.format = i;
  }
  if (m.format == types.size()) raise(PyExc_ValueError, std::string(what) + " has a value type it cannot take");
  if (PyObject_IsTrue(PyTuple_GetItem(data, 1)) != 0) raise(PyExc_ValueError, std::string(what) + " is read-only");
  m.data = PyLong_AsVoidPtr(PyTuple_GetItem(data, 0));
  if (m.data == nullptr && PyErr_Occurred()) raise_current();
  for (int d = 0; d < ndim; ++d) {
    m.shape[static_cast<size_t>(d)] = PyLong_AsSize_t(PyTuple_GetItem(shape, d));
    if (PyErr_Occurred()) raise_current();
  }
  return m;
}

// take_rows() after waiting (GIL released) for a sample, the end or the timeout.
PyObject* buffer_read_rows(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static const char* names[] = {"out", "timestamps", "segment", "timeout", nullptr};
    PyObject* out = nullptr;
    PyObject* timestamps = nullptr;
    unsigned long long segment = 0;
    PyObject* timeout = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOK|O:read_rows", const_cast<char**>(names), &out, &timestamps,
                                     &segment, &timeout)) {
      raise_current();
    }
    auto deadline = deadline_of(timeout);
    std::shared_ptr<SampleBuffer> core = as_buffer(self)->core;
    auto take = [&] {
      // looked up after each wait, with the GIL held: the arrays cannot change meanwhile
      const ArrayMemory rows = writeable_array(out, "out", 2, kRowTypestrs);
      static constexpr std::array<const char*, 1> kTimes{"<u8"};
      const ArrayMemory times = writeable_array(timestamps, "timestamps", 1, kTimes);
      if (times.shape[0] < rows.shape[0]) raise(PyExc_ValueError, "timestamps must have a place for every row of out");
      return core->take_rows(segment, rows.data, rows.shape[0], rows.shape[1],
                             static_cast<plovan::stream::RowFormat>(rows.format), static_cast<uint64_t*>(times.data));
    };
    plovan::stream::Rows r = take();
    if (r.n == 0 && !r.ended && r.segment == segment && wait_released(core, deadline)) r = take();
    if (r.n == 0 && r.ended) return Ref::borrow(Py_None);
    Ref n = check(PyLong_FromSize_t(r.n));
    Ref id = check(PyLong_FromUnsignedLongLong(r.segment));
    return check(PyTuple_Pack(2, n.get(), id.get()));
  });
}

// The arrivals noted since the last call as three fresh arrays (seconds on CLOCK_MONOTONIC as
// float64, the newest hub timestamp and the sample count of each update, both uint64).
PyObject* buffer_arrivals(PyObject* self, PyObject*) {
  return boundary([&] {
    numpy::ensure_api();
    plovan::stream::Arrivals a = as_buffer(self)->core->arrivals();
    const auto n = static_cast<intptr_t>(a.newest.size());
    const std::span<const intptr_t> shape(&n, 1);
    Ref received = numpy::copy(a.received_s.data(), numpy::type_num<double>(), sizeof(double), shape);
    Ref newest = numpy::copy(a.newest.data(), numpy::type_num<uint64_t>(), sizeof(uint64_t), shape);
    Ref samples = numpy::copy(a.samples.data(), numpy::type_num<uint64_t>(), sizeof(uint64_t), shape);
    return check(PyTuple_Pack(3, received.get(), newest.get(), samples.get()));
  });
}

PyObject* buffer_close(PyObject* self, PyObject*) {
  return boundary([&] {
    as_buffer(self)->core->close();
    return Ref::borrow(Py_None);
  });
}

PyObject* buffer_arm(PyObject* self, PyObject*) {
  return boundary([&] { return Ref::borrow(as_buffer(self)->core->arm() ? Py_True : Py_False); });
}

PyObject* buffer_fileno(PyObject* self, PyObject*) {
  return boundary([&] {
    const int fd = as_buffer(self)->core->wakeup_fd();
    if (fd < 0) raise(PyExc_OSError, "could not make the stream's wakeup descriptor");
    return check(PyLong_FromLong(fd));
  });
}

PyObject* buffer_clear_wakeup(PyObject* self, PyObject*) {
  return boundary([&] {
    as_buffer(self)->core->clear_wakeup();
    return Ref::borrow(Py_None);
  });
}

PyObject* buffer_get_module_urn(PyObject* self, void*) {
  return boundary([&] { return Ref::borrow(as_buffer(self)->module_urn); });
}
PyObject* buffer_get_dropped(PyObject* self, void*) {
  return boundary([&] { return check(PyLong_FromUnsignedLongLong(as_buffer(self)->core->dropped())); });
}
PyObject* buffer_get_rejected(PyObject* self, void*) {
  return boundary([&] { return check(PyLong_FromUnsignedLongLong(as_buffer(self)->core->rejected())); });
}
PyObject* buffer_get_losses(PyObject* self, void*) {
  return boundary([&] { return check(PyLong_FromUnsignedLongLong(as_buffer(self)->core->losses())); });
}
PyObject* buffer_get_closed(PyObject* self, void*) {
  return boundary([&] { return Ref::borrow(as_buffer(self)->core->closed() ? Py_True : Py_False); });
}
PyObject* buffer_get_capacity(PyObject* self, void*) {
  return boundary([&] { return check(PyLong_FromSize_t(as_buffer(self)->core->capacity())); });
}
int buffer_set_capacity(PyObject* self, PyObject* value, void*) {
  return boundary_status([&] {
    if (value == nullptr) raise(PyExc_AttributeError, "capacity cannot be deleted");
    const size_t n = count_arg(value, "capacity", false);
    if (n < 1) raise(PyExc_ValueError, "a stream buffer holds at least one sample");
    as_buffer(self)->core->set_capacity(n);
  });
}

PyObject* buffer_get_max_bytes(PyObject* self, void*) {
  return boundary([&] { return check(PyLong_FromSize_t(as_buffer(self)->core->max_bytes())); });
}
int buffer_set_max_bytes(PyObject* self, PyObject* value, void*) {
  return boundary_status([&] {
    if (value == nullptr) raise(PyExc_AttributeError, "max_bytes cannot be deleted");
    as_buffer(self)->core->set_max_bytes(max_bytes_of(value));
  });
}
PyObject* buffer_get_nbytes(PyObject* self, void*) {
  return boundary([&] { return check(PyLong_FromSize_t(as_buffer(self)->core->bytes())); });
}

Py_ssize_t buffer_len(PyObject* self) { return static_cast<Py_ssize_t>(as_buffer(self)->core->size()); }

PyObject* buffer_repr(PyObject* self) {
  return boundary([&] {
    BufferObject* b = as_buffer(self);
    return check(PyUnicode_FromFormat("<plovan.sdk._stream.Buffer %U %zu/%zu samples>", b->module_urn, b->core->size(),
                                      b->core->capacity()));
  });
}

PyMethodDef buffer_methods[] = {
    {"take", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(buffer_take)), METH_VARARGS | METH_KEYWORDS,
     "take($self, /, max_samples=None)\n--\n\nRemoves and returns the oldest samples (at most max_samples) as "
     "one chunk of updates with the same fields; an empty chunk when none are buffered, None once the buffer is "
     "closed and empty."},
    {"latest", buffer_latest, METH_O,
     "latest($self, n, /)\n--\n\nA copy of the newest n samples (fewer when fewer are buffered); consumes nothing."},
    {"read", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(buffer_read)), METH_VARARGS | METH_KEYWORDS,
     "read($self, /, max_samples=None, timeout=None)\n--\n\nWaits, without the GIL, until a sample is "
     "buffered, the buffer is closed or the timeout passes, then takes as take() does."},
    {"read_rows", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(buffer_read_rows)),
     METH_VARARGS | METH_KEYWORDS,
     "read_rows($self, /, out, timestamps, segment, timeout=None)\n--\n\nWaits as read() does, then removes the "
     "oldest samples (at most len(out)) of the oldest run of updates with the same fields into out, a C-ordered "
     "(rows, channels) array of float32, float64, int8, int16, int32 or int64, each sample's Number and Tensor "
     "values side by side in field order, and their timestamps into timestamps (uint64, a place per row). Only "
     "when that run is `segment` (an id, unique in the process) and has channels values per sample and no Bytes "
     "fields; otherwise it takes nothing. Returns (samples taken, the id of the oldest run, 0 when it cannot be taken "
     "as such rows): an id other than `segment` means other fields, to be taken with read(); None once the buffer "
     "is closed and empty."},
    {"wait", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(buffer_wait)), METH_VARARGS | METH_KEYWORDS,
     "wait($self, /, timeout=None)\n--\n\nWaits, without the GIL, until a sample is buffered or the buffer is closed; "
     "False on timeout."},
    {"arrivals", buffer_arrivals, METH_NOARGS,
     "arrivals($self, /)\n--\n\nRemoves and returns what was noted of each data update kept since the last call, "
     "oldest first (the newest 4096): (received, newest, samples), three fresh arrays of one entry per update: when "
     "its frame was read (seconds on the clock of time.monotonic(), float64), the hub timestamp of its newest sample "
     "and its number of samples (uint64)."},
    {"close", buffer_close, METH_NOARGS, "No more samples will come: readers drain what is left, then see the end."},
    {"arm", buffer_arm, METH_NOARGS,
     "True when the caller should wait for fileno() to become readable (nothing buffered, not closed)."},
    {"fileno", buffer_fileno, METH_NOARGS,
     "A descriptor that becomes readable when samples arrive or the buffer closes after arm() returned True."},
    {"clear_wakeup", buffer_clear_wakeup, METH_NOARGS, "Empties the wakeup descriptor."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef buffer_getset[] = {
    {"module_urn", buffer_get_module_urn, nullptr, "The module whose samples these are.", nullptr},
    {"dropped", buffer_get_dropped, nullptr,
     "Samples lost to a full buffer, by capacity or by max_bytes (the oldest go first).", nullptr},
    {"rejected", buffer_get_rejected, nullptr,
     "Data updates not kept because their columns did not hold one value per timestamp.", nullptr},
    {"losses", buffer_get_losses, nullptr, "dropped + rejected (one look, for news to log).", nullptr},
    {"closed", buffer_get_closed, nullptr, "True once no more samples will come.", nullptr},
    {"capacity", buffer_get_capacity, buffer_set_capacity, "How many samples the buffer holds at most.", nullptr},
    {"max_bytes", buffer_get_max_bytes, buffer_set_max_bytes,
     "How much memory the buffer holds at most (256 MiB unless set; None sets the default): its samples' values and "
     "timestamps, the contents of Bytes items, a constant per change of the field set. The oldest samples go first "
     "when it is reached; the newest sample is kept whatever it costs. Lowering it drops the oldest samples beyond "
     "it.", nullptr},
    {"nbytes", buffer_get_nbytes, nullptr, "The memory the buffer holds now, as max_bytes counts it.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot buffer_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(buffer_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(buffer_dealloc)},
    {Py_tp_methods, buffer_methods},
    {Py_tp_getset, buffer_getset},
    {Py_tp_repr, reinterpret_cast<void*>(buffer_repr)},
    {Py_sq_length, reinterpret_cast<void*>(buffer_len)},
    {Py_tp_doc, const_cast<char*>("Buffer(module_urn, capacity, max_bytes=None)\n--\n\nThe samples of one module "
                                  "waiting to be read, at most capacity of them in at most max_bytes of memory "
                                  "(None: 256 MiB), filled by a Router. In a child process forked after it was made it is "
                                  "closed and empty.")},
    {0, nullptr}};

PyType_Spec buffer_spec = {"plovan.sdk._stream.Buffer", sizeof(BufferObject), 0, Py_TPFLAGS_DEFAULT, buffer_slots};

// -- Router -------------------------------------------------------------------------------------

// The largest byte limit a router may ask for (the runtime's own cap, 4 GiB), and the largest
// number of modules kept.
constexpr uint64_t kMaxByteSetting = uint64_t{1} << 32;
constexpr uint64_t kMaxModulesSetting = uint64_t{1} << 32;
constexpr double kMaxSeconds = 86400.0;

// A time in seconds: a number, finite, above zero and at most a day.
double seconds_arg(PyObject* value, const char* name) {
  const double seconds = PyFloat_AsDouble(value);
  if (seconds == -1.0 && PyErr_Occurred()) raise_current();
  if (!(seconds > 0) || !(seconds <= kMaxSeconds)) {
    raise(PyExc_ValueError, std::string(name) + " must be a number of seconds above 0 and at most 86400, not " +
                                std::to_string(seconds));
  }
  return seconds;
}

// A count from 0 (the default) to `max`.
uint64_t count_arg(PyObject* value, const char* name, uint64_t max) {
  if (!PyLong_Check(value) || PyBool_Check(value)) raise(PyExc_TypeError, std::string(name) + " must be an int");
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(value, &overflow);
  if (n == -1 && PyErr_Occurred()) raise_current();
  if (overflow != 0 || n < 0 || static_cast<unsigned long long>(n) > max) {
    raise(PyExc_ValueError, std::string(name) + " must be 0 (the default) or from 1 to " + std::to_string(max));
  }
  return static_cast<uint64_t>(n);
}

PyObject* router_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static const char* names[] = {"liveness", "handshake_timeout", "max_message_bytes", "max_buffered_bytes",
                                  "max_modules", "keep_buffers", nullptr};
    PyObject *liveness = Py_None, *handshake = nullptr, *max_message = nullptr, *max_buffered = nullptr,
             *max_modules = nullptr;
    int keep = 0;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|$OOOOOp:Router", const_cast<char**>(names), &liveness,
                                     &handshake, &max_message, &max_buffered, &max_modules, &keep)) {
      raise_current();
    }
    plovan::stream::RouterSettings settings;
    if (liveness != Py_None) settings.liveness_s = seconds_arg(liveness, "liveness");
    if (handshake != nullptr) settings.handshake_timeout_s = seconds_arg(handshake, "handshake_timeout");
    if (max_message != nullptr) settings.max_message_bytes = count_arg(max_message, "max_message_bytes", kMaxByteSetting);
    if (max_buffered != nullptr) {
      settings.max_buffered_bytes = count_arg(max_buffered, "max_buffered_bytes", kMaxByteSetting);
    }
    if (max_modules != nullptr) settings.max_modules = count_arg(max_modules, "max_modules", kMaxModulesSetting);
    settings.keep_buffers = keep != 0;
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    Ref self = check(alloc(type, 0));
    new (&as_router(self.get())->core) std::shared_ptr<Router>(std::make_shared<Router>(settings));
    return self;
  });
}

void router_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  as_router(self)->core.~shared_ptr();
  auto free = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free(self);
  Py_DECREF(type);
}

std::string urn_arg(PyObject* urn) {
  if (!PyUnicode_Check(urn)) raise(PyExc_TypeError, "module_urn must be a str");
  return str_to_utf8(urn);
}

BufferObject* buffer_arg(PyObject* buffer) {
  if (Py_TYPE(buffer) != g_buffer_type) raise(PyExc_TypeError, "buffer must be a plovan.sdk._stream.Buffer");
  return as_buffer(buffer);
}

PyObject* router_add(PyObject* self, PyObject* args) {
  return boundary([&] {
    PyObject *urn = nullptr, *buffer = nullptr;
    if (!PyArg_ParseTuple(args, "OO:add", &urn, &buffer)) raise_current();
    as_router(self)->core->add(urn_arg(urn), buffer_arg(buffer)->core);
    return Ref::borrow(Py_None);
  });
}

PyObject* router_remove(PyObject* self, PyObject* args) {
  return boundary([&] {
    PyObject *urn = nullptr, *buffer = nullptr;
    if (!PyArg_ParseTuple(args, "OO:remove", &urn, &buffer)) raise_current();
    as_router(self)->core->remove(urn_arg(urn), buffer_arg(buffer)->core.get());
    return Ref::borrow(Py_None);
  });
}

PyObject* router_close(PyObject* self, PyObject*) {
  return boundary([&] {
    as_router(self)->core->close();
    return Ref::borrow(Py_None);
  });
}

// The runtime puts None (its quit notice) on every data queue after the last data update.
PyObject* router_put(PyObject* self, PyObject* item) {
  return boundary([&] {
    if (item != Py_None) {
      raise(PyExc_TypeError, "a Router takes data from the runtime of plovan.sdk._sdk only (and None to close)");
    }
    as_router(self)->core->quit();
    return Ref::borrow(Py_None);
  });
}

// Waits without the GIL, in slices so that a signal (Ctrl-C) interrupts it, until the connection
// has opened or ended (True) or the timeout has passed (False).
PyObject* router_wait_opened(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static const char* names[] = {"timeout", nullptr};
    PyObject* timeout = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:wait_opened", const_cast<char**>(names), &timeout)) {
      raise_current();
    }
    auto deadline = deadline_of(timeout);
    std::shared_ptr<Router> core = as_router(self)->core;
    const bool ready = wait_released(deadline, [&](std::chrono::nanoseconds slice) { return core->wait_opened(slice); });
    return Ref::borrow(ready ? Py_True : Py_False);
  });
}

PyObject* router_get_unrouted(PyObject* self, void*) {
  return boundary([&] { return check(PyLong_FromUnsignedLongLong(as_router(self)->core->unrouted())); });
}
PyObject* router_get_closed(PyObject* self, void*) {
  return boundary([&] { return Ref::borrow(as_router(self)->core->closed() ? Py_True : Py_False); });
}
PyObject* router_get_opened(PyObject* self, void*) {
  return boundary([&] { return Ref::borrow(as_router(self)->core->state().opened ? Py_True : Py_False); });
}
PyObject* router_get_ended(PyObject* self, void*) {
  return boundary([&] { return Ref::borrow(as_router(self)->core->state().ended ? Py_True : Py_False); });
}
PyObject* router_get_end_kind(PyObject* self, void*) {
  return boundary([&] {
    const auto state = as_router(self)->core->state();
    if (!state.ended) return Ref::borrow(Py_None);
    const std::string_view name = plovan::stream::end_kind_name(state.end_kind);
    return check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  });
}
PyObject* router_get_end_reason(PyObject* self, void*) {
  return boundary([&] {
    const auto state = as_router(self)->core->state();
    if (!state.ended) return Ref::borrow(Py_None);
    return check(PyUnicode_DecodeUTF8(state.end_reason.data(), static_cast<Py_ssize_t>(state.end_reason.size()),
                                      "replace"));
  });
}
PyObject* router_get_losses(PyObject* self, void*) {
  return boundary([&] {
    const auto state = as_router(self)->core->state();
    Ref losses = check(PyDict_New());
    for (uint32_t k = 0; k < PLOVAN_LOST_KINDS; ++k) {
      Ref count = check(PyLong_FromUnsignedLongLong(state.losses[k]));
      const std::string name(plovan::stream::loss_kind_name(k));
      check_status(PyDict_SetItemString(losses.get(), name.c_str(), count.get()));
    }
    return losses;
  });
}

PyMethodDef router_methods[] = {
    {"add", router_add, METH_VARARGS, "add($self, module_urn, buffer, /)\n--\n\nRoutes the module's data updates to buffer."},
    {"remove", router_remove, METH_VARARGS,
     "remove($self, module_urn, buffer, /)\n--\n\nStops routing the module's data updates to buffer."},
    {"close", router_close, METH_NOARGS, "No more data: closes every buffer (and every buffer added later)."},
    {"put", router_put, METH_O,
     "put($self, item, /)\n--\n\nThe runtime's quit notice: closes the router (and its buffers, unless it keeps them)."},
    {"wait_opened", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(router_wait_opened)),
     METH_VARARGS | METH_KEYWORDS,
     "wait_opened($self, /, timeout=None)\n--\n\nWaits, without the GIL, until the connection has opened or "
     "ended (True) or the timeout has passed (False)."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef router_getset[] = {
    {"unrouted", router_get_unrouted, nullptr, "Data updates of modules without a buffer (not kept).", nullptr},
    {"closed", router_get_closed, nullptr, "True once the runtime's quit notice (or close()) has come.", nullptr},
    {"opened", router_get_opened, nullptr, "True once the connection's opening handshake has succeeded.", nullptr},
    {"ended", router_get_ended, nullptr, "True once the connection has ended (set before the quit notice).", nullptr},
    {"end_kind", router_get_end_kind, nullptr,
     "Why the connection ended: closed, handshake, hub, network, liveness, protocol, unknown_module or internal; "
     "None until it has.",
     nullptr},
    {"end_reason", router_get_end_reason, nullptr,
     "How the connection ended, for people (empty when the program closed it); None until it has.", nullptr},
    {"losses", router_get_losses, nullptr, "What the runtime dropped, counted by cause (a new dict).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot router_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(router_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(router_dealloc)},
    {Py_tp_methods, router_methods},
    {Py_tp_getset, router_getset},
    {Py_tp_doc, const_cast<char*>("Router(*, liveness=None, handshake_timeout=5.0, max_message_bytes=0, "
                                  "max_buffered_bytes=0, max_modules=0, keep_buffers=False)\n--\n\n"
                                  "A data queue for plovan.sdk._sdk.Connection that hands each data "
                                  "update, natively and without the GIL, to the buffer of its module, and keeps "
                                  "what the runtime tells about its connection. In a child process forked after it was made it is "
                                  "closed, and closes every buffer added.")},
    {0, nullptr}};

PyType_Spec router_spec = {"plovan.sdk._stream.Router", sizeof(RouterObject), 0, Py_TPFLAGS_DEFAULT, router_slots};

// -- the sink table -----------------------------------------------------------------------------

std::shared_ptr<Router>& router_of(void* handle) { return *static_cast<std::shared_ptr<Router>*>(handle); }

void* sink_open(void* object) {
  auto* obj = static_cast<PyObject*>(object);
  if (Py_TYPE(obj) != g_router_type) {
    PyErr_SetString(PyExc_TypeError, "not a plovan.sdk._stream.Router");
    return nullptr;
  }
  if (!as_router(obj)->core->claim()) {
    PyErr_SetString(PyExc_ValueError, "this Router already serves a connection; make a new Router for each one");
    return nullptr;
  }
  auto* handle = new (std::nothrow) std::shared_ptr<Router>(as_router(obj)->core);
  if (handle == nullptr) PyErr_NoMemory();
  return handle;
}

void sink_settings(void* handle, plovan_sink_settings_v2* out) {
  const auto& s = router_of(handle)->settings();
  out->liveness_s = s.liveness_s;
  out->handshake_timeout_s = s.handshake_timeout_s;
  out->max_message_bytes = s.max_message_bytes;
  out->max_buffered_bytes = s.max_buffered_bytes;
  out->max_modules = s.max_modules;
}

void sink_opened(void* handle) { router_of(handle)->opened(); }

void sink_lost(void* handle, uint32_t kind, uint64_t count) { router_of(handle)->lost(kind, count); }

void sink_append(void* handle, const plovan_update_v2* updates, size_t n) {
  try {
    router_of(handle)->append(std::span<const plovan_update_v2>(updates, n));
  } catch (const std::bad_alloc&) {
    // Out of memory: the updates are lost, the runtime goes on.
  }
}

void sink_ended(void* handle, uint32_t kind, const char* reason, size_t reason_size) {
  try {
    router_of(handle)->ended(kind, std::string_view(reason, reason_size));
  } catch (const std::bad_alloc&) {
    router_of(handle)->ended(kind, {});
  }
}

void sink_release(void* handle) { delete static_cast<std::shared_ptr<Router>*>(handle); }

const plovan_data_sink_v2 g_sink = {2,           sizeof(plovan_data_sink_v2), sink_open,  sink_settings, sink_opened,
                                    sink_lost,   sink_append,                 sink_ended, sink_release};

PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "plovan.sdk._stream",
                        "Native per-module sample buffers and the router the runtime feeds them through.", -1,
                        nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* init() {
  Ref module = check(PyModule_Create(&g_module));
  if (g_buffer_type == nullptr) {
    g_buffer_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&buffer_spec)).release());
    g_router_type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&router_spec)).release());
    Ref capsule = check(PyCapsule_New(const_cast<plovan_data_sink_v2*>(&g_sink), PLOVAN_DATA_SINK_CAPSULE, nullptr));
    check_status(PyObject_SetAttrString(reinterpret_cast<PyObject*>(g_router_type), PLOVAN_DATA_SINK_ATTR, capsule.get()));
  }
  Py_INCREF(g_buffer_type);
  check_status(PyModule_AddObject(module.get(), "Buffer", reinterpret_cast<PyObject*>(g_buffer_type)));
  Py_INCREF(g_router_type);
  check_status(PyModule_AddObject(module.get(), "Router", reinterpret_cast<PyObject*>(g_router_type)));
  return module.release();
}

}  // namespace
}  // namespace plovan::py::stream_module

PyMODINIT_FUNC PyInit__stream() {
  return plovan::py::boundary([] { return plovan::py::Ref::steal(plovan::py::stream_module::init()); });
}
