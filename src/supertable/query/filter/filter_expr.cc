/*
 * Builds filter trees, renders them as text and reads columns and string literals back out of
 * them. The builders all end in make, which wraps one node in a shared pointer to const, so
 * subtrees can be shared between filters. Rendering recurses through text_of for child
 * expressions, and the views at the end inspect a single node without descending into it.
 */
#include "supertable/query/filter/filter_expr.h"

#include <arrow/api.h>
#include <fmt/format.h>

namespace korvel::supertable::query::filter {

namespace {

const char* op_text(BinaryOp op) {
  switch (op) {
    case BinaryOp::Eq: return "=";
    case BinaryOp::NotEq: return "<>";
    case BinaryOp::Lt: return "<";
    case BinaryOp::LtEq: return "<=";
    case BinaryOp::Gt: return ">";
    case BinaryOp::GtEq: return ">=";
    case BinaryOp::And: return "AND";
    case BinaryOp::Or: return "OR";
    case BinaryOp::Plus: return "+";
    case BinaryOp::Minus: return "-";
    case BinaryOp::Multiply: return "*";
    case BinaryOp::Divide: return "/";
  }
  // Reached only by a value that is none of the enumerators.
  return "?";
}

// A missing child prints as "?", so rendering an incomplete tree still works.
std::string text_of(const ExprPtr& e) { return e ? e->to_string() : std::string("?"); }

// The parameter has the variant's own type, so only a node kind listed in FilterExpr can be
// wrapped.
ExprPtr make(decltype(FilterExpr::node) node) { return std::make_shared<const FilterExpr>(FilterExpr{std::move(node)}); }

std::string literal_text(const arrow::Scalar& s) {
  // Tested before the type, so a null of a string type prints NULL just as an untyped null does.
  if (!s.is_valid) return "NULL";
  switch (s.type->id()) {
    case arrow::Type::STRING:
    case arrow::Type::LARGE_STRING:
    case arrow::Type::STRING_VIEW: return fmt::format("Utf8(\"{}\")", s.ToString());
    default: return fmt::format("{}({})", s.type->ToString(), s.ToString());
  }
}

}  // namespace

// Literals show their type: col("a") compared by Gt with lit_i64(1) renders as a > int64(1), and a
// string pattern renders as Utf8("%x%").
std::string FilterExpr::to_string() const {
  return std::visit(
      [](const auto& n) -> std::string {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, ColumnRef>) {
          return n.qualifier ? fmt::format("{}.{}", *n.qualifier, n.name) : n.name;
        } else if constexpr (std::is_same_v<T, Literal>) {
          return literal_text(*n.value);
        } else if constexpr (std::is_same_v<T, Binary>) {
          return fmt::format("{} {} {}", text_of(n.left), op_text(n.op), text_of(n.right));
        } else if constexpr (std::is_same_v<T, Like>) {
          return fmt::format("{}{} {} {}", text_of(n.expr), n.negated ? " NOT" : "", n.case_insensitive ? "ILIKE" : "LIKE",
                             text_of(n.pattern));
        } else if constexpr (std::is_same_v<T, InList>) {
          std::string items;
          // The separator is added only once something precedes it, giving a IN (int64(1),
          // int64(2)).
          for (const auto& i : n.list) items += (items.empty() ? "" : ", ") + text_of(i);
          return fmt::format("{}{} IN ({})", text_of(n.expr), n.negated ? " NOT" : "", items);
        } else if constexpr (std::is_same_v<T, IsNull>) {
          return fmt::format("{} IS {}NULL", text_of(n.expr), n.negated ? "NOT " : "");
        } else if constexpr (std::is_same_v<T, Not>) {
          return fmt::format("NOT {}", text_of(n.expr));
        } else if constexpr (std::is_same_v<T, Alias>) {
          return fmt::format("{} AS {}", text_of(n.expr), n.name);
        } else {
          // Only Opaque gets here. A new node kind without a text member will not compile until it
          // has a branch of its own above.
          return n.text;
        }
      },
      node);
}

ExprPtr col(std::string name, std::optional<std::string> qualifier) {
  return make(ColumnRef{std::move(qualifier), std::move(name)});
}
ExprPtr lit(ScalarPtr value) { return make(Literal{std::move(value)}); }
ExprPtr lit_str(std::string text) { return lit(std::make_shared<arrow::StringScalar>(std::move(text))); }
ExprPtr lit_large_str(std::string text) { return lit(std::make_shared<arrow::LargeStringScalar>(std::move(text))); }
ExprPtr lit_i64(int64_t v) { return lit(std::make_shared<arrow::Int64Scalar>(v)); }
// The pointer is set and only the scalar is invalid, so as_literal returns this node while
// string_literal gives none.
ExprPtr lit_null() { return lit(std::make_shared<arrow::NullScalar>()); }
ExprPtr binary(ExprPtr left, BinaryOp op, ExprPtr right) { return make(Binary{op, std::move(left), std::move(right)}); }
ExprPtr and_(ExprPtr left, ExprPtr right) { return binary(std::move(left), BinaryOp::And, std::move(right)); }
ExprPtr or_(ExprPtr left, ExprPtr right) { return binary(std::move(left), BinaryOp::Or, std::move(right)); }
ExprPtr eq(ExprPtr left, ExprPtr right) { return binary(std::move(left), BinaryOp::Eq, std::move(right)); }
ExprPtr like(ExprPtr expr, ExprPtr pattern, bool case_insensitive, bool negated, std::optional<std::string> escape) {
  // The struct lists negated before case_insensitive, the reverse of the parameters. Both are
  // bool, so swapping them here would compile and quietly change the filter's meaning.
  return make(Like{negated, std::move(escape), case_insensitive, std::move(expr), std::move(pattern)});
}
ExprPtr in_list(ExprPtr expr, std::vector<ExprPtr> list, bool negated) {
  return make(InList{std::move(expr), std::move(list), negated});
}
ExprPtr is_null(ExprPtr expr, bool negated) { return make(IsNull{std::move(expr), negated}); }
ExprPtr not_(ExprPtr expr) { return make(Not{std::move(expr)}); }
ExprPtr alias(ExprPtr expr, std::string name) { return make(Alias{std::move(expr), std::move(name)}); }
ExprPtr opaque(std::string text) { return make(Opaque{std::move(text)}); }

// An Alias around a column is not looked through and gives null. The returned pointer refers into
// the expression and must not outlive it.
const ColumnRef* as_column(const FilterExpr& e) { return std::get_if<ColumnRef>(&e.node); }
const Literal* as_literal(const FilterExpr& e) {
  const auto* l = std::get_if<Literal>(&e.node);
  return l && l->value ? l : nullptr;
}

namespace {
// Gives none for a non-literal, SQL NULL or a literal of another type, so callers can tell those
// from an empty string, which is a value.
std::optional<std::string> string_of(const FilterExpr& e, bool allow_view) {
  const Literal* l = as_literal(e);
  if (!l || !l->value->is_valid) return std::nullopt;
  const auto id = l->value->type->id();
  if (id != arrow::Type::STRING && id != arrow::Type::LARGE_STRING && !(allow_view && id == arrow::Type::STRING_VIEW))
    return std::nullopt;
  // The type check above makes this cast valid; a scalar of another type, such as an integer, is
  // not a BaseBinaryScalar.
  const auto& b = static_cast<const arrow::BaseBinaryScalar&>(*l->value);
  // A valid scalar without a buffer reads as the empty string.
  return b.value ? std::string(b.view()) : std::string();
}
}  // namespace

// The two differ only for a STRING_VIEW literal: the first returns its text, the second none.
std::optional<std::string> string_literal(const FilterExpr& e) { return string_of(e, true); }
std::optional<std::string> plain_or_large_string_literal(const FilterExpr& e) { return string_of(e, false); }

}  // namespace korvel::supertable::query::filter
