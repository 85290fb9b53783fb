// FilterExpr: the engine-neutral form of a filter that an SQL engine (or a search call)
// pushes into a scan. Only the shapes the index-side planning can use have their own
// node; everything else an engine holds (function calls, arithmetic, casts, NOT) is an
// `Opaque` node carrying its debug text, which every consumer treats as "cannot use".
//
// Nodes are immutable and shared; build them with the helpers below. Literals are Arrow
// scalars (a null scalar is SQL NULL).
#pragma once
#include <arrow/type_fwd.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace korvel::supertable::query::filter {

struct FilterExpr;
using ExprPtr = std::shared_ptr<const FilterExpr>;
using ScalarPtr = std::shared_ptr<arrow::Scalar>;

enum class BinaryOp { Eq, NotEq, Lt, LtEq, Gt, GtEq, And, Or, Plus, Minus, Multiply, Divide };

struct ColumnRef {
  std::optional<std::string> qualifier;  // the table the engine named it by, if any
  std::string name;
};
struct Literal {
  ScalarPtr value;  // never null; `!value->is_valid` is SQL NULL
};
struct Binary {
  BinaryOp op = BinaryOp::Eq;
  ExprPtr left, right;
};
struct Like {
  bool negated = false;
  std::optional<std::string> escape;  // one character (UTF-8) when given
  bool case_insensitive = false;      // ILIKE
  ExprPtr expr, pattern;
};
struct InList {
  ExprPtr expr;
  std::vector<ExprPtr> list;
  bool negated = false;
};
struct IsNull {
  ExprPtr expr;
  bool negated = false;  // IS NOT NULL
};
struct Not {
  ExprPtr expr;
};
struct Alias {
  ExprPtr expr;
  std::string name;
};
struct Opaque {
  std::string text;
};

struct FilterExpr {
  std::variant<ColumnRef, Literal, Binary, Like, InList, IsNull, Not, Alias, Opaque> node;

  // A readable rendering for messages ("a > 1", "title ILIKE '%x%'").
  std::string to_string() const;
};

// ---- builders
ExprPtr col(std::string name, std::optional<std::string> qualifier = std::nullopt);
ExprPtr lit(ScalarPtr value);
ExprPtr lit_str(std::string text);        // a plain UTF-8 string literal
ExprPtr lit_large_str(std::string text);  // a large UTF-8 string literal
ExprPtr lit_i64(int64_t v);
ExprPtr lit_null();
ExprPtr binary(ExprPtr left, BinaryOp op, ExprPtr right);
ExprPtr and_(ExprPtr left, ExprPtr right);
ExprPtr or_(ExprPtr left, ExprPtr right);
ExprPtr eq(ExprPtr left, ExprPtr right);
ExprPtr like(ExprPtr expr, ExprPtr pattern, bool case_insensitive = false, bool negated = false,
             std::optional<std::string> escape = std::nullopt);
ExprPtr in_list(ExprPtr expr, std::vector<ExprPtr> list, bool negated = false);
ExprPtr is_null(ExprPtr expr, bool negated = false);
ExprPtr not_(ExprPtr expr);
ExprPtr alias(ExprPtr expr, std::string name);
ExprPtr opaque(std::string text);

// ---- views
// The column reference of `e`, or null.
const ColumnRef* as_column(const FilterExpr& e);
// The literal of `e`, or null.
const Literal* as_literal(const FilterExpr& e);
// The text of a non-null plain, large or view UTF-8 literal; none otherwise.
std::optional<std::string> string_literal(const FilterExpr& e);
// The same for plain and large UTF-8 only (a view literal gives none).
std::optional<std::string> plain_or_large_string_literal(const FilterExpr& e);

}  // namespace korvel::supertable::query::filter
