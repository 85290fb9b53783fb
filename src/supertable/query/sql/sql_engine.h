// SqlEngine: the embedded SQL engine behind one interface. A session registers table
// sources under names and then runs read-only queries over them; the result comes back
// as one Arrow table whose columns keep the registered table's type when taken straight
// from a table column, and an inferred type for expressions.
//
// Tables live in the engine's main schema, so a statement may name them plainly or as
// `main.name`.
//
// Read-only is enforced by the engine itself: exactly one statement, which must be a
// query; writes, ATTACH, PRAGMA, transactions and extension loading are refused before
// anything runs. A session is used by one thread at a time; create one per statement.
#pragma once
#include <arrow/type_fwd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime_metrics/op_stats.h"
#include "supertable/query/sql/sql_table_function.h"
#include "supertable/query/sql/sql_table_source.h"

namespace korvel::memory {
class ConnectionMemoryBudget;
}

namespace korvel::supertable::query::sql {

// Finds the source of a table a statement names that is not registered yet: null when
// there is no such table (the statement then fails as the engine reports it).
using TableResolver =
    std::function<Result<std::shared_ptr<const SqlTableSource>, QueryError>(const std::string& name)>;

struct SqlSessionOptions {
  // A statement running longer than this is interrupted; zero: no limit.
  std::chrono::milliseconds time_limit{0};
  // Charged with the scanned batches a statement holds and the result it builds; a
  // refusal fails the statement as over budget. Null: nothing is charged.
  std::shared_ptr<memory::ConnectionMemoryBudget> budget;
  // Asked for each unknown table name while a statement is prepared, so a catalog
  // registers exactly the tables a statement names. None: only registered tables exist.
  TableResolver resolver;
  // The process memory limit of SQL runs (see memory/resident.h): a statement is refused
  // at its start while the process's anonymous resident memory is above it, and stopped
  // once a sample passes it; both as over budget. None: not watched.
  std::optional<uint64_t> process_memory_limit;
  // The operation statistics a statement adds to: the rows its plan's scans produced
  // (`rows_materialized`) and the engine's CPU time on the calling thread while a
  // collection scope is open (`kernel_cpu_ns`). Null: nothing is measured.
  runtime_metrics::op_stats::CollectorRef op_stats;
};

class SqlEngine {
 public:
  virtual ~SqlEngine() = default;
  // Makes `source` visible as table `name`. InvalidQuery for an empty name or one
  // registered already.
  virtual Result<void, QueryError> register_table(const std::string& name,
                                                  std::shared_ptr<const SqlTableSource> source) = 0;
  // Makes `function` callable as `name(...)` in a statement's FROM clause. InvalidQuery
  // for an empty name or one registered already (as a table or a function).
  virtual Result<void, QueryError> register_function(const std::string& name,
                                                     std::shared_ptr<const SqlTableFunction> function) = 0;
  // Runs one read-only statement. InvalidQuery when it is refused; SqlEngine for the
  // engine's own failures (the source's error, when a scan failed, travels inside it).
  virtual Result<std::shared_ptr<arrow::Table>, QueryError> query(std::string_view sql) = 0;
};

// A new session.
Result<std::unique_ptr<SqlEngine>, QueryError> make_sql_engine(const SqlSessionOptions& options);

// Engine instances opened in this process so far, and those kept idle between sessions.
struct EngineInstanceCounts {
  uint64_t opened = 0;
  uint64_t idle = 0;
};
EngineInstanceCounts engine_instance_counts();
Result<std::unique_ptr<SqlEngine>, QueryError> make_duckdb_sql_engine(const SqlSessionOptions& options);

}  // namespace korvel::supertable::query::sql
