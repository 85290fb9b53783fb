// Table maintenance from Python: the storage sweep (`gc`), the staleness report and the
// repair plan of the full-text indexes, with their option and report classes. Reports
// are read-only snapshots built when a call returns; Python cannot construct them.
#pragma once
#include <nanobind/nanobind.h>

#include "table.h"

namespace korvel::py {

// GcReport, StalenessReport, PlannedRepair and ReindexOptions.
void register_maintenance_classes(nanobind::module_& m);
// Table.gc, Table.index_staleness and Table.reindex_plan.
void add_maintenance_methods(nanobind::class_<PyTable>& cls);

}  // namespace korvel::py
