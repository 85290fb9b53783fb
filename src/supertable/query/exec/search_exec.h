// The six search functions, one factory each, and the argument readers they share
// beyond the common ones. The functions are described in search_functions.h.
#pragma once
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "supertable/query/exec/common/search_tvf.h"
#include "supertable/query/fts/bm25_search.h"

namespace korvel::supertable::query::exec {

using common::SearchFunc;
using FunctionPtr = std::shared_ptr<const sql::SqlTableFunction>;

FunctionPtr make_bm25_search(SearchFunc f);
FunctionPtr make_bm25_prefix(SearchFunc f);
FunctionPtr make_token_match(SearchFunc f);
FunctionPtr make_exact_match(SearchFunc f);
FunctionPtr make_vector_search(SearchFunc f);
FunctionPtr make_hybrid_search(SearchFunc f);

// A query vector: a string of comma-separated numbers (blanks trimmed, empty pieces
// skipped), or the same in square brackets as a list (a piece that is not a number is a
// null element). Planning errors name vector_search.
Result<std::vector<float>, error::QueryError> arg_to_query_vector(const filter::FilterExpr& arg);

// The candidate scope of pushed filters: the superfiles that can hold a passing row and,
// when the full-text index answers some filter, their candidate rows; none without
// filters.
Result<std::optional<fts::SearchScope>, error::QueryError> search_scope_for(const table::SupertableReader& reader,
                                                                            std::span<const common::ExprPtr> filters);

}  // namespace korvel::supertable::query::exec
