// The _korvel extension module: installs the log sink, registers the functions and
// classes that exist, and creates the exception classes. Nothing else starts at import:
// runtimes, pools and configuration start lazily on first use.
#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <variant>

#include "arrow_capsule.h"
#include "bench_serve/serve_common.h"
#include "connection.h"
#include "errors.h"
#include "index_spec.h"
#include "maintenance.h"
#include "mutations.h"
#include "table.h"
#include "supertable/schema/schema_error.h"
#include "utils/log.h"

namespace nb = nanobind;

namespace {

korvel::KorvelError error_of_kind(int kind, std::string msg) {
  using K = korvel::KorvelError;
  switch (kind) {
    case 0: return K::not_found(std::move(msg));
    case 1: return K::already_exists(std::move(msg));
    case 2: return korvel::error::to_korvel(korvel::supertable::schema::SchemaError::invalid(std::move(msg)));
    case 3: return K::cardinality(std::move(msg));
    case 4: return K::io(std::move(msg));
    case 5: return K::permission_denied(std::move(msg));
    case 6: return K::query(std::move(msg));
    case 7: return K::over_budget(std::move(msg));
    case 8: return K::conflict(std::move(msg));
    case 9: return K::backend(std::move(msg));
    case 10: return K::config(std::move(msg));
    default: return K::unsupported(std::move(msg));
  }
}

}  // namespace

NB_MODULE(_korvel, m) {
  korvel::log::install_default_sink();
  korvel::py::register_connection(m);
  korvel::py::register_maintenance_classes(m);
  korvel::py::register_mutation_classes(m);
  korvel::py::register_table(m);
  korvel::py::register_index_spec(m);
  korvel::py::register_exceptions(m);
  korvel::py::bench_serve::register_bench_serve(m);

  // Test hooks for the error mapping: raise the exception an engine error of the given
  // kind (0..11, in KorvelError::Kind order) becomes, and an internal fault.
  m.def("_raise_error_for_tests", [](int kind, std::string message) {
    nb::gil_scoped_release release;  // conversions run without the interpreter lock too
    throw korvel::py::PyKorvelError(error_of_kind(kind, std::move(message)));
  });
  m.def("_fault_for_tests", [](std::string message) { throw std::logic_error(message); });
  // Test hook for the conversion of appended data: ("batch", the batch back as a pyarrow
  // Table), ("rows", the JSON text of the rows) or ("empty", None).
  m.def("_append_input_for_tests", [](nb::handle data, nb::handle table_schema) -> nb::tuple {
    auto input = korvel::py::append_input(data, table_schema);
    if (auto* b = std::get_if<korvel::py::AppendInput::Batch>(&input.value))
      return nb::make_tuple("batch", korvel::py::batches_to_pyarrow_table({b->batch}));
    if (auto* r = std::get_if<korvel::py::AppendInput::Rows>(&input.value))
      return nb::make_tuple("rows", r->rows->dump());
    return nb::make_tuple("empty", nb::none());
  });
}
