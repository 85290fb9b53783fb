// SqlTableSource: what the SQL engine needs of one registered table, in engine-neutral
// terms. The engine hands the filters it could push (as FilterExpr conjuncts) and the
// columns it reads; the source answers with the live rows of those columns. Pushed
// filters are hints for pruning only: the engine still evaluates every one of them, so
// a source may return rows that fail them but must never drop a row that passes.
//
// Sources are shared by the engine and every scan it runs; scan() may be called from
// the statement's thread several times (joins, subqueries) and must be re-entrant.
#pragma once
#include <arrow/type_fwd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "supertable/query/filter/filter_expr.h"
#include "supertable/table_error.h"
#include "utils/result.h"

namespace korvel::supertable::query::sql {

using error::QueryError;
using BatchPtr = std::shared_ptr<arrow::RecordBatch>;

// One batch of a scan.
struct ScanBatch {
  BatchPtr batch;
};

// The engine's own test of the filters written over a function call's result, as it
// applies them after the call: for a batch of the call's `columns` (positions in its
// schema, ascending, in that order), one flag per row, set where the row passes every
// filter the test covers. A call that keeps only rows passing it (and those the hints in
// `unchecked` pass) keeps exactly what the engine keeps. Callable from any thread.
struct RowCheck {
  std::vector<int> columns;
  // Empty: the test covers no filter but those of `ranked`.
  std::function<Result<std::vector<uint8_t>, QueryError>(const arrow::RecordBatch&)> passes;
  // The test of the filters that read the column the call decides by ranking, which only
  // a ranked row can be tested on (null: none); searching before ranking leaves it out.
  std::shared_ptr<const RowCheck> ranked;
  // The hints of the filters neither test covers (anything it cannot run a second time
  // alike, or whose test could not be built).
  std::vector<filter::ExprPtr> unchecked;
};

struct ScanRequest {
  std::vector<filter::ExprPtr> filters;  // a conjunction; each may be re-checked by the engine
  // For a function call that takes filters, the engine's test of them, when it has one;
  // `filters` then only narrow the rows searched.
  std::shared_ptr<const RowCheck> check;
  std::vector<int> columns;              // positions in schema(), ascending; empty: row count only
  // The engine stops after this many rows: a scan may return fewer rows than it has, but
  // never fewer than this (unless it has fewer). None: every row.
  std::optional<uint64_t> limit;
  // Charges bytes of result a run has built to the statement's memory budget, so a large
  // result fails as over budget while it is built rather than after. Set for function
  // calls, which charge every batch they return; empty: nothing to charge.
  std::function<Result<void, QueryError>(uint64_t bytes)> charge;
  // When set, a source may hand its batches over here as they are read, in scan order,
  // instead of returning them, so the engine works on the first ones while the rest are
  // still read. An error it returns ends the scan with that error. Batches returned
  // follow the delivered ones.
  std::function<Result<void, QueryError>(ScanBatch)> deliver;
};

// A statement that only aggregates one table: `SELECT <aggregates> FROM t`, or
// `SELECT g, count(*) FROM t GROUP BY g`. Columns are named as the table names them.
// With a range, `SELECT <aggregates> FROM t WHERE <range on one column>`.
struct AggregateCall {
  // CountValues (count(column)) is only ever asked of a residual scan.
  enum class Kind { Count, Sum, Min, Max, Avg, CountValues } kind = Kind::Count;
  std::string column;  // empty for Count
};
struct CoveredRange {
  std::string column;
  std::optional<int64_t> lower, upper;
  bool lower_inclusive = true, upper_inclusive = true;
};
struct CoveredRequest {
  std::vector<AggregateCall> aggregates;
  std::optional<std::string> group_by;  // then `aggregates` is one Count
  std::optional<CoveredRange> range;    // never with `group_by`
};
// The answer, one row per group (one row without grouping): the group value first when
// grouped, then one value per aggregate. Values carry the column's own type (Count an
// int64, Avg a double); a null scalar stands for SQL NULL.
using CoveredRows = std::vector<std::vector<std::shared_ptr<arrow::Scalar>>>;
using ScalarRow = std::vector<std::shared_ptr<arrow::Scalar>>;

class SqlTableSource;

// `rows`, or, when `residual` is set, what the statistics settled so far: the engine then
// runs `residual_calls` over `residual` (the rows the statistics could not settle, as a
// source of their own) under the statement's filter, and `finish` folds that one row of
// results in; none from `finish` means the statement must run as usual.
struct CoveredAnswer {
  CoveredRows rows;
  std::shared_ptr<const SqlTableSource> residual;
  std::vector<AggregateCall> residual_calls;
  std::function<std::optional<CoveredRows>(const ScalarRow&)> finish;
};

// What a table's statistics say of one column over all its rows, deleted ones included
// (so the bounds may be wider than the live rows'): the smallest and largest value,
// both of the column's type (both null when unknown), whether a null may occur, and an
// estimate of the distinct values.
struct ColumnStatistics {
  std::shared_ptr<arrow::Scalar> min, max;
  bool may_hold_null = true;
  std::optional<uint64_t> distinct;
};

class SqlTableSource {
 public:
  virtual ~SqlTableSource() = default;
  // The schema SQL sees the table under; the engine declares its columns from it.
  virtual std::shared_ptr<arrow::Schema> schema() const = 0;
  // The schema of the batches scan() returns: schema()'s names, each column of its type
  // or of another layout of the same values (a string column dictionary-encoded, say).
  // The engine binds the columns with these layouts.
  virtual std::shared_ptr<arrow::Schema> batch_schema() const { return schema(); }
  // An estimate of the live row count, for the engine's planner.
  virtual uint64_t row_estimate() const = 0;
  // The statistics of column `column` (a position in schema()), for the planner; none
  // when they are not known for every row.
  virtual std::optional<ColumnStatistics> column_statistics(int) const { return std::nullopt; }
  // The same without the distinct estimate (may be left out), for a planner that takes
  // bounds and nulls only: a source whose estimate costs work to make skips it.
  virtual std::optional<ColumnStatistics> column_bounds(int column) const { return column_statistics(column); }
  // Batches of the requested columns (in request order) over the rows that may pass the
  // filters; deleted rows never appear.
  virtual Result<std::vector<ScanBatch>, QueryError> scan(const ScanRequest& request) const = 0;
  // The aggregates answered from statistics alone, without reading a row; none when the
  // statistics do not settle them exactly (the engine then scans as usual).
  virtual Result<std::optional<CoveredAnswer>, QueryError> covered_aggregate(const CoveredRequest&) const {
    return std::nullopt;
  }
};

}  // namespace korvel::supertable::query::sql
