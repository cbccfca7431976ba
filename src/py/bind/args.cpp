/*
 * Matches a Python call's positional tuple and keyword dict against a declared parameter list,
 * raising the TypeError and ValueError messages Python itself would give. extract_args fills one
 * borrowed slot per parameter and raises on surplus, unknown, duplicate or missing arguments.
 * reraise_argument_error prefixes a conversion's TypeError with the argument's name, and count_arg
 * checks an integer argument against a CountRange.
 */
#include "py/bind/args.hpp"

#include <string>
#include <vector>

namespace plovan::py {
namespace {

// Joins names as Python does: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
std::string quoted_names(const std::vector<const char*>& names) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2) {
        out += " and ";
      } else if (i + 1 == names.size()) {
        out += ", and ";
      } else {
        out += ", ";
      }
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

std::string full(std::string_view full_name) { return std::string(full_name); }

}  // namespace

void extract_args(std::string_view full_name, std::span<const Param> params, PyObject* args,
                  PyObject* kwargs, PyObject** out) {
  const size_t n = params.size();
  // Every slot starts null, so a null later means "not given"; the duplicate and missing checks
  // below rely on this.
  for (size_t i = 0; i < n; ++i) out[i] = nullptr;

  // The parameters that may be given by position come first.
  size_t positional = 0;
  size_t positional_required = 0;
  // Counting stops at the first keyword-only parameter, so only that prefix can be filled by
  // position.
  for (const Param& p : params) {
    if (p.kind == ParamKind::KeywordOnly) break;
    ++positional;
    positional_required += p.required ? 1 : 0;
  }
  Py_ssize_t given = args ? PyTuple_Size(args) : 0;
  if (given < 0) raise_current();
  if (static_cast<size_t>(given) > positional) {
    std::string msg = full(full_name) + " takes ";
    // For example, two required and one optional positional parameter with four given yields
    // "takes from 2 to 3 positional arguments but 4 were given".
    if (positional_required == positional) {
      msg += std::to_string(positional);
    } else {
      msg += "from " + std::to_string(positional_required) + " to " + std::to_string(positional);
    }
    msg += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") + " given";
    raise(PyExc_TypeError, msg);
  }
  for (Py_ssize_t i = 0; i < given; ++i) out[i] = PyTuple_GetItem(args, i);

  if (kwargs) {
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &key, &value)) {
      size_t slot = n;
      // A key that is not a str matches no parameter, and it is reported as unexpected with an
      // empty name.
      if (PyUnicode_Check(key)) {
        for (size_t i = 0; i < n && slot == n; ++i) {
          if (PyUnicode_CompareWithASCIIString(key, params[i].name) == 0) slot = i;
        }
      }
      if (slot == n || params[slot].kind == ParamKind::PositionalOnly) {
        const std::string name = PyUnicode_Check(key) ? str_to_utf8(key) : std::string();
        if (slot != n) {
          raise(PyExc_TypeError, full(full_name) + " got some positional-only arguments passed as keyword arguments: '" +
                                     name + "'");
        }
        raise(PyExc_TypeError, full(full_name) + " got an unexpected keyword argument '" + name + "'");
      }
      // A slot already filled, by position or by an earlier key, means the argument came twice.
      if (out[slot]) {
        raise(PyExc_TypeError, full(full_name) + " got multiple values for argument '" + params[slot].name + "'");
      }
      out[slot] = value;
    }
  }

  // Missing positional arguments are reported before missing keyword-only ones, each kind as a
  // single error that lists all its names.
  for (ParamKind kind : {ParamKind::PositionalOrKeyword, ParamKind::KeywordOnly}) {
    std::vector<const char*> missing;
    for (size_t i = 0; i < n; ++i) {
      const bool by_position = params[i].kind != ParamKind::KeywordOnly;
      if (params[i].required && !out[i] && by_position == (kind != ParamKind::KeywordOnly)) {
        missing.push_back(params[i].name);
      }
    }
    if (!missing.empty()) {
      raise(PyExc_TypeError, full(full_name) + " missing " + std::to_string(missing.size()) + " required " +
                                 (kind == ParamKind::KeywordOnly ? "keyword-only" : "positional") + " argument" +
                                 (missing.size() == 1 ? "" : "s") + ": " + quoted_names(missing));
    }
  }
}

void reraise_argument_error(const char* name) {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Compared by identity, so subclasses of TypeError pass unchanged, as do all other errors.
  if (type != PyExc_TypeError) {
    PyErr_Restore(type, value, traceback);
    throw PyErrSet{};
  }
  // Normalizing makes value an exception instance, which PyObject_Str and PyException_GetCause
  // below need.
  PyErr_NormalizeException(&type, &value, &traceback);
  Ref owned_type = Ref::steal(type), owned_value = Ref::steal(value), owned_tb = Ref::steal(traceback);
  Ref text = check(PyObject_Str(owned_value.get()));
  std::string message = std::string("argument '") + name + "': " + str_to_utf8(text.get());
  Ref cause = Ref::steal(PyException_GetCause(owned_value.get()));
  Ref replacement = check(PyObject_CallFunction(PyExc_TypeError, "s#", message.data(),
                                                static_cast<Py_ssize_t>(message.size())));
  // PyException_SetCause takes over the reference, hence the release.
  if (cause) PyException_SetCause(replacement.get(), cause.release());
  PyErr_SetObject(PyExc_TypeError, replacement.get());
  throw PyErrSet{};
}

std::uint64_t count_arg(PyObject* value, const char* name, CountRange range) {
  // bool is refused even though it is an int subclass.
  if (value == nullptr || !PyIndex_Check(value) || PyBool_Check(value)) {
    raise(PyExc_TypeError, std::string(name) + " must be an int");
  }
  Ref index = check(PyNumber_Index(value));
  int overflow = 0;
  const long long signed_n = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (signed_n == -1 && PyErr_Occurred()) raise_current();
  // overflow is -1 below the long long range and +1 above it; the value of signed_n counts only
  // when overflow is 0.
  const bool negative = overflow < 0 || (overflow == 0 && signed_n < 0);
  bool fits = overflow == 0 && signed_n >= 0;
  std::uint64_t n = static_cast<std::uint64_t>(signed_n);
  if (overflow > 0) {  // above 2**63: an unsigned 64-bit value, or more
    n = PyLong_AsUnsignedLongLong(index.get());
    // Beyond 2**64 - 1 the call raises OverflowError and leaves fits false; the error is cleared
    // because the ValueError below replaces it.
    fits = !(n == static_cast<unsigned long long>(-1) && PyErr_Occurred());
    PyErr_Clear();
  }
  // With lowest 1 and zero_is_default, 0 is returned as is, for the caller to read as its default.
  if (fits && ((n >= range.lowest && n <= range.highest) || (n == 0 && range.zero_is_default))) return n;
  const std::string lo = std::to_string(range.lowest);
  const std::string hi = std::to_string(range.highest);
  std::string message(name);
  if (range.zero_is_default) {
    message += " must be 0 (the default) or from " + lo + " to " + hi;
  } else if (range.highest != std::numeric_limits<std::uint64_t>::max()) {
    message += " must be from " + lo + " to " + hi;
  } else if (negative) {
    message += range.lowest == 0 ? " must not be negative" : " must be at least " + lo;
  } else if (fits) {
    message += " must be at least " + lo;
  } else {
    message += " must be at most " + hi;
  }
  raise(PyExc_ValueError, message);
}

}  // namespace plovan::py
