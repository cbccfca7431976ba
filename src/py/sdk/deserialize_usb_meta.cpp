/*
 * Decodes a USB metadata message given as bytes into a dict with a "state" string and, when the
 * message has it, an "additional" dict of string pairs. Input that is not a byte sequence raises
 * TypeError. Undecodable input is printed to stdout before ValueError is raised.
 */
#include "py/sdk/deserialize_usb_meta.hpp"

#include "py/bind/console.hpp"
#include "talk/usb_meta.hpp"

namespace plovan::py {
namespace {

constexpr const char* kNotBytes = "argument 'msg' must be a byte sequence (bytes, bytearray or a sequence of ints 0..255)";
constexpr const char* kUndecodable = "Failed to deserialize as UsbMetaMsg";

// Sets one dict item; a failure leaves the item out.
void set_item(PyObject* dict, const std::string& key, const std::string& value) {
  try {
    Ref k = to_py(key);
    Ref v = to_py(value);
    if (PyDict_SetItem(dict, k.get(), v.get()) < 0) PyErr_Clear();
  } catch (const PyErrSet&) {
    PyErr_Clear();
  }
}

}  // namespace

Ref DeserializeUsbMeta::call(Ref msg) {
  std::vector<uint8_t> bytes;
  try {
    // Any conversion failure is replaced by one TypeError with a fixed message, and the original
    // error is discarded.
    bytes = Convert<std::vector<uint8_t>>::from(msg.get());
  } catch (const PyErrSet&) {
    PyErr_Clear();
    raise(PyExc_TypeError, kNotBytes);
  }
  auto decoded = talk::decode_usb_meta(bytes);
  if (!decoded) {
    print_stdout(kUndecodable);
    raise(PyExc_ValueError, kUndecodable);
  }
  Ref result = check(PyDict_New());
  set_item(result.get(), "state", decoded->state);
  if (decoded->additional) {
    Ref additional = check(PyDict_New());
    for (const auto& [key, value] : decoded->additional->to_map()) set_item(additional.get(), key, value);
    // If attaching "additional" fails, the result keeps only "state" rather than raising.
    if (PyDict_SetItemString(result.get(), "additional", additional.get()) < 0) PyErr_Clear();
  }
  return result;
}

}  // namespace plovan::py
