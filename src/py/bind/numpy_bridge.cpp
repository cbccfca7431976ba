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
constexpr int kCContiguous = 0x0001;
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

std::optional<ArrayFields> array_fields(PyObject* object) {
  if (g_api == nullptr) {
    // No array exists before NumPy is imported: the table is taken only once it is (importing
    // NumPy is not this look's business).
    PyObject* modules = PyImport_GetModuleDict();
    if (PyDict_GetItemString(modules, "numpy._core.multiarray") == nullptr &&
        PyDict_GetItemString(modules, "numpy.core.multiarray") == nullptr) {
      return std::nullopt;
    }
    try {
      api();
    } catch (const PyErrSet&) {
      PyErr_Clear();
      return std::nullopt;
    }
  }
  if (!PyObject_TypeCheck(object, static_cast<PyTypeObject*>(g_api[kArrayType]))) return std::nullopt;
  // The array object's fields after its header, in NumPy's order (the same in 1.x and 2.x): data,
  // nd, dimensions, strides, base, descr, flags.
  struct Fields {
    char* data;
    int nd;
    intptr_t* dimensions;
    intptr_t* strides;
    PyObject* base;
    PyObject* descr;
    int flags;
  };
  Fields f;
  std::memcpy(&f, reinterpret_cast<char*>(object) + sizeof(PyObject), sizeof f);
  // The descriptor's after its header: the type object, the kind, type and byte order characters,
  // a flags character, the type number (also the same in 1.x and 2.x).
  struct Descr {
    PyTypeObject* typeobj;
    char kind;
    char type;
    char byteorder;
    char flags;
    int type_num;
  };
  Descr d;
  std::memcpy(&d, reinterpret_cast<char*>(f.descr) + sizeof(PyObject), sizeof d);
  ArrayFields out;
  out.data = f.data;
  out.ndim = f.nd;
  out.shape = f.dimensions;
  out.c_contiguous = (f.flags & kCContiguous) != 0;
  out.writeable = (f.flags & kWriteable) != 0;
  out.type_num = d.type_num;
  out.byteorder = d.byteorder;
  return out;
}

Ref adopt_raw(std::shared_ptr<void> keep, void* data, int type_num, size_t elem_size, std::span<const intptr_t> shape) {
  Ref keeper = owner(std::move(keep));
  return view(keeper.get(), data, type_num, elem_size, shape);
}

}  // namespace plovan::py::numpy

PLOVAN_DEFINE_CLASS(plovan::py::numpy::ColumnBuffer)
