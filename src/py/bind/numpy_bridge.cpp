#include "py/bind/numpy_bridge.hpp"

#include <array>
#include <cstring>

namespace plovan::py::numpy {
namespace {

constexpr const char* kImportFailed = "Failed to import NumPy module";
constexpr const char* kNoCapsule = "Failed to get NumPy API capsule";
constexpr const char* kNoContainer = "Failed to create slice container";

// Positions in NumPy's C API table (stable across NumPy 1.x and 2.x).
constexpr int kArrayType = 2;
constexpr int kDescrFromType = 45;
constexpr int kNewFromDescr = 94;
constexpr int kSetBaseObject = 282;
constexpr int kWriteable = 0x0400;

using DescrFromType = PyObject* (*)(int);
using NewFromDescr = PyObject* (*)(PyTypeObject*, PyObject*, int, const intptr_t*, const intptr_t*, void*, int,
                                   PyObject*);
using SetBaseObject = int (*)(PyObject*, PyObject*);

void** g_api = nullptr;  // set once under the GIL, kept for the process

void** api() {
  if (g_api) return g_api;
  // numpy._core is the home of the table since NumPy 2; numpy.core is its NumPy 1 name (a
  // deprecated alias under NumPy 2, so it is only the fallback).
  Ref module = Ref::steal(PyImport_ImportModule("numpy._core.multiarray"));
  if (!module) {
    PyErr_Clear();
    module = Ref::steal(PyImport_ImportModule("numpy.core.multiarray"));
  }
  if (!module) {
    PyErr_Clear();
    raise(PyExc_ImportError, kImportFailed);
  }
  Ref capsule = Ref::steal(PyObject_GetAttrString(module.get(), "_ARRAY_API"));
  void* table = capsule && PyCapsule_CheckExact(capsule.get()) ? PyCapsule_GetPointer(capsule.get(), nullptr) : nullptr;
  if (!table) {
    PyErr_Clear();
    raise(PyExc_ImportError, kNoCapsule);
  }
  g_api = static_cast<void**>(table);
  return g_api;
}

// NumPy's array objects start with the object header followed by the data pointer.
char* array_data(PyObject* array) {
  char* data = nullptr;
  std::memcpy(&data, reinterpret_cast<char*>(array) + sizeof(PyObject), sizeof data);
  return data;
}

}  // namespace

// The owner object of an array's memory: keeps one native buffer alive for as long as the array
// (or a view of it) lives. An unregistered class; Python sees it only as the arrays' base.
struct ColumnBuffer {
  std::shared_ptr<void> keep;
};

}  // namespace plovan::py::numpy

template <>
struct plovan::py::ClassDef<plovan::py::numpy::ColumnBuffer> {
  static constexpr const char* name = "ColumnBuffer";
};

namespace plovan::py::numpy {

void ensure_api() { api(); }

Ref owner(std::shared_ptr<void> keep) {
  api();
  try {
    return make_instance(ColumnBuffer{std::move(keep)});
  } catch (const PyErrSet&) {
    PyErr_Clear();
    raise(PyExc_RuntimeError, kNoContainer);
  }
}

namespace {

// A C-ordered array of `shape` over `data` (NumPy allocates when null).
Ref new_array(void** table, void* data, int type_num, size_t elem_size, std::span<const intptr_t> shape, int flags) {
  std::array<intptr_t, 8> strides{};
  if (shape.size() > strides.size()) raise(PyExc_ValueError, "too many dimensions");
  intptr_t stride = static_cast<intptr_t>(elem_size);
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = stride;
    stride *= shape[i];
  }
  PyObject* descr = reinterpret_cast<DescrFromType>(table[kDescrFromType])(type_num);
  if (!descr) raise_current();
  // NewFromDescr steals the descriptor reference, also when it fails.
  return check(reinterpret_cast<NewFromDescr>(table[kNewFromDescr])(
      static_cast<PyTypeObject*>(table[kArrayType]), descr, static_cast<int>(shape.size()), shape.data(),
      strides.data(), data, flags, nullptr));
}

}  // namespace

Ref view(PyObject* owner, const void* data, int type_num, size_t elem_size, std::span<const intptr_t> shape) {
  void** table = api();
  Ref array = new_array(table, const_cast<void*>(data), type_num, elem_size, shape, kWriteable);
  // SetBaseObject steals the owner reference, also when it fails.
  Py_INCREF(owner);
  if (reinterpret_cast<SetBaseObject>(table[kSetBaseObject])(array.get(), owner) < 0) raise_current();
  return array;
}

Ref copy(const void* data, int type_num, size_t elem_size, std::span<const intptr_t> shape) {
  void** table = api();
  Ref array = new_array(table, nullptr, type_num, elem_size, shape, 0);
  size_t n = elem_size;
  for (intptr_t d : shape) n *= static_cast<size_t>(d);
  if (n != 0) std::memcpy(array_data(array.get()), data, n);
  return array;
}

Ref adopt_raw(std::shared_ptr<void> keep, void* data, int type_num, size_t elem_size, std::span<const intptr_t> shape) {
  Ref keeper = owner(std::move(keep));
  return view(keeper.get(), data, type_num, elem_size, shape);
}

}  // namespace plovan::py::numpy

PLOVAN_DEFINE_CLASS(plovan::py::numpy::ColumnBuffer)
