// Between the engine's bound values and expressions and our own: the filters a scan is
// offered as FilterExpr hints, and the arguments of a table function call as literals.
#pragma once
#include <arrow/type_fwd.h>

#include <functional>

#include "duckdb.hpp"
#include "supertable/query/filter/filter_expr.h"

namespace korvel::supertable::query::sql::duck {

// The field a column binding of the scan reads, or null for one that names no column.
using ColumnOf = std::function<const arrow::Field*(duckdb::idx_t binding)>;

// The hint a bound filter stands for, never narrower than the filter itself; null when
// it holds anything that cannot be spelled as one (the engine still applies it).
filter::ExprPtr hint_of(const duckdb::Expression& e, duckdb::idx_t table_index, const ColumnOf& column_of);

// A value of `type` as an Arrow scalar of that column's type, or null when it has no
// exact counterpart (a filter with it is then no hint).
std::shared_ptr<arrow::Scalar> scalar_of(const duckdb::Value& v, const arrow::DataType& type);

// A table function's argument as the function checks it: strings, numbers and NULL as
// literals; a list (make_array(...) or [...]) as its bracketed text.
filter::ExprPtr argument_of(const duckdb::Value& v);

// Adds to the engine's catalog `make_array(...)`, the list builder `list_value(...)`
// under the name statements write query vectors with. Runs in its own transaction.
void register_make_array(duckdb::ClientContext& context);

}  // namespace korvel::supertable::query::sql::duck
