// The predicate of a delete or an update read by the engine's own parser, on its own: it
// must be exactly one expression, and read as that same expression between the
// parentheses of a WHERE. So no quoting, comment or parenthesis of the caller's can reach
// past the expression into the statement around it.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "supertable/table_error.h"
#include "utils/result.h"

namespace korvel::supertable::query::sql {

struct BoundPredicate {
  // What goes between the parentheses of "WHERE (...)": the text as checked there (a
  // line end closes it, so a trailing comment cannot swallow the parenthesis).
  std::string text;
  // The AND/OR connectives of the expression tree (a chain of n operands counts n - 1),
  // subqueries included; counting stops once past the limit given.
  size_t connectives = 0;
};

// InvalidQuery "invalid statement: {parser's text}" when the text does not parse, and
// "predicate refused: it is not exactly one expression" when it parses as anything more
// or other than one expression (a second expression, an alias, a clause, a set operation,
// several statements).
Result<BoundPredicate, error::QueryError> bind_predicate(std::string_view predicate, size_t count_limit);

}  // namespace korvel::supertable::query::sql
