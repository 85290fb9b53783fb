// The engine's profile of a statement's executed plan, as the operation statistics read
// it. Profiling is switched on only for statements that carry a collector (it times
// every operator), collects operator cardinalities and prints nothing.
#pragma once
#include "duckdb.hpp"
#include "runtime_metrics/op_stats.h"

namespace korvel::supertable::query::sql::duck {

// Profiles the connection's next statements exactly when `stats` is set.
void profile_statements(duckdb::ClientContext& context, const runtime_metrics::op_stats::CollectorRef& stats);

// Adds the rows the last statement's leaf operators produced to `stats->rows_materialized`
// (exec::common::harvest_engine_metrics over the executed plan). Call after the statement
// ran to completion, before the next one starts; nothing without a collector or profile.
void harvest_statement(duckdb::ClientContext& context, const runtime_metrics::op_stats::CollectorRef& stats);

}  // namespace korvel::supertable::query::sql::duck
