// The optimizer rule that gives a search function's call the filters written over a
// subquery or CTE of it. The engine keeps a filter that can fail (a `%`, a cast) above a
// projection instead of pushing it to the call, so the call would rank without it and
// its top k could hold no row that passes. The rule finds a filter above projections (and
// a CTE read once) that only pass the filter's columns through from the call, rebinds
// its columns to the call's and hands the copy to the call as the push-down would. The
// filter stays where it is; the copy only makes the call's fill check its rows.
#pragma once
#include "duckdb.hpp"
#include "duckdb/optimizer/optimizer_extension.hpp"

namespace korvel::supertable::query::sql::duck {

void copy_lifted_filters(duckdb::OptimizerExtensionInput& input, duckdb::unique_ptr<duckdb::LogicalOperator>& plan);

}  // namespace korvel::supertable::query::sql::duck
