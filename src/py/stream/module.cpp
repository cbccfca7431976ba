// plovan.sdk._stream: native per-module sample buffers for the Client's streams, and the router
// that the runtime of plovan.sdk._sdk feeds through the C interface of stream/data_sink.h (passed
// as its data queue), without the GIL and without a Python object per update. Both classes are
// declared with the binding toolkit (py/bind/class.hpp), as _sdk's are.
#include "py/bind/class.hpp"
#include "py/bind/convert.hpp"
#include "py/bind/function.hpp"
#include "py/bind/boundary.hpp"
#include "py/bind/numpy_bridge.hpp"
#include "py/bind/sample_arrays.hpp"
#include "stream/clock_fit.hpp"
#include "stream/data_sink.h"
#include "stream/fork_epoch.hpp"
#include "stream/router.hpp"
#include "stream/sample_buffer.hpp"
#include "stream/sink_settings.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace plovan::py::stream_module {

using plovan::stream::Router;
using plovan::stream::SampleBuffer;
using plovan::stream::Taken;

// What a Buffer object holds.
struct BufferValue {
  // Shared with the Router, which add() hands a copy. Read, Wait and ReadRows copy it into a local
  // before they release the GIL, so the SampleBuffer stays alive for the whole wait.
  std::shared_ptr<SampleBuffer> core;
  // Borrowed from the constructor's argument and passed as-is into every Chunk this buffer makes.
  Ref module_urn;  // a str
  // The field URNs (a tuple of str) of the fields last read, made once per field set.
  mutable std::shared_ptr<const plovan::stream::Schema> keys_schema;
  // A tuple whose i-th item is the URN of column i of keys_schema; chunk_of reads its keys from it
  // by index.
  mutable Ref keys;
};

// What a Router object holds.
struct RouterValue {
  // sink_open gives the runtime its own heap copy of this pointer, so the Router stays alive while
  // the runtime holds a handle, even after the Python object is gone.
  std::shared_ptr<Router> core;
};

}  // namespace plovan::py::stream_module

namespace plovan::py::stream_module {
namespace {

// The length of one GIL-free wait on the main thread. A Ctrl-C is noticed within about this long.
constexpr auto kWaitSlice = std::chrono::milliseconds(100);

// Imports plovan.sdk._chunk on first use and keeps the reference for the process. If the import
// raises, cls stays null and the next call tries again.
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
  // Interned once. If interning fails, the entry stays null and every later call takes the
  // plain-call path below.
  static PyObject* names[3] = {PyUnicode_InternFromString("module_urn"), PyUnicode_InternFromString("timestamps"),
                               PyUnicode_InternFromString("columns")};  // kept for the process
  PyObject* cls = chunk_class();
  // Falls back to a normal call, running __init__, when Chunk is not a type or a name is missing.
  // PyErr_Clear drops any error the interning left.
  if (!PyType_Check(cls) || names[0] == nullptr || names[1] == nullptr || names[2] == nullptr) {
    // Clears an error left over from a failed interning, so that the call below starts from a
    // clean state.
    PyErr_Clear();
    return check(PyObject_CallFunctionObjArgs(cls, module_urn, timestamps, columns, nullptr));
  }
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  // PyType_GetSlot reads tp_alloc through the stable ABI. The object is allocated without running
  // tp_new or __init__.
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref chunk = check(alloc(type, 0));
  PyObject* values[3] = {module_urn, timestamps, columns};
  // PyObject_GenericSetAttr stores through the type's slot descriptors, the same path __init__'s
  // assignments would take.
  for (int i = 0; i < 3; ++i) check_status(PyObject_GenericSetAttr(chunk.get(), names[i], values[i]));
  return chunk;
}

// The field URNs of `t`'s fields as str, kept by the buffer while its fields stay the same.
PyObject* keys_of(const BufferValue& b, const Taken& t) {
  // A cache hit needs the very same Schema object. A new Schema with identical URNs still rebuilds
  // the tuple.
  if (b.keys && b.keys_schema == t.schema) return b.keys.get();
  const auto& columns = t.schema->columns;
  // Built fully before the cache fields are touched, so a failure part-way leaves the old cache as
  // it was.
  Ref keys = check(PyTuple_New(static_cast<Py_ssize_t>(columns.size())));
  for (size_t c = 0; c < columns.size(); ++c) {
    PyObject* key = PyUnicode_FromStringAndSize(columns[c].urn.data(), static_cast<Py_ssize_t>(columns[c].urn.size()));
    if (!key) raise_current();
    // PyTuple_SetItem steals key, so no decref is needed here.
    PyTuple_SetItem(keys.get(), static_cast<Py_ssize_t>(c), key);
  }
  b.keys = std::move(keys);
  // Stored after keys, so schema and tuple always change together.
  b.keys_schema = t.schema;
  return b.keys.get();
}

// The Chunk of samples copied out of a buffer: every array a view into the one block of the take,
// which the arrays keep alive (also after the buffer and its client are gone).
Ref chunk_of(const BufferValue& b, Taken& t) {
  PyObject* module_urn = b.module_urn.get();
  numpy::ensure_api();
  // The aliasing shared_ptr shares ownership of t.block and points at its start. Every numeric
  // array below holds owner, so the block lives as long as any of them.
  Ref owner = numpy::owner(std::shared_ptr<void>(t.block, t.block.get()));
  // Timestamps are one uint64 per sample, shape (n,), viewed in place.
  Ref timestamps = sample_array(owner.get(), t.timestamp_data(), static_cast<uint32_t>(ValueType::U64),
                                SampleShape(t.n, {}, t.n));
  Ref columns = check(PyDict_New());
  // Without a schema, for example when nothing was taken, columns stays an empty dict.
  if (t.schema) {
    PyObject* keys = keys_of(b, t);
    for (size_t c = 0; c < t.schema->columns.size(); ++c) {
      const auto& spec = t.schema->columns[c];
      PyObject* key = PyTuple_GetItem(keys, static_cast<Py_ssize_t>(c));
      Ref value;
      // Bytes columns become a list of bytes objects, copied out of the take rather than viewed.
      if (spec.kind == PLOVAN_COLUMN_BYTES) {
        const auto& items = t.bytes[c];
        value = bytes_list(items.size(), [&](size_t i) { return std::string_view(items[i]); });
      } else {
        // Values per sample. For example, a 3×4 float32 tensor has sample_bytes 48 and value size
        // 4, so 12 values per sample; a take of n=10 views 120 values shaped by dims.
        const uint64_t per_sample = spec.sample_bytes / kValueTypes[spec.type].size;
        value = sample_array(owner.get(), t.column_data(c), spec.type, SampleShape(t.n, spec.dims, t.n * per_sample));
      }
      // PyDict_SetItem adds its own reference to the borrowed tuple item key.
      check_status(PyDict_SetItem(columns.get(), key, value.get()));
    }
  }
  return new_chunk(module_urn, timestamps.get(), columns.get());
}

// A count of samples; absent or None: all of them.
size_t samples_arg(PyObject* value, const char* name) {
  // SIZE_MAX stands for "no limit" in SampleBuffer::take and in the min/max check of Read.
  if (value == nullptr || value == Py_None) return std::numeric_limits<size_t>::max();
  return static_cast<size_t>(count_arg(value, name, {.highest = SIZE_MAX}));
}

// A buffer's limit in bytes: a positive int, None for the default.
size_t max_bytes_of(PyObject* value) {
  // Only None selects the default. Absent is turned into None by the constructor before this call.
  if (value == Py_None) return plovan::stream::kDefaultMaxBytes;
  if (!PyLong_Check(value)) raise(PyExc_TypeError, "max_bytes must be an int or None");
  const unsigned long long n = PyLong_AsUnsignedLongLong(value);
  // A negative or too-large int makes PyLong_AsUnsignedLongLong fail. That error is replaced by a
  // ValueError.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise(PyExc_ValueError, "max_bytes must be a positive number of bytes");
  }
  // The only case left after the check above is 0.
  if (n < 1) raise(PyExc_ValueError, "max_bytes must be a positive number of bytes");
  // Clamped only where size_t is narrower than unsigned long long.
  return static_cast<size_t>(std::min<unsigned long long>(n, std::numeric_limits<size_t>::max()));
}

// -- Buffer -------------------------------------------------------------------------------------

// The deadline of a wait of `timeout` seconds (None: no deadline).
std::optional<std::chrono::steady_clock::time_point> deadline_of(PyObject* timeout) {
  // No deadline: the caller waits until the condition holds.
  if (timeout == nullptr || timeout == Py_None) return std::nullopt;
  const double seconds = PyFloat_AsDouble(timeout);
  if (seconds == -1.0 && PyErr_Occurred()) raise_current();
  // NaN would pass through both min and max unchanged, so it is rejected here.
  if (std::isnan(seconds)) raise(PyExc_ValueError, "timeout must be a number");
  // Negative times become 0, a poll. The cap of 1e9 seconds keeps the converted duration far
  // inside the clock's range. For example, -2.5 becomes 0 and 1e12 becomes 1e9.
  const double capped = std::min(std::max(seconds, 0.0), 1e9);
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(capped));
}

// True on the interpreter's main thread, the only one on which Python handles signals. GIL held.
// The main thread's ident is looked up once per process (a fork makes the forking thread main).
bool on_main_thread() {
  // generation remembers the fork generation the cached ident belongs to. After a fork, the first
  // call looks the ident up again.
  static uint64_t generation = 0;
  static unsigned long main_ident = 0;
  static bool known = false;
  const uint64_t now = stream::fork_generation();
  if (!known || generation != now) {
    Ref threading = Ref::steal(PyImport_ImportModule("threading"));
    // Each step runs only if the one before it succeeded, so the first failure leaves an error set
    // and empty Refs after it.
    Ref main = threading ? Ref::steal(PyObject_CallMethod(threading.get(), "main_thread", nullptr)) : Ref();
    Ref ident = main ? Ref::steal(PyObject_GetAttrString(main.get(), "ident")) : Ref();
    const unsigned long value = ident ? PyLong_AsUnsignedLong(ident.get()) : 0;
    // Nothing is cached on failure, so the next call tries again. Answering true means the wait is
    // sliced, which costs only wakeups.
    if (PyErr_Occurred()) {
      PyErr_Clear();
      return true;  // not known: wait in slices, as a main thread must
    }
    main_ident = value;
    generation = now;
    known = true;
  }
  // PyThread_get_thread_ident matches threading's ident for the same thread.
  return PyThread_get_thread_ident() == main_ident;
}

// Runs `wait(slice)` with the GIL released until it returns true, or the deadline passes (false).
// On the main thread in slices, so that a signal (Ctrl-C) interrupts the wait; any other thread
// waits in one piece, since only the main thread handles signals (an idle reader then costs
// nothing).
template <class Wait>
bool wait_released(std::optional<std::chrono::steady_clock::time_point> deadline, Wait wait) {
  // Decided once per call; the thread cannot change during the wait.
  const bool sliced = on_main_thread();
  for (;;) {
    std::chrono::nanoseconds slice =
        sliced ? std::chrono::nanoseconds(kWaitSlice) : std::chrono::nanoseconds(std::chrono::hours(24));
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      // Shortens the last slice to the time left, never below zero. For example, on the main
      // thread with 30 ms left, the slice is 30 ms rather than 100 ms.
      if (left < slice) slice = std::max(left, std::chrono::steady_clock::duration::zero());
    }
    // The wait runs with no GIL and must not touch Python. It returns true when its condition
    // holds within the slice.
    PyThreadState* state = PyEval_SaveThread();
    const bool ready = wait(slice);
    PyEval_RestoreThread(state);
    if (ready) return true;
    // Checked after the GIL is back, so a deadline that passed during the wait ends the loop
    // before the signal check.
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
    // Runs Python's signal handlers. A KeyboardInterrupt they raise leaves the wait as an
    // exception.
    if (PyErr_CheckSignals() < 0) raise_current();
  }
}

Ref bool_value(bool v) { return Ref::borrow(v ? Py_True : Py_False); }

// A min_samples argument: at least 1 (absent or None: 1).
size_t min_samples_of(PyObject* value) {
  // Absent or None gives 1, which makes Read take without waiting first.
  if (value == nullptr || value == Py_None) return 1;
  return static_cast<size_t>(count_arg(value, "min_samples", {.lowest = 1, .highest = SIZE_MAX}));
}

// Until `min_samples` are buffered or the buffer is closed (true), or the deadline passes (false).
bool wait_released(const std::shared_ptr<SampleBuffer>& core,
                   std::optional<std::chrono::steady_clock::time_point> deadline, size_t min_samples = 1) {
  // SampleBuffer::wait(slice, min) decides what counts as ready. Read's docstring puts a full or
  // closed buffer among the ready cases.
  return wait_released(deadline, [&](std::chrono::nanoseconds slice) { return core->wait(slice, min_samples); });
}

struct Take {
  static constexpr const char* name = "take";
  static constexpr const char* doc =
      "take($self, /, max_samples=None)\n--\n\nRemoves and returns the oldest samples (at most max_samples) as "
      "one chunk of updates with the same fields; an empty chunk when none are buffered, None once the buffer is "
      "closed and empty.";
  static constexpr std::array params{"max_samples"};
  // Never blocks: whatever is buffered now, up to n samples.
  static Ref call(const BufferValue& b, Arg max) {
    const size_t n = samples_arg(max.obj, "max_samples");
    Taken t = b.core->take(n);
    // None only when the take found nothing and the buffer has ended. An open, empty buffer gives
    // an empty Chunk.
    if (t.n == 0 && t.ended) return Ref::borrow(Py_None);
    return chunk_of(b, t);
  }
};

struct Latest {
  static constexpr const char* name = "latest";
  static constexpr const char* doc =
      "latest($self, n, /)\n--\n\nA copy of the newest n samples (fewer when fewer are buffered); consumes nothing.";
  static constexpr std::array params{"n", "/"};
  static Ref call(const BufferValue& b, PyObject* arg) {
    // n may be 0. There is no None here, even after the end: latest always answers with a Chunk.
    const size_t n = static_cast<size_t>(count_arg(arg, "n", {.highest = SIZE_MAX}));
    Taken t = b.core->latest(n);
    return chunk_of(b, t);
  }
};

struct Read {
  static constexpr const char* name = "read";
  static constexpr const char* doc =
      "read($self, /, max_samples=None, timeout=None, min_samples=1)\n--\n\nWaits, without the GIL, until "
      "min_samples samples are buffered (or the buffer is full), the buffer is closed or the timeout passes, then "
      "takes as take() does (fewer than min_samples on timeout, at the end, and where the fields change).";
  static constexpr std::array params{"max_samples", "timeout", "min_samples"};
  // take() after waiting (GIL released) for the samples, the end or the timeout: one call per read.
  static Ref call(const BufferValue& b, Arg max, Arg timeout, Arg min_samples) {
    // With max_samples None, n is SIZE_MAX, so any min passes the check below.
    const size_t n = samples_arg(max.obj, "max_samples");
    const size_t min = min_samples_of(min_samples.obj);
    // For example, max_samples=5 with min_samples=10 is refused. max_samples=0 with min_samples=1
    // passes and returns an empty chunk at once.
    if (min > 1 && min > n) raise(PyExc_ValueError, "min_samples must not be more than max_samples");
    auto deadline = deadline_of(timeout.obj);
    std::shared_ptr<SampleBuffer> core = b.core;
    Taken t;
    if (min > 1) {
      // The result is ignored: on timeout the take below gets whatever is there, possibly fewer
      // than min or none.
      wait_released(core, deadline, min);  // ends at the samples, a full buffer, the end or the deadline
      t = core->take(n);
    } else {
      // Takes first and waits only if the buffer was empty and still open. n == 0 never waits.
      t = core->take(n);
      // After a wake, the buffer is taken once more. That second take may still be empty, and then
      // an empty Chunk is returned.
      if (t.n == 0 && !t.ended && n > 0 && wait_released(core, deadline)) t = core->take(n);
    }
    // The same end test as take(): None only when empty and ended.
    if (t.n == 0 && t.ended) return Ref::borrow(Py_None);
    return chunk_of(b, t);
  }
};

// -- read_rows: samples straight into a caller's array, row by row ------------------------------

// The array interface type strings of the row formats, in plovan::stream::RowFormat's order.
constexpr std::array<const char*, 6> kRowTypestrs{"<f4", "<f8", "|i1", "<i2", "<i4", "<i8"};

// The memory and shape of a writeable C-ordered NumPy array, from its __array_interface__ (the
// stable ABI of Python 3.9 has no buffer protocol); `format` is the index of its type string in
// `types` (ValueError when it is none of them).
struct ArrayMemory {
  // Start of element [0,0], in the caller's memory.
  void* data = nullptr;
  // Only the first ndim entries are filled, ndim being 1 or 2.
  std::array<size_t, 2> shape{};
  // Index into the types span given to array_memory.
  size_t format = 0;
};

// NumPy's type numbers of the values an array interface type string names, -1 for none: the
// value type table's, int8 (which the wire does not have) and NumPy's other names of int64 and
// uint64 (long long; a C long is 64 bits on every host this builds for, as the table says).
std::array<int, 2> type_numbers(std::string_view typestr) {
  // NumPy type numbers come from the value type table where the wire has that type.
  constexpr auto numpy_type = [](ValueType t) { return kValueTypes[static_cast<size_t>(t)].numpy_type; };
  constexpr int kInt8 = 1, kLongLong = 9, kULongLong = 10;
  // Returns up to two NumPy type numbers that match the string; -1 fills a slot with no number.
  if (typestr == "<f4") return {numpy_type(ValueType::F32), -1};
  if (typestr == "<f8") return {numpy_type(ValueType::F64), -1};
  if (typestr == "|i1") return {kInt8, -1};
  if (typestr == "<i2") return {numpy_type(ValueType::I16), -1};
  if (typestr == "<i4") return {numpy_type(ValueType::I32), -1};
  if (typestr == "<i8") return {numpy_type(ValueType::I64), kLongLong};
  if (typestr == "<u8") return {numpy_type(ValueType::U64), kULongLong};
  return {-1, -1};
}

// For example, ("out", 2) raises "out must be a C-contiguous array of 2 dimensions".
[[noreturn]] void not_c_ordered(const char* what, int ndim) {
  raise(PyExc_ValueError, std::string(what) + " must be a C-contiguous array of " + std::to_string(ndim) +
                              (ndim == 1 ? " dimension" : " dimensions"));
}

ArrayMemory array_memory(PyObject* array, const char* what, int ndim, std::span<const char* const> types,
                         bool writeable) {
  // A NumPy array is read in place (a call per read of the LSL relay and per refit of the clock:
  // the interface's dict would cost microseconds each time); anything else through its interface.
  if (std::endian::native == std::endian::little) {
    // The in-place read runs only on little-endian hosts, where the typestrs' '<' is native.
    // Anything that is not a NumPy array goes on to the interface path.
    if (const std::optional<numpy::ArrayFields> f = numpy::array_fields(array)) {
      if (f->ndim != ndim || !f->c_contiguous) not_c_ordered(what, ndim);
      ArrayMemory m;
      m.format = types.size();
      // An array stored big-endian matches no type, so it ends in the ValueError below.
      if (f->byteorder != '>') {
        // Stops at the first entry of types whose type numbers include the array's.
        for (size_t i = 0; i < types.size() && m.format == types.size(); ++i) {
          const std::array<int, 2> nums = type_numbers(types[i]);
          if (f->type_num == nums[0] || f->type_num == nums[1]) m.format = i;
        }
      }
      // The array is not in the accepted list, for example a float32 array passed as timestamps.
      if (m.format == types.size()) raise(PyExc_ValueError, std::string(what) + " has a value type it cannot take");
      if (writeable && !f->writeable) raise(PyExc_ValueError, std::string(what) + " is read-only");
      m.data = f->data;
      // NumPy's shape is signed; a C-contiguous array's dimensions are never negative.
      for (int d = 0; d < ndim; ++d) m.shape[static_cast<size_t>(d)] = static_cast<size_t>(f->shape[d]);
      return m;
    }
  }
  // The slow path: one attribute lookup and a dict per call.
  Ref iface = Ref::steal(PyObject_GetAttrString(array, "__array_interface__"));
  if (!iface || !PyDict_Check(iface.get())) {
    PyErr_Clear();
    raise(PyExc_TypeError, std::string(what) + " must be a NumPy array");
  }
  PyObject* strides = PyDict_GetItemString(iface.get(), "strides");
  PyObject* shape = PyDict_GetItemString(iface.get(), "shape");
  PyObject* data = PyDict_GetItemString(iface.get(), "data");
  PyObject* typestr = PyDict_GetItemString(iface.get(), "typestr");
  // Under the array interface, absent or None strides mean C-contiguous. data must be the
  // (address, read-only flag) pair, and shape must have ndim items.
  if ((strides != nullptr && strides != Py_None) || shape == nullptr || !PyTuple_Check(shape) ||
      PyTuple_Size(shape) != ndim || data == nullptr || !PyTuple_Check(data) || PyTuple_Size(data) != 2 ||
      typestr == nullptr || !PyUnicode_Check(typestr)) {
    not_c_ordered(what, ndim);
  }
  ArrayMemory m;
  m.format = types.size();
  for (size_t i = 0; i < types.size(); ++i) {
    // The strings in each types list are distinct, so at most one matches.
    if (PyUnicode_CompareWithASCIIString(typestr, types[i]) == 0) m.format = i;
  }
  if (m.format == types.size()) raise(PyExc_ValueError, std::string(what) + " has a value type it cannot take");
  // data[1] is the read-only flag. A true value refuses the array only when writing is wanted.
  if (writeable && PyObject_IsTrue(PyTuple_GetItem(data, 1)) != 0) {
    raise(PyExc_ValueError, std::string(what) + " is read-only");
  }
  m.data = PyLong_AsVoidPtr(PyTuple_GetItem(data, 0));
  // Address 0 is accepted unless the conversion itself raised.
  if (m.data == nullptr && PyErr_Occurred()) raise_current();
  for (int d = 0; d < ndim; ++d) {
    // PyLong_AsSize_t raises on negative or non-int shapes, which the next line passes on.
    m.shape[static_cast<size_t>(d)] = PyLong_AsSize_t(PyTuple_GetItem(shape, d));
    if (PyErr_Occurred()) raise_current();
  }
  return m;
}

// Used for every array that receives output: out, timestamps and push's times.
ArrayMemory writeable_array(PyObject* array, const char* what, int ndim, std::span<const char* const> types) {
  return array_memory(array, what, ndim, types, true);
}

// The fast path for fixed-width rows: it writes into the caller's arrays and can hand the rows to
// a C function without a Python object per sample.
struct ReadRows {
  static constexpr const char* name = "read_rows";
  static constexpr const char* doc =
      "read_rows($self, /, out, timestamps, segment, timeout=None, push=None)\n--\n\nWaits as read() does, then removes the "
      "oldest samples (at most len(out)) of the oldest run of updates with the same fields into out, a C-ordered "
      "(rows, channels) array of float32, float64, int8, int16, int32 or int64, each sample's Number and Tensor "
      "values side by side in field order, and their timestamps into timestamps (uint64, a place per row). Only "
      "when that run is `segment` (an id, unique in the process) and has channels values per sample and no Bytes "
      "fields; otherwise it takes nothing. Returns (samples taken, the id of the oldest run, 0 when it cannot be taken "
      "as such rows): an id other than `segment` means other fields, to be taken with read(); None once the buffer "
      "is closed and empty.\n\npush: (function, outlet, times, tick0, host0, rate, floor) hands the rows taken on at "
      "once, without the GIL: times (float64, a place per row) gets each row's host time, host0 + (timestamp - tick0) "
      "/ rate but never before floor, and function (the address of a C function int32 f(void* outlet, const void* "
      "rows, unsigned long values, const double* times, int32 flush)) is called with outlet, the rows, their values "
      "and times and 1. The result is then (samples taken, the id, what function returned; 0 when it was not "
      "called).\n\npush may add (back, ahead), seconds: then only the leading rows whose times lie between floor - "
      "back and now (CLOCK_MONOTONIC) + ahead are handed on (times before floor still become floor), and the result "
      "gains a fourth item, how many were: a row off those bounds has a time the mapping cannot give it (the hub's "
      "clock stepped), and it and the rows after it stay in out for the caller.";
  static constexpr std::array params{"out", "timestamps", "segment", "timeout", "push"};
  // take_rows() after waiting (GIL released) for a sample, the end or the timeout.
  static Ref call(const BufferValue& b, PyObject* out, PyObject* timestamps, PyObject* segment_arg, Arg timeout,
                  Arg push_arg) {
    // push=None is treated as no push at all.
    const bool pushing = push_arg.given() && push_arg.obj != Py_None;
    // The push tuple is parsed before any waiting, so a malformed push raises before samples are
    // taken.
    const Push push = pushing ? Push::of(push_arg.obj) : Push{};
    // segment is a non-negative int. A negative or too-large value raises OverflowError.
    const unsigned long long segment = PyLong_AsUnsignedLongLong(segment_arg);
    if (segment == static_cast<unsigned long long>(-1) && PyErr_Occurred()) raise_current();
    auto deadline = deadline_of(timeout.obj);
    std::shared_ptr<SampleBuffer> core = b.core;
    ArrayMemory rows, ticks;
    auto take = [&] {
      // looked up after each wait, with the GIL held: the arrays cannot change meanwhile
      rows = writeable_array(out, "out", 2, kRowTypestrs);
      ticks = writeable_array(timestamps, "timestamps", 1, kTicks);
      // One timestamp slot per row of out; the times check below does the same for push.
      if (ticks.shape[0] < rows.shape[0]) raise(PyExc_ValueError, "timestamps must have a place for every row of out");
      if (pushing && push.places < rows.shape[0]) raise(PyExc_ValueError, "times must have a place for every row of out");
      // rows.shape[0] is the most rows to take and rows.shape[1] the channel count the run must
      // match.
      return core->take_rows(segment, rows.data, rows.shape[0], rows.shape[1],
                             static_cast<plovan::stream::RowFormat>(rows.format), static_cast<uint64_t*>(ticks.data));
    };
    plovan::stream::Rows r = take();
    // Waits only when nothing was taken, the buffer is open and the oldest run is this segment.
    // Another id returns at once with 0, so the caller can read() it.
    if (r.n == 0 && !r.ended && r.segment == segment && wait_released(core, deadline)) r = take();
    if (r.n == 0 && r.ended) return Ref::borrow(Py_None);
    Ref n = check(PyLong_FromSize_t(r.n));
    Ref id = check(PyLong_FromUnsignedLongLong(r.segment));
    // Without push: (samples taken, id of the oldest run).
    if (!pushing) return check(PyTuple_Pack(2, n.get(), id.get()));
    int32_t code = 0;
    size_t pushed = 0;
    // The function is called only when rows were taken; otherwise code stays 0 and pushed stays 0.
    if (r.n > 0) code = push.run(rows.data, r.n, rows.shape[1], static_cast<const uint64_t*>(ticks.data), pushed);
    Ref result = check(PyLong_FromLong(code));
    // The fourth item exists only when push gave its (back, ahead) pair.
    if (!push.bounded) return check(PyTuple_Pack(3, n.get(), id.get(), result.get()));
    Ref handed = check(PyLong_FromSize_t(pushed));
    return check(PyTuple_Pack(4, n.get(), id.get(), result.get(), handed.get()));
  }

  // Typestrs for the timestamps array and for push's times array.
  static constexpr std::array<const char*, 1> kTicks{"<u8"};
  static constexpr std::array<const char*, 1> kTimes{"<f8"};

  // Where rows go at once, without a trip through Python: a C function of the (outlet, rows,
  // values, times, flush) form, given by address, and the mapping of timestamps to its times.
  struct Push {
    using Function = int32_t (*)(void*, const void*, unsigned long, const double*, int32_t);
    // Called with the GIL released. It gets outlet, the rows, the value count, the times and a
    // flush of 1.
    Function function = nullptr;
    void* outlet = nullptr;
    // Points into the caller's times array, which has places float64 entries; run writes one per
    // row pushed.
    double* times = nullptr;
    size_t places = 0;
    // tick0 and host0 anchor the line; rate is ticks per second.
    uint64_t tick0 = 0;
    double host0 = 0, rate = 0, floor = 0;
    bool bounded = false;  // (back, ahead) given: rows off [floor - back, now + ahead] are not handed on
    double back = 0, ahead = 0;

    static Push of(PyObject* spec) {
      // Seven items, or nine with (back, ahead); any other length is a TypeError.
      if (!PyTuple_Check(spec) || (PyTuple_Size(spec) != 7 && PyTuple_Size(spec) != 9)) {
        raise(PyExc_TypeError, "push must be (function, outlet, times, tick0, host0, rate, floor[, back, ahead])");
      }
      Push p;
      p.function = reinterpret_cast<Function>(PyLong_AsVoidPtr(PyTuple_GetItem(spec, 0)));
      p.outlet = PyLong_AsVoidPtr(PyTuple_GetItem(spec, 1));
      // One check covers both address conversions.
      if (PyErr_Occurred()) raise_current();
      if (p.function == nullptr) raise(PyExc_ValueError, "push needs a function");
      const ArrayMemory times = writeable_array(PyTuple_GetItem(spec, 2), "times", 1, kTimes);
      p.times = static_cast<double*>(times.data);
      // ReadRows refuses out when it has more rows than this.
      p.places = times.shape[0];
      p.tick0 = PyLong_AsUnsignedLongLong(PyTuple_GetItem(spec, 3));
      p.host0 = PyFloat_AsDouble(PyTuple_GetItem(spec, 4));
      p.rate = PyFloat_AsDouble(PyTuple_GetItem(spec, 5));
      p.floor = PyFloat_AsDouble(PyTuple_GetItem(spec, 6));
      if (PyTuple_Size(spec) == 9) {
        p.bounded = true;
        p.back = PyFloat_AsDouble(PyTuple_GetItem(spec, 7));
        p.ahead = PyFloat_AsDouble(PyTuple_GetItem(spec, 8));
      }
      // Every PyFloat_AsDouble and PyLong_AsUnsignedLongLong above leaves its error set, so this
      // single check covers items 3 to 8.
      if (PyErr_Occurred()) raise_current();
      // Written as !(rate > 0) so that NaN is refused too.
      if (!(p.rate > 0)) raise(PyExc_ValueError, "push needs a rate above 0");
      if (p.bounded && !(p.back >= 0 && p.ahead >= 0)) raise(PyExc_ValueError, "push's bounds are seconds, 0 or more");
      return p;
    }

    // Maps the n rows' timestamps to times and calls the function with the GIL released for the
    // leading rows within the bounds (all of them without bounds); `pushed` says how many.
    int32_t run(const void* rows, size_t n, size_t channels, const uint64_t* ticks, size_t& pushed) const {
      // The upper bound in seconds on the monotonic clock, read once for all rows.
      const double latest = bounded ? static_cast<double>(plovan::stream::monotonic_ns()) * 1e-9 + ahead : 0.0;
      size_t k = n;
      for (size_t i = 0; i < n; ++i) {
        // signed: a timestamp before tick0 maps before host0
        const double t = host0 + static_cast<double>(static_cast<int64_t>(ticks[i] - tick0)) / rate;
        // The first row out of bounds ends the loop, so only a leading run is handed on; that row
        // and the rows after it keep no times.
        if (bounded && (t < floor - back || t > latest)) {
          k = i;
          break;
        }
        // Times below floor are raised to floor, so no time handed on is before floor.
        times[i] = t < floor ? floor : t;
      }
      pushed = k;
      // When the first row is out of bounds, the function is not called and the result is 0.
      if (k == 0) return 0;
      PyThreadState* state = PyEval_SaveThread();  // the function may wait for its own locks
      // The count passed is values, not rows. For example, 10 rows of 8 channels give 80.
      const int32_t code = function(outlet, rows, static_cast<unsigned long>(k * channels), times, 1);
      PyEval_RestoreThread(state);
      return code;
    }
  };
};

struct Wait {
  static constexpr const char* name = "wait";
  static constexpr const char* doc =
      "wait($self, /, timeout=None, min_samples=1)\n--\n\nWaits, without the GIL, until at least min_samples samples "
      "are buffered, the buffer is full (no more can gather) or it is closed; False on timeout. A waiting reader may read the connection itself, so a "
      "large min_samples with a timeout lets the samples of that time gather as they arrive; a timeout of 0 only looks, "
      "and reads what the socket holds when a reader keeps the connection between its waits.";
  static constexpr std::array params{"timeout", "min_samples"};
  // Only waits: nothing is taken, and the result says whether the condition held before the
  // deadline.
  static Ref call(const BufferValue& b, Arg timeout, Arg min_samples) {
    auto deadline = deadline_of(timeout.obj);
    const size_t min = min_samples_of(min_samples.obj);
    std::shared_ptr<SampleBuffer> core = b.core;
    return bool_value(wait_released(core, deadline, min));
  }
};

struct ArrivalsFn {
  static constexpr const char* name = "arrivals";
  static constexpr const char* doc =
      "arrivals($self, /)\n--\n\nRemoves and returns what was noted of each data update kept since the last call, "
      "oldest first (the newest 4096): (received, newest, samples), three fresh arrays of one entry per update: when "
      "its frame was read (seconds on the clock of time.monotonic(), float64), the hub timestamp of its newest sample "
      "and its number of samples (uint64).";
  static constexpr std::array<const char*, 0> params{};
  // Seconds on CLOCK_MONOTONIC as float64, the newest hub timestamp and the sample count of each
  // update, both uint64.
  static Ref call(const BufferValue& b) {
    numpy::ensure_api();
    plovan::stream::Arrivals a = b.core->arrivals();
    // received_s, newest and samples are copied with this one length, taken from newest.
    const auto n = static_cast<intptr_t>(a.newest.size());
    const std::span<const intptr_t> shape(&n, 1);
    // numpy::copy makes new arrays, so they do not depend on the arrivals record after this call.
    Ref received = numpy::copy(a.received_s.data(), numpy::type_num<double>(), sizeof(double), shape);
    Ref newest = numpy::copy(a.newest.data(), numpy::type_num<uint64_t>(), sizeof(uint64_t), shape);
    Ref samples = numpy::copy(a.samples.data(), numpy::type_num<uint64_t>(), sizeof(uint64_t), shape);
    return check(PyTuple_Pack(3, received.get(), newest.get(), samples.get()));
  }
};

struct BufferClose {
  static constexpr const char* name = "close";
  static constexpr const char* doc = "No more samples will come: readers drain what is left, then see the end.";
  static constexpr std::array<const char*, 0> params{};
  // After close, Take and Read return None once the buffer is drained.
  static void call(const BufferValue& b) { b.core->close(); }
};

struct Arm {
  static constexpr const char* name = "arm";
  static constexpr const char* doc =
      "arm($self, /, min_samples=1)\n--\n\nTrue when the caller should wait for fileno() to become readable "
      "(fewer than min_samples buffered, the buffer neither full nor closed); it becomes readable once they are "
      "(for the smallest min_samples of the callers that armed it).";
  static constexpr std::array params{"min_samples"};
  static Ref call(const BufferValue& b, Arg min_samples) {
    // SampleBuffer::arm keeps the smallest min_samples of its callers, as the docstring says.
    return bool_value(b.core->arm(min_samples_of(min_samples.obj)));
  }
};

struct Fileno {
  static constexpr const char* name = "fileno";
  static constexpr const char* doc =
      "A descriptor that becomes readable when samples arrive or the buffer closes after arm() returned True.";
  static constexpr std::array<const char*, 0> params{};
  static Ref call(const BufferValue& b) {
    const int fd = b.core->wakeup_fd();
    // A negative descriptor from the core means it could not be made.
    if (fd < 0) raise(PyExc_OSError, "could not make the stream's wakeup descriptor");
    return check(PyLong_FromLong(fd));
  }
};

struct ClearWakeup {
  static constexpr const char* name = "clear_wakeup";
  static constexpr const char* doc = "Empties the wakeup descriptor.";
  static constexpr std::array<const char*, 0> params{};
  static void call(const BufferValue& b) { b.core->clear_wakeup(); }
};

Ref count_value(uint64_t n) { return check(PyLong_FromUnsignedLongLong(n)); }

void set_capacity(const BufferValue& b, PyObject* value) {
  // count_arg allows 0; the next line refuses it with the same message as the constructor.
  const size_t n = static_cast<size_t>(count_arg(value, "capacity", {.highest = SIZE_MAX}));
  if (n < 1) raise(PyExc_ValueError, "a stream buffer holds at least one sample");
  b.core->set_capacity(n);
}

// None here sets the default limit again.
void set_max_bytes(const BufferValue& b, PyObject* value) { b.core->set_max_bytes(max_bytes_of(value)); }

}  // namespace
}  // namespace plovan::py::stream_module

namespace plovan::py {

template <>
struct ClassDef<stream_module::BufferValue> {
  using V = stream_module::BufferValue;
  static constexpr const char* name = "Buffer";
  static constexpr const char* module = "plovan.sdk._stream";
  static constexpr const char* doc =
      "Buffer(module_urn, capacity, max_bytes=None)\n--\n\nThe samples of one module waiting to be read, at most "
      "capacity of them in at most max_bytes of memory (None: 256 MiB), filled by a Router. In a child process forked "
      "after it was made it is closed and empty.";
  static constexpr std::array params{"module_urn", "capacity", "max_bytes"};
  // capacity goes through __index__, so it takes int-like objects but not floats.
  static V construct(PyObject* module_urn, PyObject* capacity, Arg max_bytes) {
    if (!PyUnicode_Check(module_urn)) {
      raise(PyExc_TypeError, "Buffer() argument 'module_urn' must be str, not " + type_name(module_urn));
    }
    const Py_ssize_t n = PyLong_AsSsize_t(check(PyNumber_Index(capacity)).get());
    if (n == -1 && PyErr_Occurred()) raise_current();
    // Zero and negative capacities raise.
    if (n < 1) raise(PyExc_ValueError, "a stream buffer holds at least one sample");
    // When max_bytes is absent it is treated like None, so the default applies.
    const size_t limit = stream_module::max_bytes_of(max_bytes.given() ? max_bytes.obj : Py_None);
    // The Ref holds its own reference to the str. The keys cache starts empty.
    return {std::make_shared<stream::SampleBuffer>(static_cast<size_t>(n), limit), Ref::borrow(module_urn), {}, {}};
  }
  using methods = Methods<stream_module::Take, stream_module::Read, stream_module::ReadRows, stream_module::Latest,
                          stream_module::Wait, stream_module::ArrivalsFn, stream_module::BufferClose, stream_module::Arm,
                          stream_module::Fileno, stream_module::ClearWakeup>;
  // Reading a property calls into the core at that moment, so each read may give a different value
  // while a Router fills the buffer.
  static constexpr std::array members{
      property<V>("module_urn", [](const V& b) { return b.module_urn; }, "The module whose samples these are."),
      property<V>("dropped", [](const V& b) { return stream_module::count_value(b.core->dropped()); },
                  "Samples lost to a full buffer, by capacity or by max_bytes (the oldest go first)."),
      property<V>("rejected", [](const V& b) { return stream_module::count_value(b.core->rejected()); },
                  "Data updates not kept because their columns did not hold one value per timestamp."),
      property<V>("losses", [](const V& b) { return stream_module::count_value(b.core->losses()); },
                  "dropped + rejected (one look, for news to log)."),
      property<V>("closed", [](const V& b) { return stream_module::bool_value(b.core->closed()); },
                  "True once no more samples will come."),
      property<V>("capacity", [](const V& b) { return stream_module::count_value(b.core->capacity()); },
                  "How many samples the buffer holds at most.", &stream_module::set_capacity),
      property<V>("max_bytes", [](const V& b) { return stream_module::count_value(b.core->max_bytes()); },
                  "How much memory the buffer holds at most (256 MiB unless set; None sets the default): its samples' "
                  "values and timestamps, the contents of Bytes items, a constant per change of the field set. The "
                  "oldest samples go first when it is reached; the newest sample is kept whatever it costs. Lowering "
                  "it drops the oldest samples beyond it.",
                  &stream_module::set_max_bytes),
      property<V>("nbytes", [](const V& b) { return stream_module::count_value(b.core->bytes()); },
                  "The memory the buffer holds now, as max_bytes counts it."),
  };
  // %U formats the str as-is; size and capacity are read in two separate calls.
  static Ref repr(const V& b) {
    return check(PyUnicode_FromFormat("<plovan.sdk._stream.Buffer %U %zu/%zu samples>", b.module_urn.get(),
                                      b.core->size(), b.core->capacity()));
  }
  // The sample count now, so len(buffer) may change between calls.
  static Py_ssize_t len(const V& b) { return static_cast<Py_ssize_t>(b.core->size()); }
};

}  // namespace plovan::py

namespace plovan::py::stream_module {
namespace {

// -- the clock's line ---------------------------------------------------------------------------

struct FitClock {
  static constexpr const char* name = "fit_clock";
  static constexpr const char* doc =
      "fit_clock(received, ticks, rate, /)\n--\n\nThe line mapping a hub's ticks to host seconds through the arrivals "
      "of a stream's updates: received (float64 host seconds, never going back) against ticks (uint64, each update's "
      "newest sample), C-contiguous and as many of each; rate, the last line's ticks per second (0: none). Returns "
      "(tick0, host0, rate, scale, bins, span_s), or None while there is no line.";
  static constexpr std::array params{"received", "ticks", "rate", "/"};
  static Ref call(PyObject* received, PyObject* ticks, double rate) {
    static constexpr std::array<const char*, 1> kSeconds{"<f8"};
    static constexpr std::array<const char*, 1> kTicks{"<u8"};
    // Read-only arrays are accepted: fit_clock only reads them.
    const ArrayMemory r = array_memory(received, "received", 1, kSeconds, false);
    const ArrayMemory t = array_memory(ticks, "ticks", 1, kTicks, false);
    // The spans below rely on both arrays having this one length.
    if (r.shape[0] != t.shape[0]) raise(PyExc_ValueError, "received and ticks must be as long");
    std::optional<stream::ClockLine> line;
    {
      // numbers only: other threads run meanwhile (the arrays are the caller's, kept alive by it)
      PyThreadState* state = PyEval_SaveThread();
      // stream::fit_clock gets raw spans over the caller's memory. It returns nothing while there
      // is no line.
      line = stream::fit_clock(std::span(static_cast<const double*>(r.data), r.shape[0]),
                               std::span(static_cast<const uint64_t*>(t.data), t.shape[0]), rate);
      PyEval_RestoreThread(state);
    }
    if (!line) return Ref::borrow(Py_None);
    // K is unsigned long long, d a double and n a Py_ssize_t, matching (tick0, host0, rate, scale,
    // bins, span_s).
    return check(Py_BuildValue("(Kdddnd)", static_cast<unsigned long long>(line->tick0), line->host0, line->rate,
                               line->scale, static_cast<Py_ssize_t>(line->bins), line->span_s));
  }
};

// -- Router -------------------------------------------------------------------------------------

constexpr double kMaxSeconds = net::kMaxLimitSeconds;

// A time in seconds: a number, finite, above zero and at most a day.
double seconds_arg(PyObject* value, const char* name) {
  // Takes any object with __float__. NaN fails both comparisons below and so is refused.
  const double seconds = PyFloat_AsDouble(value);
  if (seconds == -1.0 && PyErr_Occurred()) raise_current();
  if (!(seconds > 0) || !(seconds <= kMaxSeconds)) {
    raise(PyExc_ValueError, std::string(name) + " must be a number of seconds above 0 and at most 86400, not " +
                                std::to_string(seconds));
  }
  return seconds;
}

// The byte and count settings of a router: 0 (the default) or within the record's range.
constexpr CountRange kFrameRange{net::kMinFrameSetting, net::kMaxLimitSetting, true};
constexpr CountRange kLimitRange{1, net::kMaxLimitSetting, true};

// Converts to a UTF-8 std::string for the core; a non-str raises TypeError.
std::string urn_arg(PyObject* urn) {
  if (!PyUnicode_Check(urn)) raise(PyExc_TypeError, "module_urn must be a str");
  return str_to_utf8(urn);
}

// The check is for the exact type, so a subclass of Buffer is refused.
const BufferValue& buffer_arg(PyObject* buffer) {
  if (Py_TYPE(buffer) != type_object<BufferValue>()) {
    raise(PyExc_TypeError, "buffer must be a plovan.sdk._stream.Buffer");
  }
  return reinterpret_cast<Instance<BufferValue>*>(buffer)->value;
}

struct Add {
  static constexpr const char* name = "add";
  static constexpr const char* doc =
      "add($self, module_urn, buffer, /)\n--\n\nRoutes the module's data updates to buffer.";
  static constexpr std::array params{"module_urn", "buffer", "/"};
  static void call(const RouterValue& r, PyObject* urn, PyObject* buffer) {
    // The router keeps a copy of the buffer's shared_ptr, so the SampleBuffer stays alive while it
    // is routed.
    r.core->add(urn_arg(urn), buffer_arg(buffer).core);
  }
};

struct Remove {
  static constexpr const char* name = "remove";
  static constexpr const char* doc =
      "remove($self, module_urn, buffer, /)\n--\n\nStops routing the module's data updates to buffer.";
  static constexpr std::array params{"module_urn", "buffer", "/"};
  static void call(const RouterValue& r, PyObject* urn, PyObject* buffer) {
    // The buffer is identified by the address of its SampleBuffer, the same object that add()
    // stored.
    r.core->remove(urn_arg(urn), buffer_arg(buffer).core.get());
  }
};

struct RouterClose {
  static constexpr const char* name = "close";
  static constexpr const char* doc = "No more data: closes every buffer (and every buffer added later).";
  static constexpr std::array<const char*, 0> params{};
  static void call(const RouterValue& r) { r.core->close(); }
};

// The runtime puts None (its quit notice) on every data queue after the last data update.
struct Put {
  static constexpr const char* name = "put";
  static constexpr const char* doc =
      "put($self, item, /)\n--\n\nThe runtime's quit notice: closes the router (and its buffers, unless it keeps them).";
  static constexpr std::array params{"item", "/"};
  // Any item other than None is refused, so only the runtime's quit notice closes the router
  // through this path.
  static void call(const RouterValue& r, PyObject* item) {
    if (item != Py_None) {
      raise(PyExc_TypeError, "a Router takes data from the runtime of plovan.sdk._sdk only (and None to close)");
    }
    r.core->quit();
  }
};

// Waits without the GIL, in slices so that a signal (Ctrl-C) interrupts it, until the connection
// has opened or ended (True) or the timeout has passed (False).
struct WaitOpened {
  static constexpr const char* name = "wait_opened";
  static constexpr const char* doc =
      "wait_opened($self, /, timeout=None)\n--\n\nWaits, without the GIL, until the connection has opened or "
      "ended (True) or the timeout has passed (False).";
  static constexpr std::array params{"timeout"};
  static Ref call(const RouterValue& r, Arg timeout) {
    auto deadline = deadline_of(timeout.obj);
    // A local copy, so the Router outlives the GIL-free wait even if the Python object goes away.
    std::shared_ptr<Router> core = r.core;
    return bool_value(wait_released(deadline, [&](std::chrono::nanoseconds slice) { return core->wait_opened(slice); }));
  }
};

struct TakeDescribed {
  static constexpr const char* name = "take_described";
  static constexpr const char* doc =
      "take_described($self, /)\n--\n\nThe memory, in bytes, of the oldest Module, Plugin or Metadata item the "
      "runtime has put on its queues and whose size was not taken yet; None when there is none. Take one for each "
      "such item taken from the queues, in order.";
  static constexpr std::array<const char*, 0> params{};
  static Ref call(const RouterValue& r) {
    const std::optional<uint64_t> bytes = r.core->take_described();
    // One size per call, oldest first; None when nothing is waiting.
    return bytes ? count_value(*bytes) : Ref::borrow(Py_None);
  }
};

Ref end_kind(const RouterValue& r) {
  const auto state = r.core->state();
  // None until the connection has ended, even if the Router has been closed.
  if (!state.ended) return Ref::borrow(Py_None);
  const std::string_view name = plovan::stream::end_kind_name(state.end_kind);
  return check(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

Ref end_reason(const RouterValue& r) {
  const auto state = r.core->state();
  if (!state.ended) return Ref::borrow(Py_None);
  // "replace" turns invalid UTF-8 from the core into U+FFFD rather than raising.
  return check(PyUnicode_DecodeUTF8(state.end_reason.data(), static_cast<Py_ssize_t>(state.end_reason.size()),
                                    "replace"));
}

Ref losses(const RouterValue& r) {
  const auto state = r.core->state();
  Ref out = check(PyDict_New());
  // One key per loss kind, zero counts included, so the dict always has PLOVAN_LOST_KINDS entries.
  for (uint32_t k = 0; k < PLOVAN_LOST_KINDS; ++k) {
    Ref count = count_value(state.losses[k]);
    const std::string name(plovan::stream::loss_kind_name(k));
    check_status(PyDict_SetItemString(out.get(), name.c_str(), count.get()));
  }
  return out;
}

}  // namespace
}  // namespace plovan::py::stream_module

namespace plovan::py {

template <>
struct ClassDef<stream_module::RouterValue> {
  using V = stream_module::RouterValue;
  static constexpr const char* name = "Router";
  static constexpr const char* module = "plovan.sdk._stream";
  static constexpr const char* doc =
      "Router(*, liveness=None, handshake_timeout=5.0, max_frame_bytes=0, max_message_bytes=0, max_buffered_bytes=0, "
      "max_modules=0, max_module_bytes=0, keep_buffers=False)\n--\n\nA data queue for plovan.sdk._sdk.Connection that hands each data update, natively "
      "and without the GIL, to the buffer of its module, and keeps what the runtime tells about its connection. In a "
      "child process forked after it was made it is closed, and closes every buffer added.";
  static constexpr std::array params{"*",           "liveness",          "handshake_timeout", "max_frame_bytes",
                                     "max_message_bytes", "max_buffered_bytes", "max_modules", "max_module_bytes",
                                     "keep_buffers"};
  static V construct(Arg liveness, Arg handshake, Arg max_frame, Arg max_message, Arg max_buffered, Arg max_modules,
                     Arg max_module_bytes, Arg keep) {
    using stream_module::kFrameRange;
    using stream_module::kLimitRange;
    stream::RouterSettings settings;
    net::Limits& limits = settings.limits;
    // liveness allows None. handshake_timeout does not: when given, the object goes to seconds_arg
    // as it is.
    if (liveness.given() && liveness.obj != Py_None) limits.set_liveness(stream_module::seconds_arg(liveness.obj, "liveness"));
    if (handshake.given()) limits.set_handshake(stream_module::seconds_arg(handshake.obj, "handshake_timeout"));
    // Each byte or count limit: 0 or absent keeps the record's default.
    if (max_frame.given()) limits.set_max_frame(count_arg(max_frame.obj, "max_frame_bytes", kFrameRange));
    if (max_message.given()) limits.set_max_message(count_arg(max_message.obj, "max_message_bytes", kLimitRange));
    if (max_buffered.given()) limits.set_max_buffered(count_arg(max_buffered.obj, "max_buffered_bytes", kLimitRange));
    if (max_modules.given()) limits.set_max_modules(count_arg(max_modules.obj, "max_modules", kLimitRange));
    if (max_module_bytes.given()) {
      limits.set_max_module_bytes(count_arg(max_module_bytes.obj, "max_module_bytes", kLimitRange));
    }
    if (keep.given()) {
      // PyObject_IsTrue returns -1 when __bool__ raises, and that error is passed on.
      const int truth = PyObject_IsTrue(keep.obj);
      if (truth < 0) raise_current();
      settings.keep_buffers = truth != 0;
    }
    // The settings are copied into the Router; sink_settings reads them back for the runtime.
    return {std::make_shared<stream::Router>(settings)};
  }
  using methods = Methods<stream_module::Add, stream_module::Remove, stream_module::RouterClose, stream_module::Put,
                          stream_module::WaitOpened, stream_module::TakeDescribed>;
  static constexpr std::array members{
      property<V>("unrouted", [](const V& r) { return stream_module::count_value(r.core->unrouted()); },
                  "Data updates of modules without a buffer (not kept)."),
      property<V>("closed", [](const V& r) { return stream_module::bool_value(r.core->closed()); },
                  "True once the runtime's quit notice (or close()) has come."),
      property<V>("opened", [](const V& r) { return stream_module::bool_value(r.core->state().opened); },
                  "True once the connection's opening handshake has succeeded."),
      property<V>("ended", [](const V& r) { return stream_module::bool_value(r.core->state().ended); },
                  "True once the connection has ended (set before the quit notice)."),
      property<V>("end_kind", &stream_module::end_kind,
                  "Why the connection ended: closed, handshake, hub, network, liveness, protocol, unknown_module or "
                  "internal; None until it has."),
      property<V>("end_reason", &stream_module::end_reason,
                  "How the connection ended, for people (empty when the program closed it); None until it has."),
      property<V>("losses", &stream_module::losses, "What the runtime dropped, counted by cause (a new dict)."),
  };
};

}  // namespace plovan::py

namespace plovan::py::stream_module {
namespace {

// -- the sink table -----------------------------------------------------------------------------

std::shared_ptr<Router>& router_of(void* handle) { return *static_cast<std::shared_ptr<Router>*>(handle); }

// Called by the runtime through the capsule with a Router object. It returns an owned handle, or
// null with a Python error set.
void* sink_open(void* object) {
  auto* obj = static_cast<PyObject*>(object);
  if (Py_TYPE(obj) != type_object<RouterValue>()) {
    PyErr_SetString(PyExc_TypeError, "not a plovan.sdk._stream.Router");
    return nullptr;
  }
  const RouterValue& router = reinterpret_cast<Instance<RouterValue>*>(obj)->value;
  // claim lets a Router serve a single connection; a second open is refused.
  if (!router.core->claim()) {
    PyErr_SetString(PyExc_ValueError, "this Router already serves a connection; make a new Router for each one");
    return nullptr;
  }
  // A heap copy of the shared_ptr is the handle. sink_release deletes it.
  auto* handle = new (std::nothrow) std::shared_ptr<Router>(router.core);
  // PyErr_NoMemory sets MemoryError; handle is null, so null is returned.
  if (handle == nullptr) PyErr_NoMemory();
  return handle;
}

void sink_settings(void* handle, plovan_sink_settings_v3* out) {
  // Writes the Router's limits into the caller's v3 settings record.
  stream::write_settings(router_of(handle)->settings().limits, *out);
}

void sink_described(void* handle, uint64_t bytes) {
  try {
    router_of(handle)->described(bytes);
  } catch (const std::bad_alloc&) {
    // Out of memory: the size is not told; the reader then measures the item itself.
  }
}

void sink_opened(void* handle) { router_of(handle)->opened(); }

void sink_lost(void* handle, uint32_t kind, uint64_t count) { router_of(handle)->lost(kind, count); }

// No exception may leave through this C entry point; bad_alloc is caught here.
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
    // When copying the reason fails, the end is still recorded, with an empty reason.
    router_of(handle)->ended(kind, {});
  }
}

// Drops the runtime's reference; the Router lives on if the Python object or buffers still hold
// it.
void sink_release(void* handle) { delete static_cast<std::shared_ptr<Router>*>(handle); }

void sink_drive(void* handle, const plovan_driver_v1* driver) {
  try {
    router_of(handle)->drive_with(*driver);
  } catch (const std::bad_alloc&) {
    // Out of memory: the buffers wait without it.
  }
}

// Version 3 and the struct size first, then the functions in the field order of
// plovan_data_sink_v3, with sink_described last.
const plovan_data_sink_v3 g_sink = {3,           sizeof(plovan_data_sink_v3), sink_open,   sink_settings,
                                    sink_opened,  sink_lost,                  sink_append, sink_ended,
                                    sink_release, sink_drive,                 sink_described};

// m_size -1: the module keeps its state in globals and statics, not per module object.
PyModuleDef g_module = {PyModuleDef_HEAD_INIT, "plovan.sdk._stream",
                        "Native per-module sample buffers and the router the runtime feeds them through.", -1,
                        nullptr, nullptr, nullptr, nullptr, nullptr};

PyObject* init() {
  Ref module = check(PyModule_Create(&g_module));
  PyTypeObject* buffer_type = type_object<BufferValue>();
  PyTypeObject* router_type = type_object<RouterValue>();
  // The type objects last for the process, so a second init skips setting the capsule attribute
  // again.
  static bool sink_attached = false;  // the types live for the process: their attribute is set once
  if (!sink_attached) {
    // The capsule has no destructor and points at the static table, which never needs freeing.
    Ref capsule = check(PyCapsule_New(const_cast<plovan_data_sink_v3*>(&g_sink), PLOVAN_DATA_SINK_CAPSULE, nullptr));
    check_status(PyObject_SetAttrString(reinterpret_cast<PyObject*>(router_type), PLOVAN_DATA_SINK_ATTR, capsule.get()));
    sink_attached = true;
  }
  // PyModule_AddObject steals a reference when it succeeds, hence each INCREF first.
  Py_INCREF(buffer_type);
  check_status(PyModule_AddObject(module.get(), "Buffer", reinterpret_cast<PyObject*>(buffer_type)));
  Py_INCREF(router_type);
  check_status(PyModule_AddObject(module.get(), "Router", reinterpret_cast<PyObject*>(router_type)));
  // The byte and count limits of a connection as the settings record has them, for the Client to
  // check its options by and document: name -> (default, lowest, highest).
  const net::Limits defaults;
  Ref limits = check(PyDict_New());
  auto add_limit = [&](const char* name, uint64_t fallback, CountRange range) {
    using U = unsigned long long;
    // Each entry is (default, lowest, highest) as unsigned long long values.
    Ref entry = check(Py_BuildValue("(KKK)", U{fallback}, U{range.lowest}, U{range.highest}));
    check_status(PyDict_SetItemString(limits.get(), name, entry.get()));
  };
  add_limit("max_frame_bytes", defaults.max_frame, kFrameRange);
  add_limit("max_message_bytes", defaults.max_message, kLimitRange);
  add_limit("max_buffered_bytes", defaults.max_buffered, kLimitRange);
  add_limit("max_modules", defaults.max_modules, kLimitRange);
  add_limit("max_module_bytes", defaults.max_module_bytes, kLimitRange);
  // release hands the dict's reference to PyModule_AddObject.
  check_status(PyModule_AddObject(module.get(), "LIMITS", limits.release()));
  Ref fit = make_function<FitClock>(module.get());
  check_status(PyModule_AddObject(module.get(), "fit_clock", fit.release()));
  return module.release();
}

}  // namespace
}  // namespace plovan::py::stream_module

// boundary turns a C++ exception into a Python error and a null result.
PyMODINIT_FUNC PyInit__stream() {
  return plovan::py::boundary([] { return plovan::py::Ref::steal(plovan::py::stream_module::init()); });
}
