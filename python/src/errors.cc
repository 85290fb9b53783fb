/*
 * Turns engine failures into Python exceptions. register_exceptions creates the classes, keeps
 * them in process-wide pointers, publishes them on the module and installs a translator for C++
 * exceptions that leave a binding. A PyKorvelError goes from there to py_err, which picks the
 * class from the error's kind; raise_py serves callers that already know the class. py_err reads
 * the class pointers, so registration has to come before the first engine error, and the
 * interpreter lock must be held throughout.
 */
#include "errors.h"

#include <Python.h>

namespace nb = nanobind;

namespace korvel::py {
namespace {

PyObject* g_korvel_error = nullptr;
PyObject* g_budget_error = nullptr;
PyObject* g_conflict_error = nullptr;
PyObject* g_already_running_error = nullptr;
PyObject* g_panic_exception = nullptr;

// Returns a new reference that the caller owns. `qualified` needs a dot, because Python takes the
// part before the last one as the class's `__module__`. On failure Python has already set its own
// error, which python_error picks up.
PyObject* make_exception(const char* qualified, const char* doc, PyObject* base) {
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified, doc, base, nullptr);
  if (!cls) throw nb::python_error();
  return cls;
}

}  // namespace

void register_exceptions(nb::module_& m) {
  // Created once per process; a second initialisation of the module reuses them.
  if (!g_korvel_error) {
    // Made before the recoverable classes because they take it as their base, which is what lets
    // `except KorvelError` catch them.
    g_korvel_error = make_exception(
        "korvel.KorvelError",
        "Base class of korvel's own exceptions, raised for the failures a caller can recover "
        "from: ConnectionMemoryBudgetError (the connection's memory budget refused an ingest, "
        "query or maintenance step), ConflictError (a concurrent writer won the commit race and "
        "the retries ran out) and AlreadyRunningError (a reindex while an optimize or another "
        "reindex holds the table). Every other failure raises a built-in exception: KeyError for "
        "a table or object that does not exist; ValueError for a schema, cardinality, query or "
        "configuration error and for a table that already exists; NotImplementedError for an "
        "operation, codec or format this build does not support; RuntimeError for an I/O, storage "
        "or back-end failure (a storage permission denial's message starts with \"permission "
        "denied: \"). An internal fault raises PanicException, which derives from BaseException, "
        "not from this class. Arguments of the wrong type or range raise TypeError, ValueError "
        "or OverflowError, as Python's own functions do.",
        PyExc_Exception);
    g_budget_error = make_exception(
        "korvel.ConnectionMemoryBudgetError",
        "Raised when an ingest or query would exceed the connection's memory budget (set via "
        "`connect(connection_memory_budget_bytes=...)`). It is recoverable: catch it and back off, "
        "for example narrow the query, split the ingest, or raise the budget.",
        g_korvel_error);
    g_conflict_error = make_exception(
        "korvel.ConflictError",
        "Raised when a concurrent writer won the commit race (an optimistic compare-and-set "
        "precondition failed) and the engine's own retries were exhausted. It is recoverable: "
        "nothing partial is visible, so catch it, back off, and reissue the append / update / "
        "delete.",
        g_korvel_error);
    g_already_running_error = make_exception(
        "korvel.AlreadyRunningError",
        "Raised by `reindex` when an `optimize` or another reindex already holds the table. It is "
        "recoverable: nothing was changed, so catch it and try again once the other run has "
        "finished.",
        g_korvel_error);
    // A programming fault inside the engine: derived from BaseException so that an
    // ordinary `except Exception` does not swallow it.
    g_panic_exception = make_exception(
        "korvel.PanicException",
        "An internal fault of korvel's engine (a bug). The operation was abandoned.",
        PyExc_BaseException);
  }
  // nb::borrow adds a reference for the module, so the pointers here keep theirs even if the
  // attribute is deleted or replaced.
  m.attr("KorvelError") = nb::borrow(g_korvel_error);
  m.attr("ConnectionMemoryBudgetError") = nb::borrow(g_budget_error);
  m.attr("ConflictError") = nb::borrow(g_conflict_error);
  m.attr("AlreadyRunningError") = nb::borrow(g_already_running_error);
  m.attr("PanicException") = nb::borrow(g_panic_exception);

  // The order of the handlers matters: the first three types derive from std::exception too, so
  // the general handler has to stay last or it would turn a plain ValueError into a
  // PanicException. Rethrowing passes nanobind's own exceptions on to its next translator.
  nb::register_exception_translator([](const std::exception_ptr& p, void*) {
    try {
      std::rethrow_exception(p);
    } catch (const PyKorvelError& e) {
      py_err(e.error);
    } catch (const nb::python_error&) {
      throw;
    } catch (const nb::builtin_exception&) {
      throw;
    } catch (const std::exception& e) {
      PyErr_SetString(g_panic_exception, e.what());
    }
  });
}

// The error must be set before the throw, since python_error takes over the exception that is
// pending when it is constructed.
void raise_py(PyObject* cls, const std::string& message) {
  PyErr_SetString(cls, message.c_str());
  throw nanobind::python_error();
}

void py_err(const KorvelError& e) {
  using K = KorvelError::Kind;
  // Also the class for a kind that has no case below.
  PyObject* cls = PyExc_RuntimeError;
  std::string text = e.message();
  switch (e.kind()) {
    case K::NotFound: cls = PyExc_KeyError; break;
    case K::AlreadyExists:
    case K::Schema:
    case K::Cardinality:
    case K::Query:
    case K::Config: cls = PyExc_ValueError; break;
    case K::Io:
    case K::Backend: cls = PyExc_RuntimeError; break;
    case K::PermissionDenied:
      cls = PyExc_RuntimeError;
      // Uses the full text instead of the bare message, so a caller can tell a denial from other
      // RuntimeErrors by its wording.
      text = e.to_string();
      break;
    case K::OverBudget: cls = g_budget_error; break;
    case K::Conflict: cls = g_conflict_error; break;
    case K::Unsupported: cls = PyExc_NotImplementedError; break;
  }
  PyObject* arg = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
  // A failed conversion, for example of invalid UTF-8, leaves its own Python error pending, so the
  // caller still sees an exception.
  if (!arg) return;
  PyErr_SetObject(cls, arg);
  Py_DECREF(arg);
}

}  // namespace korvel::py
