// The Python Table: one catalog-level table object, local or hosted. Methods join as
// the engine operations behind them land.
#pragma once
#include <nanobind/nanobind.h>

#include "catalog/table.h"

namespace korvel::py {

struct PyTable {
  catalog::table::SharedTable table;
};

// A `mode` argument: None is "or"; "or" and "and" in any ASCII case; anything else
// raises ValueError.
catalog::table::MatchMode parse_mode(nanobind::handle mode);

void register_table(nanobind::module_& m);

}  // namespace korvel::py
