/*
 * Converts Python call arguments to C++ values by hand, so that a wrong type raises a TypeError
 * naming the argument. The opt_ functions map None to an empty optional and mostly pass other
 * values to the matching arg_ function; the narrower integers go through opt_u64 and add a range
 * check.
 */
#include "args.h"

#include <nanobind/stl/string.h>

namespace nb = nanobind;

namespace korvel::py {

std::string type_of(nb::handle h) { return nb::cast<std::string>(nb::type_name(h.type())); }

// Never returns; arg_bool ends with this call and relies on that.
void argument_type_error(const char* name, const std::string& reason) {
  throw nb::type_error(("argument '" + std::string(name) + "': " + reason).c_str());
}

std::string arg_str(nb::handle h, const char* name) {
  if (!PyUnicode_Check(h.ptr())) argument_type_error(name, "expected str, got " + type_of(h));
  Py_ssize_t n = 0;
  // The buffer belongs to the str object, so it is copied. Using the reported length keeps
  // embedded NUL characters. A lone surrogate has no UTF-8 form and gives null with a Python error
  // set.
  const char* p = PyUnicode_AsUTF8AndSize(h.ptr(), &n);
  if (!p) throw nb::python_error();
  return std::string(p, static_cast<size_t>(n));
}

std::optional<std::string> opt_str(nb::handle h, const char* name) {
  if (h.is_none()) return std::nullopt;
  return arg_str(h, name);
}

uint64_t arg_u64(nb::handle h, const char* name) {
  // bool is a subclass of int and would pass the index check, so it is refused first. Floats lack
  // __index__ and are refused, while NumPy integers are accepted.
  if (PyBool_Check(h.ptr()) || !PyIndex_Check(h.ptr())) argument_type_error(name, "expected int, got " + type_of(h));
  nb::object index = nb::steal(PyNumber_Index(h.ptr()));
  if (!index) throw nb::python_error();
  const unsigned long long v = PyLong_AsUnsignedLongLong(index.ptr());
  // The error marker equals the valid value 2^64 - 1, so only a pending Python error tells them
  // apart. Negative numbers and 2^64 or more end here.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw nb::python_error();  // OverflowError
  return static_cast<uint64_t>(v);
}

std::optional<uint64_t> opt_u64(nb::handle h, const char* name) {
  if (h.is_none()) return std::nullopt;
  return arg_u64(h, name);
}

std::optional<uint32_t> opt_u32(nb::handle h, const char* name) {
  const std::optional<uint64_t> v = opt_u64(h, name);
  // 4294967295 passes and 4294967296 raises OverflowError, instead of wrapping to 0 in the cast
  // below.
  if (v && *v > UINT32_MAX) {
    PyErr_SetString(PyExc_OverflowError, ("argument '" + std::string(name) + "': int too big to convert").c_str());
    throw nb::python_error();
  }
  return v ? std::optional<uint32_t>(static_cast<uint32_t>(*v)) : std::nullopt;
}

std::optional<uint8_t> opt_u8(nb::handle h, const char* name) {
  const std::optional<uint64_t> v = opt_u64(h, name);
  if (v && *v > UINT8_MAX) {
    PyErr_SetString(PyExc_OverflowError, ("argument '" + std::string(name) + "': int too big to convert").c_str());
    throw nb::python_error();
  }
  return v ? std::optional<uint8_t>(static_cast<uint8_t>(*v)) : std::nullopt;
}

bool arg_bool(nb::handle h, const char* name) {
  if (PyBool_Check(h.ptr())) return h.ptr() == Py_True;
  const std::string t = type_of(h);
  // The NumPy scalar is recognised by type name, under either spelling. Other values, including 0
  // and 1, are refused rather than tested for truth.
  if (t == "numpy.bool_" || t == "numpy.bool") return PyObject_IsTrue(h.ptr()) == 1;
  argument_type_error(name, "expected bool, got " + t);
}

std::optional<bool> opt_bool(nb::handle h, const char* name) {
  if (h.is_none()) return std::nullopt;
  return arg_bool(h, name);
}

std::optional<float> opt_f32(nb::handle h, const char* name) {
  if (h.is_none()) return std::nullopt;
  const double v = PyFloat_AsDouble(h.ptr());
  // -1.0 is also a valid argument, so it counts as a failure only when a Python error is pending.
  if (v == -1.0 && PyErr_Occurred()) {
    nb::python_error e;
    if (e.matches(PyExc_TypeError)) argument_type_error(name, nb::cast<std::string>(nb::str(e.value())));
    throw;
  }
  return static_cast<float>(v);
}

}  // namespace korvel::py
