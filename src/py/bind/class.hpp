#pragma once
// Python classes over native values. A class is declared by specialising ClassDef<T> for its
// value type T:
//
//   template <> struct ClassDef<FieldValue> {
//     static constexpr const char* name = "Field";        // type name builtins.Field
//     static constexpr bool subclassable = true;          // optional, default false
//     static constexpr std::array params{"urn", ...};     // optional: the Python constructor
//     static FieldValue construct(std::string urn, ...);  //   with its converted arguments
//     static constexpr std::array members{member<&FieldValue::urn>("urn"), ...};  // optional
//     static constexpr bool debug_repr = true;            // optional: __repr__ is the rendering
//     static constexpr bool debug_str = true;             // optional: __str__ is the rendering
//     static std::string repr(const FieldValue&);         // optional: any other __repr__
//     static constexpr std::array refs{&FieldValue::obj};  // optional: every Ref member
//     static constexpr const char* module = "plovan.sdk._stream";  // optional: default builtins
//     static constexpr const char* doc = "Field(urn, ...)\n--\n\n...";  // optional
//     using methods = Methods<Take, Read>;                  // optional: method structs (below)
//     static Py_ssize_t len(const FieldValue&);             // optional: __len__
//   };
//
// A method is declared as a struct, as a module function is (function.hpp), whose `call` takes
// the receiver first (and returns a Ref, or nothing for None):
//
//   struct Take {
//     static constexpr const char* name = "take";
//     static constexpr const char* doc = "take($self, /, max_samples=None)\n--\n\n...";
//     static constexpr std::array params{"max_samples"};
//     static Ref call(const BufferValue& self, Arg max_samples);
//   };
//
// and instantiating it once in its .cpp with PLOVAN_DEFINE_CLASS(T) (headers that only name the
// class use PLOVAN_DECLARE_CLASS(T)). Everything else (the heap type, argument extraction, the
// receiver check, borrows, the frame) is done here. A class whose value holds Python objects
// lists its Ref members in `refs`: the class then takes part in garbage collection, so that a
// cycle through an instance (a Connection put into one of its own queues) is collected.
//
// `members` is the one list of what Python sees of a value: each entry is an attribute, a field
// of the rendering `Name { a: .., b: .. }` (render_members), or both, in the order the rendering
// shows them. The rendering is the value's debug_render, which its __repr__ shows; the typed
// stub is checked against the attributes by tests/python/test_stubs.py.
#include "base/debug.hpp"
#include "py/bind/args.hpp"

#include <array>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

namespace plovan::py {

template <class T>
struct ClassDef;

// One member of a class as Python sees it.
template <class T>
struct Member {
  const char* name;
  Ref (*get)(const T&);                    // the attribute's getter; null: no attribute
  void (*render)(std::string&, const T&);  // its field in the rendering; null: not shown
  void (*set)(const T&, PyObject*) = nullptr;  // the attribute's setter (a new value); null: read-only
  const char* doc = nullptr;
};

// The methods of a class, as a list of method structs.
template <class... M>
struct Methods {};

// A getter that builds a new Python value from one member.
template <auto M, class T>
Ref attr(const T& v) {
  return to_py(v.*M);
}

// A member's field in the rendering: its debug rendering; a Python object shows as Py(0x...).
template <auto M, class T>
void render_field(std::string& out, const T& v) {
  if constexpr (std::is_same_v<std::remove_cvref_t<decltype(v.*M)>, Ref>) {
    debug::write(out, debug::PyRef{(v.*M).get()});
  } else {
    debug::write(out, v.*M);
  }
}

template <class P>
struct MemberPointer;
template <class C, class M>
struct MemberPointer<M C::*> {
  using Class = C;
};
template <auto M>
using ClassOf = typename MemberPointer<decltype(M)>::Class;

// An attribute that the rendering shows too.
template <auto M>
constexpr Member<ClassOf<M>> member(const char* name) {
  return {name, &attr<M, ClassOf<M>>, &render_field<M, ClassOf<M>>};
}
// An attribute that the rendering leaves out.
template <auto M>
constexpr Member<ClassOf<M>> attribute(const char* name) {
  return {name, &attr<M, ClassOf<M>>, nullptr};
}
// A field of the rendering that Python cannot read as an attribute.
template <auto M>
constexpr Member<ClassOf<M>> shown(const char* name) {
  return {name, nullptr, &render_field<M, ClassOf<M>>};
}

// An attribute computed by `get` (and set by `set`, which gets the new value), not rendered.
template <class T>
constexpr Member<T> property(const char* name, Ref (*get)(const T&), const char* doc,
                             void (*set)(const T&, PyObject*) = nullptr) {
  return {name, get, nullptr, set, doc};
}

// The rendering of a value from its class's members: Name { a: .., b: .. }.
template <class T>
void render_members(std::string& out, const T& v) {
  debug::Record record(out, ClassDef<T>::name);
  for (const Member<T>& m : ClassDef<T>::members) {
    if (m.render == nullptr) continue;
    record.field(m.name, debug::Rendered<T>{m.render, v});
  }
  record.finish();
}

// An instance: the object header, the borrow state and the value.
template <class T>
struct Instance {
  PyObject_HEAD
  // > 0: that many shared borrows; -1: one exclusive borrow.
  int borrow;
  T value;
};

inline constexpr const char* kNoConstructor = "No constructor defined";
inline constexpr const char* kAlreadyBorrowed = "Already borrowed";
inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";

// The type object of T's class, built on first use and kept for the process.
template <class T>
PyTypeObject* type_object();

template <class T>
bool is_instance(PyObject* obj) {
  return PyObject_TypeCheck(obj, type_object<T>());
}

// A new instance of `type` (T's class or a subclass) holding `value`.
template <class T>
Ref new_instance(PyTypeObject* type, T value) {
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  Ref obj = check(alloc(type, 0));
  auto* inst = reinterpret_cast<Instance<T>*>(obj.get());
  inst->borrow = 0;
  new (&inst->value) T(std::move(value));
  return obj;
}

// A new instance of T's class holding `value`.
template <class T>
Ref make_instance(T value) {
  return new_instance(type_object<T>(), std::move(value));
}

// The receiver check: `obj` must be an instance of T's class or of a subclass.
template <class T>
Instance<T>* downcast(PyObject* obj) {
  if (!is_instance<T>(obj)) raise_cannot_convert(obj, type_name(type_object<T>()));
  return reinterpret_cast<Instance<T>*>(obj);
}

// A shared borrow of an instance, held for as long as this object lives.
template <class T>
class Shared {
 public:
  explicit Shared(PyObject* obj) : inst_(downcast<T>(obj)) {
    if (inst_->borrow < 0) raise(PyExc_RuntimeError, kAlreadyMutablyBorrowed);
    ++inst_->borrow;
    ref_ = Ref::borrow(obj);
  }
  Shared(Shared&& other) noexcept : inst_(std::exchange(other.inst_, nullptr)), ref_(std::move(other.ref_)) {}
  Shared& operator=(Shared&&) = delete;
  ~Shared() {
    if (inst_) --inst_->borrow;
  }
  const T& operator*() const { return inst_->value; }
  const T* operator->() const { return &inst_->value; }
  PyObject* object() const { return ref_.get(); }

 private:
  Instance<T>* inst_;
  Ref ref_;
};

// An exclusive borrow of an instance.
template <class T>
class Exclusive {
 public:
  explicit Exclusive(PyObject* obj) : inst_(downcast<T>(obj)) {
    if (inst_->borrow != 0) raise(PyExc_RuntimeError, kAlreadyBorrowed);
    inst_->borrow = -1;
    ref_ = Ref::borrow(obj);
  }
  Exclusive(Exclusive&& other) noexcept
      : inst_(std::exchange(other.inst_, nullptr)), ref_(std::move(other.ref_)) {}
  Exclusive& operator=(Exclusive&&) = delete;
  ~Exclusive() {
    if (inst_) inst_->borrow = 0;
  }
  T& operator*() const { return inst_->value; }
  T* operator->() const { return &inst_->value; }
  PyObject* object() const { return ref_.get(); }

 private:
  Instance<T>* inst_;
  Ref ref_;
};

// Reads the value of an instance that is not exclusively borrowed, for native code holding the
// GIL (the request pump). Null when `obj` is not an instance or is exclusively borrowed.
template <class T>
const T* peek(PyObject* obj) {
  if (!is_instance<T>(obj)) return nullptr;
  auto* inst = reinterpret_cast<Instance<T>*>(obj);
  return inst->borrow < 0 ? nullptr : &inst->value;
}

template <class T>
struct Convert<Shared<T>> {
  static Shared<T> from(PyObject* obj) { return Shared<T>(obj); }
};
template <class T>
struct Convert<Exclusive<T>> {
  static Exclusive<T> from(PyObject* obj) { return Exclusive<T>(obj); }
};

namespace detail {

template <class D>
concept HasConstructor = requires { D::construct; D::params; };
template <class D>
concept HasRepr = requires { D::repr; };
template <class D>
concept HasDebugRepr = requires { requires D::debug_repr; };
template <class D>
concept HasDebugStr = requires { requires D::debug_str; };
template <class D>
concept HasMembers = requires { D::members; };
template <class D>
concept HasSubclassable = requires { D::subclassable; };
template <class D>
concept HasRefs = requires { D::refs; };
template <class D>
concept HasModule = requires { D::module; };
template <class D>
concept HasDoc = requires { D::doc; };
template <class D>
concept HasMethods = requires { typename D::methods; };
template <class D>
concept HasLen = requires { D::len; };

template <class T>
void dealloc(PyObject* self) {
  // Destruction cannot fail: values hold no Python state that could raise.
  Scope scope;
  if constexpr (HasRefs<ClassDef<T>>) PyObject_GC_UnTrack(self);
  reinterpret_cast<Instance<T>*>(self)->value.~T();
  PyTypeObject* type = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

PyObject* no_constructor(PyTypeObject*, PyObject*, PyObject*);

// The collector's view of an instance: its type (a heap type) and the objects of its Refs. Only
// the instance's own references are visited; copies held by the runtime's threads count as
// references from outside, so nothing they use is ever collected.
template <class T>
int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const T& value = reinterpret_cast<Instance<T>*>(self)->value;
  for (Ref T::*member : ClassDef<T>::refs) Py_VISIT((value.*member).get());
  return 0;
}

// Breaks a cycle: drops the instance's Refs (they read as None afterwards). The runtime's threads
// hold copies of their own, which this leaves alone.
template <class T>
int clear(PyObject* self) {
  Scope scope;  // the references go now, not by the deferred rule
  T& value = reinterpret_cast<Instance<T>*>(self)->value;
  for (Ref T::*member : ClassDef<T>::refs) Ref dropped = std::exchange(value.*member, Ref());
  return 0;
}

template <class T>
PyObject* tp_new(PyTypeObject* subtype, PyObject* args, PyObject* kwargs) {
  using D = ClassDef<T>;
  return boundary([&] {
    static const std::string full_name = std::string(D::name) + ".__new__()";
    return new_instance<T>(subtype, call_with_args<&D::construct, D::params>(full_name, args, kwargs));
  });
}

template <class T>
PyObject* tp_repr(PyObject* self) {
  return boundary([&] {
    Shared<T> s(self);
    if constexpr (HasRepr<ClassDef<T>>) {
      if constexpr (std::is_same_v<decltype(ClassDef<T>::repr(*s)), Ref>) {
        return ClassDef<T>::repr(*s);
      } else {
        return new_str(ClassDef<T>::repr(*s));
      }
    } else {
      return new_str(debug::to_string(*s));
    }
  });
}

template <class T>
PyObject* tp_str(PyObject* self) {
  return boundary([&] {
    Shared<T> s(self);
    return new_str(debug::to_string(*s));
  });
}

template <class T>
PyObject* get_attr(PyObject* self, void* closure) {
  return boundary([&] {
    Shared<T> s(self);
    return static_cast<const Member<T>*>(closure)->get(*s);
  });
}

template <class T>
int set_attr(PyObject* self, PyObject* value, void* closure) {
  return boundary_status([&] {
    const auto* m = static_cast<const Member<T>*>(closure);
    if (value == nullptr) raise(PyExc_AttributeError, std::string(m->name) + " cannot be deleted");
    Shared<T> s(self);
    m->set(*s, value);
  });
}

template <class T>
Py_ssize_t sq_len(PyObject* self) {
  return guarded<Py_ssize_t>([&] {
    Shared<T> s(self);
    return ClassDef<T>::len(*s);
  }, -1);
}

// What a method returns to Python: its result, or None for a method that returns nothing.
template <class F>
Ref returned(F&& call) {
  if constexpr (std::is_void_v<decltype(call())>) {
    call();
    return Ref::borrow(Py_None);
  } else {
    return call();
  }
}

// A method's call: the receiver under a shared borrow, then the arguments by M::params.
template <class T, class M>
PyObject* method_call(PyObject* self, PyObject* args, PyObject* kwargs) {
  return boundary([&] {
    static const std::string full_name = std::string(M::name) + "()";
    Shared<T> s(self);
    return returned([&] { return call_with_args<&M::call, M::params>(full_name, args, kwargs, *s); });
  });
}

template <class T, class M>
PyObject* method_noargs(PyObject* self, PyObject*) {
  return boundary([&] {
    Shared<T> s(self);
    return returned([&] { return M::call(*s); });
  });
}

template <class T, class M>
PyMethodDef method_entry() {
  if constexpr (M::params.size() == 0) {
    return {M::name, &method_noargs<T, M>, METH_NOARGS, M::doc};
  } else {
    return {M::name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&method_call<T, M>)),
            METH_VARARGS | METH_KEYWORDS, M::doc};
  }
}

template <class T, class... M>
std::vector<PyMethodDef>* method_table(Methods<M...>) {
  // Lives as long as the type, that is for the process.
  return new std::vector<PyMethodDef>{method_entry<T, M>()..., PyMethodDef{nullptr, nullptr, 0, nullptr}};
}

// Builds a heap type from its parts (`collected`: it supports garbage collection); a failure is the fatal error naming the class.
PyTypeObject* build_type(const char* module, const char* name, size_t basicsize, bool subclassable, bool collected,
                         std::vector<PyType_Slot> slots);

template <class T>
PyTypeObject* create_type() {
  using D = ClassDef<T>;
  std::vector<PyType_Slot> slots;
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(&dealloc<T>)});
  if constexpr (HasConstructor<D>) {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&tp_new<T>)});
  } else {
    slots.push_back({Py_tp_new, reinterpret_cast<void*>(&no_constructor)});
  }
  if constexpr (HasRepr<D> || HasDebugRepr<D>) slots.push_back({Py_tp_repr, reinterpret_cast<void*>(&tp_repr<T>)});
  if constexpr (HasDebugStr<D>) slots.push_back({Py_tp_str, reinterpret_cast<void*>(&tp_str<T>)});
  if constexpr (HasMembers<D>) {
    // Lives as long as the type, that is for the process.
    auto* getset = new std::vector<PyGetSetDef>;
    for (const Member<T>& m : D::members) {
      if (m.get == nullptr) continue;
      getset->push_back({m.name, &get_attr<T>, m.set == nullptr ? nullptr : &set_attr<T>, m.doc,
                         const_cast<Member<T>*>(&m)});
    }
    getset->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
    slots.push_back({Py_tp_getset, getset->data()});
  }
  if constexpr (HasMethods<D>) slots.push_back({Py_tp_methods, method_table<T>(typename D::methods{})->data()});
  if constexpr (HasLen<D>) slots.push_back({Py_sq_length, reinterpret_cast<void*>(&sq_len<T>)});
  if constexpr (HasDoc<D>) slots.push_back({Py_tp_doc, const_cast<char*>(D::doc)});
  bool collected = false;
  if constexpr (HasRefs<D>) {
    slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(&traverse<T>)});
    slots.push_back({Py_tp_clear, reinterpret_cast<void*>(&clear<T>)});
    collected = true;
  }
  bool subclassable = false;
  if constexpr (HasSubclassable<D>) subclassable = D::subclassable;
  const char* module = "builtins";
  if constexpr (HasModule<D>) module = D::module;
  return build_type(module, D::name, sizeof(Instance<T>), subclassable, collected, std::move(slots));
}

}  // namespace detail

template <class T>
PyTypeObject* type_object() {
  // Filled under the GIL; two threads racing here may both build a type, the first stored wins.
  static PyTypeObject* slot = nullptr;
  if (!slot) {
    PyTypeObject* built = detail::create_type<T>();
    if (!slot) slot = built;
  }
  return slot;
}

}  // namespace plovan::py

// In the header of a class (at global scope): its type object is built in one .cpp, and its values
// convert to new instances (to Python) and from instances by copy under a shared borrow.
#define PLOVAN_DECLARE_CLASS(T)                                                           \
  extern template PyTypeObject* ::plovan::py::type_object<T>();                           \
  template <>                                                                             \
  struct plovan::py::Convert<T> {                                                         \
    static T from(PyObject* obj) { return *::plovan::py::Shared<T>(obj); }                 \
    static ::plovan::py::Ref to(const T& v) { return ::plovan::py::make_instance<T>(v); } \
  };
// In the .cpp that specialises ClassDef<T>.
#define PLOVAN_DEFINE_CLASS(T) template PyTypeObject* ::plovan::py::type_object<T>();
