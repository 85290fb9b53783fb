#include "table.h"

#include <arrow/type.h>

#include "arrow_capsule.h"

namespace nb = nanobind;

namespace korvel::py {

void register_table(nb::module_& m) {
  nb::class_<PyTable>(m, "Table", "One table of a catalog, from `Connection.create_table` or `Connection.open_table`.")
      .def(
          "schema",
          // Reads the schema with the interpreter lock held: it is an in-memory value.
          [](const PyTable& self) { return export_schema(self.table.schema()); },
          nb::sig("def schema(self) -> pyarrow.Schema"),
          "The table's user columns as a pyarrow `Schema`, with their Arrow types.");
}

}  // namespace korvel::py
