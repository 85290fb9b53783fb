/*
 * Turns filter expressions into trees that Arrow compute kernels can run, and runs them over
 * record batches to get one boolean per row. Compiling folds the filters into one conjunction, has
 * strip refuse what eval could not handle, and maps the column names to output positions. bind
 * checks the same names against the schema of the batches to come, and mask then walks the tree
 * with eval, children before parents. strip and eval have to agree: a node kind or literal shape
 * that strip lets through needs a branch in eval that can take it.
 */
#include "supertable/query/exec/common/pushed_predicate.h"

#include <arrow/api.h>
#include <arrow/compute/api.h>
#include <arrow/compute/initialize.h>

#include <algorithm>
#include <mutex>
#include <set>

namespace korvel::supertable::query::exec::common {

namespace {

namespace cp = arrow::compute;
using namespace filter;

// The Kleene forms of AND and OR give SQL's three-valued logic: false AND null is false and true
// OR null is true, where the plain Arrow kernels would give null for both.
const char* function_of(BinaryOp op) {
  switch (op) {
    case BinaryOp::Eq: return "equal";
    case BinaryOp::NotEq: return "not_equal";
    case BinaryOp::Lt: return "less";
    case BinaryOp::LtEq: return "less_equal";
    case BinaryOp::Gt: return "greater";
    case BinaryOp::GtEq: return "greater_equal";
    case BinaryOp::And: return "and_kleene";
    case BinaryOp::Or: return "or_kleene";
    case BinaryOp::Plus: return "add";
    case BinaryOp::Minus: return "subtract";
    case BinaryOp::Multiply: return "multiply";
    case BinaryOp::Divide: return "divide";
  }
  return "equal";
}

BinaryOp op_of(skip::ScalarOp op) {
  switch (op) {
    case skip::ScalarOp::Eq: return BinaryOp::Eq;
    case skip::ScalarOp::NotEq: return BinaryOp::NotEq;
    case skip::ScalarOp::Lt: return BinaryOp::Lt;
    case skip::ScalarOp::LtEq: return BinaryOp::LtEq;
    case skip::ScalarOp::Gt: return BinaryOp::Gt;
    case skip::ScalarOp::GtEq: return BinaryOp::GtEq;
  }
  return BinaryOp::Eq;
}

// The expression with every column reference unqualified; null when some node cannot be
// evaluated on a batch. Names of referenced columns are collected in first-seen order.
ExprPtr strip(const ExprPtr& e, std::vector<std::string>& names) {
  if (!e) return nullptr;
  return std::visit(
      [&](const auto& n) -> ExprPtr {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ColumnRef>) {
          // The search keeps each name once, so a column used in several filters ends up with a
          // single entry in columns_.
          if (std::find(names.begin(), names.end(), n.name) == names.end()) names.push_back(n.name);
          return col(n.name);
        } else if constexpr (std::is_same_v<T, Literal>) {
          // A literal node without a value is refused here because eval wraps the value in a Datum
          // unchecked.
          return n.value ? e : nullptr;
        } else if constexpr (std::is_same_v<T, Binary>) {
          auto l = strip(n.left, names), r = strip(n.right, names);
          return l && r ? binary(l, n.op, r) : nullptr;
        } else if constexpr (std::is_same_v<T, Like>) {
          // match_like has backslash as its fixed escape character, so a pattern with another
          // escape would match differently. The pattern must be a string literal because eval
          // dereferences the result of string_literal without a test.
          if ((n.escape && *n.escape != "\\") || !n.pattern || !string_literal(*n.pattern)) return nullptr;
          auto x = strip(n.expr, names);
          return x ? like(x, n.pattern, n.case_insensitive, n.negated, n.escape) : nullptr;
        } else if constexpr (std::is_same_v<T, InList>) {
          // eval builds the value set once per batch from constants, so a list item that depends
          // on a row, such as another column, makes the whole expression uncompilable.
          for (const auto& i : n.list)
            if (!i || !as_literal(*i)) return nullptr;
          auto x = strip(n.expr, names);
          return x ? in_list(x, n.list, n.negated) : nullptr;
        } else if constexpr (std::is_same_v<T, IsNull>) {
          auto x = strip(n.expr, names);
          return x ? is_null(x, n.negated) : nullptr;
        } else if constexpr (std::is_same_v<T, Not>) {
          auto x = strip(n.expr, names);
          return x ? not_(x) : nullptr;
        } else if constexpr (std::is_same_v<T, Alias>) {
          return strip(n.expr, names);
        } else {
          return nullptr;
        }
      },
      e->node);
}

// Runs one Arrow kernel by name; a failure, such as an unsupported pair of argument types, comes
// back as an Internal error carrying Arrow's own text.
Result<arrow::Datum, QueryError> call(const char* name, std::vector<arrow::Datum> args,
                                      const cp::FunctionOptions* options = nullptr) {
  auto r = cp::CallFunction(name, args, options);
  if (!r.ok()) return unexpected(QueryError::internal(r.status().ToString()));
  return std::move(*r);
}

// Evaluates bottom-up. A column gives an array and a literal stays a scalar, which the kernels
// broadcast against arrays, so the result is a scalar when no column took part.
Result<arrow::Datum, QueryError> eval(const FilterExpr& e, const arrow::RecordBatch& batch) {
  if (const auto* c = std::get_if<ColumnRef>(&e.node)) {
    // GetFieldIndex also gives -1 when several fields share the name, so an ambiguous column ends
    // in this error too.
    const int at = batch.schema()->GetFieldIndex(c->name);
    if (at < 0) return unexpected(QueryError::internal("a pushed-down predicate names a missing column"));
    return arrow::Datum(batch.column(at));
  }
  if (const auto* l = std::get_if<Literal>(&e.node)) return arrow::Datum(l->value);
  if (const auto* b = std::get_if<Binary>(&e.node)) {
    KORVEL_TRY_ASSIGN(auto left, eval(*b->left, batch));
    KORVEL_TRY_ASSIGN(auto right, eval(*b->right, batch));
    return call(function_of(b->op), {std::move(left), std::move(right)});
  }
  if (const auto* l = std::get_if<Like>(&e.node)) {
    KORVEL_TRY_ASSIGN(auto x, eval(*l->expr, batch));
    cp::MatchSubstringOptions o(*string_literal(*l->pattern), l->case_insensitive);
    KORVEL_TRY_ASSIGN(auto m, call("match_like", {std::move(x)}, &o));
    // invert leaves null as null, so a null input stays unknown under NOT LIKE instead of turning
    // true.
    return l->negated ? call("invert", {std::move(m)}) : m;
  }
  if (const auto* in = std::get_if<InList>(&e.node)) {
    KORVEL_TRY_ASSIGN(auto x, eval(*in->expr, batch));
    std::unique_ptr<arrow::ArrayBuilder> builder;
    auto type = x.type();
    if (!arrow::MakeBuilder(arrow::default_memory_pool(), type, &builder).ok())
      return unexpected(QueryError::internal("a pushed-down IN list has no builder for its column type"));
    for (const auto& item : in->list) {
      // The value set must be one array of the input's type, so each item is cast to it; a single
      // item that cannot be cast fails the evaluation for the whole batch.
      auto cast = as_literal(*item)->value->CastTo(type);
      if (!cast.ok() || !builder->AppendScalar(**cast).ok())
        return unexpected(QueryError::internal("a pushed-down IN list value does not fit its column"));
    }
    std::shared_ptr<arrow::Array> values;
    if (!builder->Finish(&values).ok())
      return unexpected(QueryError::internal("a pushed-down IN list could not be built"));
    // INCONCLUSIVE gives SQL's IN with nulls: for x IN (1, NULL), x = 1 is true and x = 2 is null.
    // Inverted for NOT IN, these become false and null, so no row passes by way of a null in the
    // list.
    cp::SetLookupOptions o(values, cp::SetLookupOptions::INCONCLUSIVE);
    KORVEL_TRY_ASSIGN(auto m, call("is_in", {std::move(x)}, &o));
    return in->negated ? call("invert", {std::move(m)}) : m;
  }
  if (const auto* n = std::get_if<IsNull>(&e.node)) {
    KORVEL_TRY_ASSIGN(auto x, eval(*n->expr, batch));
    return call(n->negated ? "is_valid" : "is_null", {std::move(x)});
  }
  if (const auto* n = std::get_if<Not>(&e.node)) {
    KORVEL_TRY_ASSIGN(auto x, eval(*n->expr, batch));
    return call("invert", {std::move(x)});
  }
  if (const auto* a = std::get_if<Alias>(&e.node)) return eval(*a->expr, batch);
  return unexpected(QueryError::internal("a pushed-down predicate holds a node the scan cannot evaluate"));
}

}  // namespace

std::optional<PushedPredicate> PushedPredicate::compile(std::span<const ExprPtr> filters,
                                                        const arrow::Schema& output) {
  if (filters.empty()) return std::nullopt;
  ExprPtr folded = filters.front();
  // Filters a, b, c become (a AND b) AND c.
  for (size_t i = 1; i < filters.size(); ++i) folded = and_(folded, filters[i]);
  std::vector<std::string> names;
  PushedPredicate p;
  p.expr_ = strip(folded, names);
  // One filter that cannot be evaluated refuses the whole conjunction; callers wanting to keep the
  // others compile them one at a time.
  if (!p.expr_) return std::nullopt;
  for (const auto& name : names) {
    const int at = output.GetFieldIndex(name);
    if (at < 0) return std::nullopt;
    p.columns_.push_back(at);
  }
  return p;
}

std::optional<PushedPredicate> PushedPredicate::compile(std::span<const skip::ScalarPredicate> filters,
                                                        const arrow::Schema& output) {
  std::vector<ExprPtr> exprs;
  for (const auto& f : filters) {
    // Refused before the literal is built, as a comparison without a value has nothing to test.
    if (!f.value) return std::nullopt;
    exprs.push_back(binary(col(f.column), op_of(f.op), lit(f.value)));
  }
  // The explicit span type selects the expression overload, which does the folding and the column
  // lookup.
  return compile(std::span<const ExprPtr>(exprs), output);
}

Result<BoundPredicate, QueryError> PushedPredicate::bind(std::shared_ptr<arrow::Schema> schema) const {
  // strip runs again only to collect the names; expr_ is already stripped, so the tree it returns
  // is dropped.
  std::vector<std::string> names;
  (void)strip(expr_, names);
  for (const auto& name : names)
    if (schema->GetFieldIndex(name) < 0)
      return unexpected(QueryError::internal("a pushed-down predicate names a missing column"));
  BoundPredicate b;
  b.expr_ = expr_;
  b.schema_ = std::move(schema);
  return b;
}

Result<std::shared_ptr<arrow::BooleanArray>, QueryError> BoundPredicate::mask(const arrow::RecordBatch& batch) const {
  static std::once_flag once;
  // The compute kernels have to be registered before CallFunction can find them by name; call_once
  // lets concurrent first calls wait for a single initialization.
  std::call_once(once, [] { (void)cp::Initialize(); });
  KORVEL_TRY_ASSIGN(arrow::Datum out, eval(*expr_, batch));
  // The cast to BooleanArray at the end relies on this check.
  if (out.type()->id() != arrow::Type::BOOL)
    return unexpected(QueryError::internal("a pushed-down predicate did not evaluate to a boolean"));
  std::shared_ptr<arrow::Array> array;
  // A predicate reading no column, such as 1 = 1, evaluates to one scalar; it is repeated num_rows
  // times so that callers can still index the mask by row.
  if (out.is_scalar()) {
    auto made = arrow::MakeArrayFromScalar(*out.scalar(), batch.num_rows());
    if (!made.ok()) return unexpected(QueryError::internal(made.status().ToString()));
    array = *made;
  } else if (out.is_array()) {
    array = out.make_array();
  } else {
    return unexpected(QueryError::internal("a pushed-down predicate did not evaluate to a boolean"));
  }
  if (array->length() != batch.num_rows()) return unexpected(QueryError::internal("a pushed-down predicate lost rows"));
  return std::static_pointer_cast<arrow::BooleanArray>(array);
}

}  // namespace korvel::supertable::query::exec::common
