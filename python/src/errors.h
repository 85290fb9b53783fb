// The mapping of engine errors to Python exceptions, shared by every binding.
#pragma once
#include <stdexcept>
#include <string>

#include <nanobind/nanobind.h>

#include "utils/korvel_error.h"
#include "utils/result.h"

namespace korvel::py {

// Thrown by bindings (after the interpreter lock is retaken) to raise the exception
// that py_err chooses for the engine error.
struct PyKorvelError : std::exception {
  explicit PyKorvelError(KorvelError e) : error(std::move(e)) {}
  const char* what() const noexcept override { return "korvel error"; }
  KorvelError error;
};

// Creates the four exception classes (once per process) and registers the translators
// from C++ exceptions to Python ones.
void register_exceptions(nanobind::module_& m);

// Sets the pending Python exception for an engine error (interpreter lock held).
void py_err(const KorvelError& e);

// Unwraps a Result, raising the mapped Python exception on error.
template <class T>
T unwrap(korvel::Result<T, KorvelError>&& r) {
  if (!r) throw PyKorvelError(std::move(r).error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

}  // namespace korvel::py
