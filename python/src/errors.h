// The mapping of engine errors to Python exceptions, shared by every binding.
#pragma once
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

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

// Raises `cls` with `message` (interpreter lock held).
[[noreturn]] void raise_py(PyObject* cls, const std::string& message);

// Unwraps a Result, raising the mapped Python exception on error.
template <class T>
T unwrap(korvel::Result<T, KorvelError>&& r) {
  if (!r) throw PyKorvelError(std::move(r).error());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Runs `call` without the interpreter lock and hands its result back once the lock is
// held again, so a result that owns Python objects is never released without it.
template <class F>
auto released(F&& call) {
  using R = decltype(call());
  if constexpr (std::is_void_v<R>) {
    nanobind::gil_scoped_release unlocked;
    call();
  } else {
    std::optional<R> out;
    {
      nanobind::gil_scoped_release unlocked;
      out.emplace(call());
    }
    return std::move(*out);
  }
}

// released() for a call that returns a Result: its error is raised with the lock held.
template <class F>
auto unwrap_released(F&& call) {
  return unwrap(released(std::forward<F>(call)));
}

}  // namespace korvel::py
