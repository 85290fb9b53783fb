// The virtual-table module through which SQLite reads registered table sources.
// xBestIndex turns the usable constraints (comparisons, IN lists, LIKE, null tests) into
// an index plan; xFilter rebuilds them as FilterExpr conjuncts with typed literals and
// hands them to the source's scan as pruning hints. Constraints are never marked as
// answered: SQLite re-checks every row, so a hint can narrow reads but never results.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "memory/connection_memory_budget.h"
#include "supertable/query/sql/sql_table_function.h"
#include "supertable/query/sql/sql_table_source.h"

struct sqlite3;

namespace korvel::supertable::query::sql::sqlite {

// What the module looks tables up in; owned by the session, outlives the connection.
struct VtabRegistry {
  std::map<std::string, std::shared_ptr<const SqlTableSource>> sources;
  std::map<std::string, std::shared_ptr<const SqlTableFunction>> functions;
  // The first failure of planning a function call in the statement being prepared, so
  // the statement fails with its kind and text rather than SQLite's wording.
  std::optional<QueryError> plan_error;
  // The first failure of a scan in the running statement; it travels inside the
  // statement's error so its kind is not lost in SQLite's text.
  std::optional<QueryError> scan_error;
  // Charged with the batches each open cursor holds; null: not charged.
  std::shared_ptr<memory::ConnectionMemoryBudget> budget;
};

// The bytes of `batches` reserved on the session's budget for as long as a cursor holds
// them; OverBudget (also kept as the statement's scan error) when the budget refuses.
Result<memory::Reservation, QueryError> hold_batches(VtabRegistry& registry, const std::vector<ScanBatch>& batches);

// Registers the module "korvel_table" on `db`. SQLite's result code.
int register_module(sqlite3* db, VtabRegistry* registry);
// Registers the module "korvel_function" (table functions: the declared columns, then
// hidden argument columns) on `db`. SQLite's result code.
int register_function_module(sqlite3* db, VtabRegistry* registry);

}  // namespace korvel::supertable::query::sql::sqlite
