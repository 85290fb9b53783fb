// Table maintenance from Python: the storage sweep (`gc`), the repair of the full-text
// indexes (`reindex`), their staleness report and repair plan, with their option and
// report classes. Reports are read-only snapshots built when a call returns; Python
// cannot construct them.
#pragma once
#include <nanobind/nanobind.h>

#include "table.h"

namespace korvel::py {

// What `Table.optimize` runs with when given no options: the engine's defaults for the
// table, whose compaction settings come from the configuration's `compaction` section.
supertable::optimize::CompactOptions default_optimize_options(const catalog::table::SharedTable& table);

// GcReport, StalenessReport, PlannedRepair, ReindexOptions and ReindexReport.
void register_maintenance_classes(nanobind::module_& m);
// Table.gc, Table.reindex, Table.index_staleness and Table.reindex_plan.
void add_maintenance_methods(nanobind::class_<PyTable>& cls);

}  // namespace korvel::py
