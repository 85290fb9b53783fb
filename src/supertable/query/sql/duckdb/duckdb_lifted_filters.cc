#include "supertable/query/sql/duckdb/duckdb_lifted_filters.h"

#include <map>
#include <optional>

#include "duckdb/planner/expression/bound_columnref_expression.hpp"
#include "duckdb/planner/expression_iterator.hpp"
#include "duckdb/planner/operator/logical_cteref.hpp"
#include "duckdb/planner/operator/logical_filter.hpp"
#include "duckdb/planner/operator/logical_get.hpp"
#include "duckdb/planner/operator/logical_materialized_cte.hpp"
#include "duckdb/planner/operator/logical_projection.hpp"
#include "supertable/query/sql/duckdb/duckdb_scan.h"

namespace korvel::supertable::query::sql::duck {

namespace {

using duckdb::ColumnBinding;
using duckdb::Expression;
using duckdb::ExpressionClass;
using duckdb::LogicalOperator;
using duckdb::LogicalOperatorType;

// The materialized CTEs of a plan by index, and how often each is read.
struct Ctes {
  std::map<duckdb::idx_t, LogicalOperator*> definitions;
  std::map<duckdb::idx_t, int> reads;
};

void index_ctes(LogicalOperator& op, Ctes& ctes) {
  if (op.type == LogicalOperatorType::LOGICAL_MATERIALIZED_CTE) {
    auto& cte = op.Cast<duckdb::LogicalMaterializedCTE>();
    ctes.definitions[cte.table_index] = cte.children[0].get();
  }
  if (op.type == LogicalOperatorType::LOGICAL_CTE_REF) ++ctes.reads[op.Cast<duckdb::LogicalCTERef>().cte_index];
  for (auto& child : op.children) index_ctes(*child, ctes);
}

// Where column `b` of what `op` outputs comes from one operator down, when `op` passes
// it through unchanged (a projection's plain column, a filter, a CTE read only here).
struct Step {
  LogicalOperator* op;
  ColumnBinding binding;
};

std::optional<Step> step_down(LogicalOperator& op, ColumnBinding b, const Ctes& ctes) {
  switch (op.type) {
    case LogicalOperatorType::LOGICAL_PROJECTION: {
      auto& p = op.Cast<duckdb::LogicalProjection>();
      if (b.table_index != p.table_index || b.column_index >= p.expressions.size()) return std::nullopt;
      const auto& e = *p.expressions[b.column_index];
      if (e.GetExpressionClass() != ExpressionClass::BOUND_COLUMN_REF) return std::nullopt;
      const auto& ref = e.Cast<duckdb::BoundColumnRefExpression>();
      if (ref.depth != 0) return std::nullopt;
      return Step{p.children[0].get(), ref.binding};
    }
    case LogicalOperatorType::LOGICAL_FILTER:
      return Step{op.children[0].get(), b};
    case LogicalOperatorType::LOGICAL_CTE_REF: {
      auto& ref = op.Cast<duckdb::LogicalCTERef>();
      auto def = ctes.definitions.find(ref.cte_index);
      auto reads = ctes.reads.find(ref.cte_index);
      // A CTE read twice serves filters that differ: none of them holds for all its rows.
      if (b.table_index != ref.table_index || def == ctes.definitions.end() || reads == ctes.reads.end() ||
          reads->second != 1)
        return std::nullopt;
      auto bindings = def->second->GetColumnBindings();
      if (b.column_index >= bindings.size()) return std::nullopt;
      return Step{def->second, bindings[b.column_index]};
    }
    default:
      return std::nullopt;
  }
}

// The checked call a column read above `op` comes from, through at least one operator,
// and the column's binding there; none when a step does not pass it through.
struct Source {
  duckdb::LogicalGet* get;
  ColumnBinding binding;
};

std::optional<Source> source_of(LogicalOperator& op, ColumnBinding b, const Ctes& ctes) {
  LogicalOperator* at = &op;
  for (int hops = 0; hops < 64; ++hops) {
    if (at->type == LogicalOperatorType::LOGICAL_GET) {
      auto& get = at->Cast<duckdb::LogicalGet>();
      if (hops == 0 || b.table_index != get.table_index || !checked_call(get)) return std::nullopt;
      return Source{&get, b};
    }
    auto next = step_down(*at, b, ctes);
    if (!next) return std::nullopt;
    at = next->op;
    b = next->binding;
  }
  return std::nullopt;
}

// Rebinds each column reference of `e` to the call's column it comes from below `op`;
// false when one does not come straight from the same call as the others.
bool rebind(Expression& e, LogicalOperator& op, const Ctes& ctes, duckdb::LogicalGet*& get) {
  if (e.GetExpressionClass() == ExpressionClass::BOUND_COLUMN_REF) {
    auto& ref = e.Cast<duckdb::BoundColumnRefExpression>();
    if (ref.depth != 0) return false;
    auto source = source_of(op, ref.binding, ctes);
    if (!source || (get && get != source->get)) return false;
    get = source->get;
    ref.binding = source->binding;
    return true;
  }
  bool ok = true;
  duckdb::ExpressionIterator::EnumerateChildren(e, [&](Expression& child) { ok = ok && rebind(child, op, ctes, get); });
  return ok;
}

// Children first: a call's check tests the filters written further down (its guards) first.
void visit(duckdb::ClientContext& context, LogicalOperator& op, const Ctes& ctes) {
  for (auto& child : op.children) visit(context, *child, ctes);
  if (op.type == LogicalOperatorType::LOGICAL_FILTER && op.children.size() == 1) {
    for (const auto& f : op.expressions) {
      auto copy = f->Copy();
      duckdb::LogicalGet* get = nullptr;
      if (rebind(*copy, *op.children[0], ctes, get) && get) keep_filter(context, *get, *checked_call(*get), *copy);
    }
  }
}

}  // namespace

void copy_lifted_filters(duckdb::OptimizerExtensionInput& input, duckdb::unique_ptr<duckdb::LogicalOperator>& plan) {
  Ctes ctes;
  index_ctes(*plan, ctes);
  visit(input.context, *plan, ctes);
}

}  // namespace korvel::supertable::query::sql::duck
