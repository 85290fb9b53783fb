// Recognises the statements a table may answer from its statistics (see
// SqlTableSource::covered_aggregate): `SELECT <aggregates> FROM t [WHERE <range>]` and
// `SELECT g, count(*) FROM t GROUP BY g`, each select item optionally aliased, where an
// aggregate is count(*), count(1), or sum, min, max or avg of a plain column, and a range
// is comparisons (=, <, <=, >, >=) of one column with integer literals, or a BETWEEN of
// it, joined by AND, with at most one bound on each side. Any other text, comments
// included, is not recognised and runs as usual.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "supertable/query/sql/sql_table_source.h"

namespace korvel::supertable::query::sql {

struct CoveredItem {
  std::optional<AggregateCall> call;  // none: the plain column `column`
  std::string column;                 // as written, unquoted (call->column likewise)
  std::optional<std::string> alias;
  std::string span;  // the item's text as written, the engine's name for an unaliased aggregate
};

struct CoveredStatement {
  std::string table;  // as written, unquoted
  std::vector<CoveredItem> items;
  std::optional<std::string> group_by;
  std::optional<CoveredRange> range;  // its column as written
  std::string where;                  // the range's text as written
};

std::optional<CoveredStatement> parse_covered_statement(std::string_view sql);

}  // namespace korvel::supertable::query::sql
