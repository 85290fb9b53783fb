// SqlTableFunction: a function a statement calls in its FROM clause, in engine-neutral
// terms. The engine hands each call's arguments as the statement wrote them (literals
// become Literal nodes, anything else an Opaque node) and gets back one planned call,
// whose rows it then reads like a table's. Argument checks happen when the call is
// planned, so a bad call fails before anything runs.
//
// The engine binds each call with that call's own schema, so a call's columns may
// depend on its arguments (a catalog's function takes the table as one). Functions and
// calls are shared read-only; run() may be called several times (once per outer row of
// a join) and must be re-entrant.
#pragma once
#include <arrow/type_fwd.h>

#include <memory>
#include <string>
#include <vector>

#include "supertable/query/sql/sql_table_source.h"

namespace korvel::supertable::query::sql {

class SqlFunctionCall {
 public:
  virtual ~SqlFunctionCall() = default;
  // The columns this call yields.
  virtual std::shared_ptr<arrow::Schema> schema() const = 0;
  // Whether the filters written over the call's result are handed to run(); the engine
  // applies every filter again either way.
  virtual bool takes_filters() const = 0;
  // The column of schema() decided only by the call's own ranking (a search's score):
  // filters reading it cannot be tested before the call ranks. -1: none.
  virtual int ranked_column() const { return -1; }
  // One line naming the call and its arguments, for plans.
  virtual std::string explain() const = 0;
  // The call's rows: `request.columns` are positions in schema(), the batches hold them in
  // that order. A row id per row, stable across runs of the same call.
  virtual Result<std::vector<ScanBatch>, QueryError> run(const ScanRequest& request) const = 0;
};

class SqlTableFunction {
 public:
  virtual ~SqlTableFunction() = default;
  // The columns every call yields (a call's own schema may hold more).
  virtual std::shared_ptr<arrow::Schema> schema() const = 0;
  // Checks the arguments and plans one call. InvalidQuery for a bad argument; other
  // kinds for failures of the table behind the function.
  virtual Result<std::shared_ptr<const SqlFunctionCall>, QueryError> call(
      const std::vector<filter::ExprPtr>& args) const = 0;
};

}  // namespace korvel::supertable::query::sql
