// Prune leaves from pushed filters: necessary conditions on single columns (comparisons
// with a literal, value sets, null tests, full-text term presence and LIKE prefixes) that
// superfile selection uses to skip superfiles before any is opened. Only the shapes
// below are read; anything else (NOT, arithmetic, mixed-column ORs, column-to-column
// comparisons) adds no leaf, and the engine's own evaluation stays responsible for it.
//
// Pure functions over the filters; none fails and none reads storage.
#pragma once
#include <optional>
#include <vector>

#include "supertable/query/filter/filter_columns.h"
#include "supertable/query/filter/filter_expr.h"
#include "supertable/query/prune.h"

namespace arrow {
class Schema;
}

namespace korvel::supertable::query::filter {

// Every leaf of the filters, in this order: comparisons (an equality on a full-text
// column preceded by its presence leaf), value sets, LIKE leaves, null tests.
std::vector<prune::PruneLeaf> prune_leaves_for_filters(const std::vector<ExprPtr>& filters,
                                                       const arrow::Schema& schema, const FilterColumns& columns);

// "column op literal" from either orientation (the operator mirrored when the literal is
// on the left); none for other shapes or a column the schema lacks.
std::optional<skip::ScalarPredicate> leaf_to_predicate(const FilterExpr& left, BinaryOp op, const FilterExpr& right,
                                                       const arrow::Schema& schema);
// The comparison predicates of a filter's top-level conjunction.
void collect_conjuncts(const FilterExpr& filter, const arrow::Schema& schema, std::vector<skip::ScalarPredicate>& out);
// Value sets of a filter's conjunction (IN lists and ORs of equalities on one column).
void collect_value_set_leaves(const FilterExpr& filter, const arrow::Schema& schema, const FilterColumns& columns,
                              std::vector<prune::PruneLeaf>& out);
// Whether `filter` is an OR of equalities on one column; sets the column and appends the
// values in order.
bool collect_or_eq(const FilterExpr& filter, const arrow::Schema& schema, std::optional<std::string>& column,
                   std::vector<ScalarPtr>& values);
// The leaves of one value set: its presence leaf (any term) on a full-text column, then
// the value set itself.
void emit_value_set_leaves(const std::string& column, std::vector<ScalarPtr> values, const FilterColumns& columns,
                           std::vector<prune::PruneLeaf>& out);
// IS [NOT] NULL tests of a filter's conjunction.
void collect_null_leaves(const FilterExpr& filter, const arrow::Schema& schema, std::vector<prune::PruneLeaf>& out);

}  // namespace korvel::supertable::query::filter
